// ParseUrl: scheme, dotted IPv4 host, port and path of a typed URL.
#include "tunnel/url.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads a decimal number of at most the given value at *p; false when there
// are no digits or it is larger.
bool read_number(const char** p, uint32_t max, uint32_t* value) {
    const char* s = *p;
    uint32_t v = 0;
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + uint32_t(*s - '0');
        if (v > max) return false;
        ++s;
    }
    *p = s;
    *value = v;
    return true;
}

}  // namespace

int ParseUrl(const char* text, UrlParts* out) {
    std::memset(out, 0, sizeof *out);
    if (text == nullptr || text[0] == 0 || std::strlen(text) > URL_TEXT_MAX) return URL_BAD;
    const char* sep = std::strstr(text, "://");
    if (sep == nullptr) return URL_BAD;
    size_t scheme_len = size_t(sep - text);
    if (scheme_len > URL_SCHEME_SIZE - 1) scheme_len = URL_SCHEME_SIZE - 1;
    std::memcpy(out->scheme, text, scheme_len);

    const char* rest = sep + 3;
    const char* slash = std::strchr(rest, '/');
    if (slash != nullptr) std::snprintf(out->path, sizeof out->path, "%s", slash + 1);

    // The authority ends at the first "/"; the checks below never read past
    // it, since a slash stops every number.
    const char* p = rest;
    uint32_t octets[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return URL_BAD;
            ++p;
        }
        if (!read_number(&p, 255, &octets[i])) return URL_BAD;
    }
    uint32_t port = 0;
    bool has_port = false;
    if (*p == ':') {
        ++p;
        // ":" without digits reads as no port; digits beyond 65535 are refused.
        if (*p >= '0' && *p <= '9') {
            if (!read_number(&p, 65535, &port)) return URL_BAD;
            has_port = true;
        }
    }
    if (!has_port) {
        if (std::strcmp(out->scheme, "http") == 0) port = 80;
        else if (std::strcmp(out->scheme, "https") == 0) port = 443;
        else return URL_BAD;
    }
    if (port < 1 || port > 65535) return URL_BAD;
    out->port = int32_t(port);
    std::snprintf(out->host, sizeof out->host, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return URL_OK;
}
