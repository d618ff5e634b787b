// HTTP proxy request heads: parsing and rewriting.
#include "tunnel/http_head.h"

#include "core/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Copies at most limit characters of text (n of them) into field; false when
// the text is longer, so that nothing cut short is ever used.
bool copy_limited(char* field, const char* text, size_t n, size_t limit) {
    // limit leaves out the terminator, so field needs limit + 1 bytes. On false it is left
    // untouched.
    if (n > limit) return false;
    std::memcpy(field, text, n);
    field[n] = 0;
    return true;
}

const char* find_text(const char* text, size_t n, const char* what) {
    size_t w = std::strlen(what);
    // Written as a sum because n - w would wrap around when the text is shorter than what.
    for (size_t i = 0; i + w <= n; ++i) {
        if (std::memcmp(text + i, what, w) == 0) return text + i;
    }
    return nullptr;
}

bool is_connect(const HttpRequestHead* head) {
    return strcasecmp(head->method, "CONNECT") == 0;
}

}  // namespace

// Splits at the first colon: "example.com:8080" gives that host and 8080, "example.com" alone
// gives port 80. Port 0 marks a head without a usable target; the host may still be filled in when
// the port is out of range, so check the port.
void parse_host_port(const char* text, HttpRequestHead* head) {
    head->port = 0;
    head->host[0] = 0;
    size_t n = std::strlen(text);
    if (n > AUTHORITY_MAX) return;
    const char* colon = static_cast<const char*>(std::memchr(text, ':', n));
    size_t host_len = colon != nullptr ? size_t(colon - text) : n;
    if (host_len == 0) return;
    std::memcpy(head->host, text, host_len);
    head->host[host_len] = 0;
    int32_t port = colon != nullptr ? text_to_int(colon + 1) : 80;
    head->port = port >= 1 && port <= 65535 ? port : 0;
}

int parse_absolute_uri(HttpRequestHead* head) {
    const char* uri = head->uri;
    const char* sep = std::strstr(uri, "://");
    if (sep == nullptr) return -1;
    const char* rest = sep + 3;
    const char* slash = std::strchr(rest, '/');
    if (slash == nullptr) return -1;
    copy_limited(head->scheme, uri, size_t(sep - uri), REQUEST_LINE_MAX);
    char authority[AUTHORITY_MAX + 2];
    size_t n = size_t(slash - rest);
    if (!copy_limited(authority, rest, n, AUTHORITY_MAX)) return -1;
    parse_host_port(authority, head);
    std::snprintf(head->path, sizeof head->path, "/%s", slash + 1);
    return 0;
}

int parse_request_line(const char* line, HttpRequestHead* head) {
    size_t n = std::strlen(line);
    if (n > REQUEST_LINE_MAX) return -1;
    char* fields[3] = {head->method, head->uri, head->version};
    int found = 0;
    size_t i = 0;
    while (found < 3 && i < n) {
        while (i < n && line[i] == ' ') ++i;
        size_t start = i;
        while (i < n && line[i] != ' ') ++i;
        // Trailing spaces leave i at start, and no empty field is counted. The copy cannot fail,
        // as the whole line already fits the limit.
        if (i > start) copy_limited(fields[found++], line + start, i - start, REQUEST_LINE_MAX);
    }
    if (found < 3) return -1;
    if (is_connect(head)) {
        parse_host_port(head->uri, head);
    } else if (parse_absolute_uri(head) != 0) {
        // A target such as "/index.html" names no host: the line still parses, but the head has no
        // usable port.
        head->port = 0;
    }
    return 0;
}

// Returns -1 for a line without a colon, which parse_request_head skips, and -2 for one too long
// or out of memory, which makes it refuse the request.
int parse_header_line(const char* line, HttpRequestHead* head) {
    size_t n = std::strlen(line);
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    if (colon == nullptr) return -1;
    if (n > HEADER_LINE_MAX) return -2;
    size_t name_len = size_t(colon - line);
    // The value keeps the space after the colon. build_request_head adds none, so the replacement
    // values below bring their own.
    const char* value = colon + 1;
    char name[HEADER_LINE_MAX + 1];
    std::memcpy(name, line, name_len);
    name[name_len] = 0;
    if (strcasecmp(name, "Proxy-Connection") == 0) {
        std::strcpy(name, "Connection");
        value = " Close";
    } else if (strcasecmp(name, "Connection") == 0) {
        // One request per connection: a second one could name another host
        // and would still reach this one's server.
        value = " close";
    }
    size_t name_size = std::strlen(name) + 1;
    size_t value_size = std::strlen(value) + 1;
    // Header, name and value share one block, so a single free releases them; the zero fill ends
    // the list at this header.
    auto* h = static_cast<HttpHeader*>(std::calloc(1, sizeof(HttpHeader) + name_size + value_size));
    if (h == nullptr) return -2;
    h->name = reinterpret_cast<char*>(h + 1);
    h->value = h->name + name_size;
    std::memcpy(h->name, name, name_size);
    std::memcpy(h->value, value, value_size);
    // Walking the links themselves appends in arrival order and needs no special case for an empty
    // list.
    HttpHeader** end = &head->headers;
    while (*end != nullptr) end = &(*end)->next;
    *end = h;
    return 0;
}

// Returns null until the blank line ending the head has arrived within HEAD_MAX bytes; a zero byte
// before it also hides it. The caller frees the result with http_head_free.
HttpRequestHead* parse_request_head(const uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0) return nullptr;
    size_t n = size_t(count > HEAD_MAX ? HEAD_MAX : count);
    const char* text = reinterpret_cast<const char*>(bytes);
    n = strnlen(text, n);
    const char* end = find_text(text, n, "\r\n\r\n");
    if (end == nullptr) return nullptr;
    auto* head = static_cast<HttpRequestHead*>(std::calloc(1, sizeof(HttpRequestHead)));
    if (head == nullptr) return nullptr;
    head->head_length = int32_t(end - text) + 4;
    // One line at a time in a buffer of its own: the caller's bytes stay as they are.
    static thread_local char line[HEAD_MAX + 1];
    const char* p = text;
    bool first = true;
    bool refused = false;
    while (p < end) {
        // The range includes the first CRLF of the blank-line mark, so the last line finds its end
        // too. p then lands past end and the loop stops.
        const char* eol = find_text(p, size_t(end + 2 - p), "\r\n");
        size_t len = size_t(eol - p);
        std::memcpy(line, p, len);
        line[len] = 0;
        if (first) {
            refused |= parse_request_line(line, head) != 0;
        } else {
            refused |= parse_header_line(line, head) == -2;
        }
        first = false;
        p = eol + 2;
    }
    // A refused head is still returned, with its length, but port 0 keeps it from naming a target.
    if (refused) head->port = 0;
    return head;
}

void http_head_free(HttpRequestHead* head) {
    if (head == nullptr) return;
    while (head->headers != nullptr) {
        HttpHeader* next = head->headers->next;
        std::free(head->headers);
        head->headers = next;
    }
    std::free(head);
}

// Returns the length without the terminator, or -1 when it does not fit. CONNECT keeps its
// authority as the target; other methods send only the path, as a web server expects.
int build_request_head(const HttpRequestHead* head, char* out, int capacity) {
    if (capacity <= 2) return -1;
    int len = std::snprintf(out, size_t(capacity), "%s %s %s\r\n", head->method, is_connect(head) ? head->uri : head->path,
                            head->version);
    if (len < 0 || len >= capacity) return -1;
    bool have_connection = false;
    for (const HttpHeader* h = head->headers; h != nullptr; h = h->next) {
        bool connection = strcasecmp(h->name, "Connection") == 0;
        // A client may send both Connection and Proxy-Connection, which parsing turned into two
        // Connection headers; the first is enough.
        if (connection && have_connection) continue;
        have_connection |= connection;
        int add = std::snprintf(out + len, size_t(capacity - len), "%s:%s\r\n", h->name, h->value);
        // snprintf returns the length it wanted, without the terminator, so a result equal to the
        // room left already means a cut line.
        if (add < 0 || add >= capacity - len) return -1;
        len += add;
    }
    if (!have_connection) {
        int add = std::snprintf(out + len, size_t(capacity - len), "Connection: close\r\n");
        if (add < 0 || add >= capacity - len) return -1;
        len += add;
    }
    // Two bytes for the CRLF and one for the terminator, which the returned length leaves out.
    if (capacity - len < 3) return -1;
    std::memcpy(out + len, "\r\n", 3);
    return len + 2;
}
