// What a user and a browser hand the tool as text: the target URL, and in
// proxy mode the HTTP proxy request head and SOCKS 4, 4a and 5 requests,
// each parser on its own and, as a browser's connection sends them, in
// pieces through the proxy's request gathering. The first input byte picks
// the parser (% 5: URL, HTTP head, SOCKS, SOCKS, the gathering); the rest is
// its input, for the gathering the pieces as records (fuzz/records.h).
#include "core/state.h"
#include "fuzz/records.h"
#include "fuzz/tunnel_state.h"
#include "tunnel/http_head.h"
#include "tunnel/socks.h"
#include "tunnel/state.h"
#include "tunnel/url.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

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

// A proxy-mode connection of link 3 whose browser sends the pieces; the
// browser's end of the socket is emptied after each, so answers never wait.
void gathering(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    TunnelConn conn = {};
    conn.sock = pair[0];
    conn.link = 3;
    conn.id = 1;
    if (proxy_conn_start(&conn) != 0) return;
    RecordReader records(data, size);
    Record r;
    uint8_t drained[4096];
    while (records.next(&r) && conn.proxy != nullptr) {
        lock_enter(&g_tunnel.conn_lock);
        if (proxy_wants_read(&conn)) {
            int room = proxy_room(&conn);
            FUZZ_CHECK(room >= 0 && room <= MAX_READ);
            int n = std::min(int(r.size), room);
            if (n > 0) proxy_first_read(&conn, r.bytes, n, nullptr);
        }
        // The pump's pass: a request whose target is known is opened (at
        // the gateway of a link that is gone: it is closed again).
        if (conn.proxy != nullptr) proxy_check(&conn);
        lock_leave(&g_tunnel.conn_lock);
        while (recv(pair[1], drained, sizeof drained, MSG_DONTWAIT) > 0) {
        }
    }
    if (conn.proxy != nullptr) proxy_conn_free(&conn);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_tunnel_state_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t which = data[0];
    switch (which % 5) {
    case 0: url(data + 1, size - 1); break;
    case 1: http_head(data + 1, size - 1); break;
    case 4: gathering(data + 1, size - 1); break;
    default: socks(uint8_t(which / 5), data + 1, size - 1); break;
    }
    return 0;
}
