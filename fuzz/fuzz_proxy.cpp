// What a user and a browser hand the tool as text: the target URL, and in
// proxy mode the HTTP proxy request head and SOCKS 4, 4a and 5 requests.
// The first input byte picks the parser; the rest is its input.
#include "fuzz/records.h"
#include "tunnel/http_head.h"
#include "tunnel/socks.h"
#include "tunnel/url.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

void url(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static UrlParts parts;
    if (ParseUrl(text.c_str(), &parts) != URL_OK) return;
    FUZZ_CHECK(terminated(parts.scheme, sizeof parts.scheme) && terminated(parts.host, sizeof parts.host));
    FUZZ_CHECK(terminated(parts.path, sizeof parts.path));
    FUZZ_CHECK(parts.port >= 1 && parts.port <= 65535);
    unsigned a, b, c, d;
    char extra;
    FUZZ_CHECK(std::sscanf(parts.host, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4);
    FUZZ_CHECK(a < 256 && b < 256 && c < 256 && d < 256);
}

void http_head(const uint8_t* data, size_t size) {
    HttpRequestHead* head = parse_request_head(data, int(size));
    if (head == nullptr) return;
    FUZZ_CHECK(head->head_length >= 4 && size_t(head->head_length) <= size && head->head_length <= HEAD_MAX);
    FUZZ_CHECK(head->port >= 0 && head->port <= 65535);
    FUZZ_CHECK(terminated(head->host, sizeof head->host) && terminated(head->path, sizeof head->path));
    static char out[HEAD_MAX + 1];
    int n = build_request_head(head, out, sizeof out);
    FUZZ_CHECK(n >= -1 && n < int(sizeof out));
    if (n > 0 && head->port > 0) {
        // What goes to the web server is itself a whole head of one request.
        FUZZ_CHECK(n >= 4 && std::memcmp(out + n - 4, "\r\n\r\n", 4) == 0);
        HttpRequestHead* again = parse_request_head(reinterpret_cast<const uint8_t*>(out), n);
        FUZZ_CHECK(again != nullptr && again->head_length == n);
        FUZZ_CHECK(std::strcmp(again->method, head->method) == 0);
        http_head_free(again);
    }
    http_head_free(head);
}

void socks_request(const SocksRequest& req, int result, size_t size) {
    FUZZ_CHECK(result == SOCKS_OK || result == SOCKS_MORE || result == SOCKS_REFUSED);
    if (result != SOCKS_OK) return;
    FUZZ_CHECK(req.length > 0 && size_t(req.length) <= size);
    FUZZ_CHECK(terminated(req.host, sizeof req.host) && req.host[0] != 0 && req.port != 0);
}

void socks(uint8_t which, const uint8_t* data, size_t size) {
    SocksRequest req;
    std::memset(&req, 0, sizeof req);
    int n = int(size);
    switch (which % 3) {
    case 0: {
        int result = socks4_parse(data, n, &req);
        socks_request(req, result, size);
        if (result != SOCKS_MORE && size >= SOCKS4_REPLY_SIZE) {
            uint8_t reply[SOCKS4_REPLY_SIZE];
            socks4_reply(data, result == SOCKS_OK ? SOCKS4_GRANTED : req.refusal, reply);
        }
        break;
    }
    case 1: {
        int32_t length = 0;
        int result = socks5_greeting(data, n, &length);
        FUZZ_CHECK(result != SOCKS_OK || (length >= 2 && size_t(length) <= size));
        break;
    }
    default: socks_request(req, socks5_parse(data, n, &req), size); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t which = data[0];
    switch (which % 4) {
    case 0: url(data + 1, size - 1); break;
    case 1: http_head(data + 1, size - 1); break;
    default: socks(uint8_t(which / 4), data + 1, size - 1); break;
    }
    return 0;
}
