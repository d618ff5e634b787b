// Proxy mode: the first bytes of each browser connection name its target.
// They are gathered until the request is whole, its host is looked up on the
// resolver thread, and the pump then opens the connection at the gateway.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/http_head.h"
#include "tunnel/socks.h"
#include "tunnel/state.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// A proxy's short answer (a SOCKS reply, an HTTP status) to a browser that
// has read nothing from us yet: its socket's send buffer takes it whole, and
// nothing here waits for the browser. 1 when all n bytes went, 0 when not.
int answer_write(int32_t sock, const uint8_t* data, int n) {
    if (sock <= 0) return 0;
    ssize_t w = send(sock, data, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    return w == n ? 1 : 0;
}

}  // namespace

enum {
    PROXY_HTTP = 1,                 // a request forwarded with its head rewritten
    PROXY_CONNECT,                  // answered "200 OK" here, then relayed
    PROXY_SOCKS4,
    PROXY_SOCKS5,
};

enum {
    STAGE_REQUEST = 0,              // gathering the request (SOCKS 5: the greeting first)
    STAGE_SOCKS5_REQUEST,           // SOCKS 5 greeting answered; gathering the request
    STAGE_LOOKUP,                   // not read until the lookup is done
};

enum {
    LOOKUP_QUEUED = 0,
    LOOKUP_RUNNING,
    LOOKUP_DONE,
    LOOKUP_FAILED,
};

struct ProxyConn {
    uint8_t in[MAX_READ];           // the request as gathered
    int32_t have;
    TimeVal accepted_at;
    int32_t kind;                   // PROXY_*; 0 until the first byte
    int32_t stage;
    int32_t lookup;                 // LOOKUP_*, in STAGE_LOOKUP
    char name[SOCKS_NAME_MAX + 1];  // the host to look up
    char addr[IPV4_TEXT_SIZE];      // its address once found
    uint16_t port;
    int32_t rest_at;                // bytes of in after the request: relayed once open
    uint8_t socks4[SOCKS4_REPLY_SIZE]; // the request's front, echoed in the reply
    int32_t out_len;
    uint8_t out[MAX_READ];          // the rewritten head, or the answer to CONNECT
};

int proxy_conn_start(TunnelConn* conn) {
    conn->proxy = static_cast<ProxyConn*>(std::calloc(1, sizeof(ProxyConn)));
    if (conn->proxy == nullptr) return -1;
    get_time_of_day(&conn->proxy->accepted_at);
    return 0;
}

void proxy_conn_free(TunnelConn* conn) {
    std::free(conn->proxy);
    conn->proxy = nullptr;
}

bool proxy_wants_read(const TunnelConn* conn) {
    return conn->proxy != nullptr && conn->proxy->stage != STAGE_LOOKUP;
}

int proxy_room(const TunnelConn* conn) {
    return conn->proxy == nullptr ? 0 : MAX_READ - conn->proxy->have;
}

void proxy_answer_error(int32_t sock, int status) {
    const char* reason = status == PROXY_BAD_REQUEST ? "Bad Request" : "Bad Gateway";
    const char* why = status == PROXY_BAD_REQUEST ? "The proxy could not read this request.\n"
                                                  : "The target could not be reached through the gateway.\n";
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                          status, reason, std::strlen(why), why);
    answer_write(sock, reinterpret_cast<const uint8_t*>(text), n);
}

namespace {

// Nothing was opened at the gateway yet, so no close frame: the browser gets
// its refusal, then the end of the connection.
void refuse(TunnelConn* c, int status, uint8_t socks_code) {
    ProxyConn* p = c->proxy;
    uint8_t reply[SOCKS5_REPLY_SIZE];
    if (p->kind == PROXY_SOCKS4) {
        socks4_reply(p->socks4, socks_code == 0 ? uint8_t(SOCKS4_REFUSED) : socks_code, reply);
        answer_write(c->sock, reply, SOCKS4_REPLY_SIZE);
    } else if (p->kind == PROXY_SOCKS5) {
        socks5_reply(socks_code, reply);
        answer_write(c->sock, reply, SOCKS5_REPLY_SIZE);
    } else if (status != 0) {
        proxy_answer_error(c->sock, status);
    }
    // The answer leaves ahead of the end; the socket itself goes when reaped.
    shutdown(c->sock, SHUT_WR);
    proxy_conn_free(c);
    conn_mark_closing(c);
}

void refuse_request(TunnelConn* c, uint8_t socks_code) {
    refuse(c, PROXY_BAD_REQUEST, socks_code);
}

void refuse_unreachable(TunnelConn* c) {
    ProxyConn* p = c->proxy;
    refuse(c, PROXY_BAD_GATEWAY, p->kind == PROXY_SOCKS4 ? uint8_t(SOCKS4_REFUSED) : uint8_t(SOCKS5_HOST_UNREACHABLE));
}

void queue_lookup(TunnelConn* c, const char* host, uint16_t port, int32_t request_length) {
    ProxyConn* p = c->proxy;
    if (std::strlen(host) > SOCKS_NAME_MAX) {
        refuse_unreachable(c);
        return;
    }
    text_copy(p->name, sizeof p->name, host);
    p->port = port;
    p->rest_at = request_length;
    p->stage = STAGE_LOOKUP;
    // A dotted address needs no lookup: the pump opens it on its next pass.
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1 && ipv4_to_text(literal.s_addr, p->addr, sizeof p->addr) != nullptr) {
        p->lookup = LOOKUP_DONE;
        pump_wake();
        return;
    }
    p->lookup = LOOKUP_QUEUED;
    lookup_wake();
}

void drop_front(ProxyConn* p, int32_t n) {
    std::memmove(p->in, p->in + n, size_t(p->have - n));
    p->have -= n;
}

void take_socks4(TunnelConn* c, bool full) {
    ProxyConn* p = c->proxy;
    SocksRequest r;
    int result = socks4_parse(p->in, p->have, &r);
    if (p->have >= SOCKS4_REPLY_SIZE) std::memcpy(p->socks4, p->in, SOCKS4_REPLY_SIZE);
    if (result == SOCKS_MORE && !full) return;
    if (result != SOCKS_OK) {
        refuse_request(c, SOCKS4_REFUSED);
        return;
    }
    queue_lookup(c, r.host, r.port, r.length);
}

void take_socks5(TunnelConn* c, bool full) {
    ProxyConn* p = c->proxy;
    if (p->stage == STAGE_REQUEST) {
        int32_t length = 0;
        int result = socks5_greeting(p->in, p->have, &length);
        if (result == SOCKS_MORE && !full) return;
        if (result != SOCKS_OK) {
            static const uint8_t no_method[2] = {5, SOCKS5_NO_ACCEPTABLE_METHOD};
            answer_write(c->sock, no_method, 2);
            p->kind = 0;    // no request reply after a failed greeting
            refuse(c, 0, 0);
            return;
        }
        static const uint8_t no_auth[2] = {5, SOCKS5_NO_AUTH};
        if (!answer_write(c->sock, no_auth, 2)) {
            p->kind = 0;
            refuse(c, 0, 0);
            return;
        }
        drop_front(p, length);
        p->stage = STAGE_SOCKS5_REQUEST;
        full = false;
        if (p->have == 0) return;
    }
    SocksRequest r;
    int result = socks5_parse(p->in, p->have, &r);
    if (result == SOCKS_MORE && !full) return;
    if (result != SOCKS_OK) {
        refuse_request(c, r.refusal);
        return;
    }
    queue_lookup(c, r.host, r.port, r.length);
}

void take_http(TunnelConn* c, bool full) {
    ProxyConn* p = c->proxy;
    HttpRequestHead* head = parse_request_head(p->in, p->have);
    if (head == nullptr) {
        // Not whole yet, unless it can no longer become a head.
        if (full || std::memchr(p->in, 0, size_t(p->have)) != nullptr) refuse_request(c, 0);
        return;
    }
    int out = -1;
    if (head->port != 0 && strcasecmp(head->method, "CONNECT") == 0) {
        // The tunnel is ours to grant: whatever the port, the browser's next
        // bytes go to the target unchanged.
        p->kind = PROXY_CONNECT;
        out = std::snprintf(reinterpret_cast<char*>(p->out), sizeof p->out, "%s 200 OK\r\n\r\n", head->version);
    } else if (head->port != 0) {
        out = build_request_head(head, reinterpret_cast<char*>(p->out), MAX_READ);
    }
    if (out <= 0 || out >= MAX_READ) {
        http_head_free(head);
        refuse_request(c, 0);
        return;
    }
    p->out_len = out;
    queue_lookup(c, head->host, uint16_t(head->port), head->head_length);
    http_head_free(head);
}

void take_request(TunnelConn* c) {
    ProxyConn* p = c->proxy;
    if (p->have == 0) return;
    if (p->kind == 0) p->kind = p->in[0] == 4 ? PROXY_SOCKS4 : p->in[0] == 5 ? PROXY_SOCKS5 : PROXY_HTTP;
    bool full = p->have >= MAX_READ;
    switch (p->kind) {
    case PROXY_SOCKS4: take_socks4(c, full); break;
    case PROXY_SOCKS5: take_socks5(c, full); break;
    default: take_http(c, full); break;
    }
}

// The lookup is done: open at the gateway, then answer or forward.
void open_target(TunnelConn* c) {
    ProxyConn* p = c->proxy;
    text_copy(c->host, sizeof c->host, p->addr);
    c->port = p->port;
    c->opened = 1;
    bool ok = send_open_frame(c->link, c->id, c->host, c->port) >= 0;
    uint8_t reply[SOCKS5_REPLY_SIZE];
    if (ok) {
        switch (p->kind) {
        case PROXY_SOCKS4:
            socks4_reply(p->socks4, SOCKS4_GRANTED, reply);
            ok = answer_write(c->sock, reply, SOCKS4_REPLY_SIZE) != 0;
            break;
        case PROXY_SOCKS5:
            socks5_reply(SOCKS5_SUCCEEDED, reply);
            ok = answer_write(c->sock, reply, SOCKS5_REPLY_SIZE) != 0;
            break;
        case PROXY_CONNECT: ok = answer_write(c->sock, p->out, p->out_len) != 0; break;
        default:
            c->error_on_refusal = 1;
            ok = send_data_frame(c, p->out, p->out_len) >= 0;
            break;
        }
    }
    // Bytes the browser sent behind its request (a body, a TLS hello) follow as data.
    if (ok && p->rest_at < p->have) ok = send_data_frame(c, p->in + p->rest_at, p->have - p->rest_at) >= 0;
    proxy_conn_free(c);
    if (!ok) {
        send_close_frame(c->link, c->id);
        conn_mark_closing(c);
    }
}

}  // namespace

void proxy_first_read(TunnelConn* conn, const uint8_t* bytes, int n, uint8_t* /*buf*/) {
    ProxyConn* p = conn->proxy;
    if (p == nullptr || p->stage == STAGE_LOOKUP) return;
    int take = std::min(n, MAX_READ - p->have);
    std::memcpy(p->in + p->have, bytes, size_t(take));
    p->have += take;
    take_request(conn);
}

bool proxy_check(TunnelConn* conn) {
    ProxyConn* p = conn->proxy;
    if (p == nullptr) {
        conn_mark_closing(conn);
        return true;
    }
    if (p->stage == STAGE_LOOKUP) {
        // Both free the request record.
        if (p->lookup == LOOKUP_DONE) {
            open_target(conn);
        } else if (p->lookup == LOOKUP_FAILED) {
            refuse_unreachable(conn);
        }
        return true;
    }
    if (elapsed_us(&p->accepted_at) > uint32_t(PROXY_REQUEST_WAIT_US)) {
        proxy_conn_free(conn);
        conn_mark_closing(conn);
        return true;
    }
    return false;
}

namespace {

// One name lookup on a short-lived helper thread of its own: getaddrinfo
// cannot be interrupted, and the resolver must not keep tunnel_exit waiting
// for a slow name server. Whoever lets go of it last frees it.
struct LookupJob {
    char name[SOCKS_NAME_MAX + 1];
    sockaddr_in addr;
    int32_t found;
    int32_t done;                   // atomic; set once addr and found are written
    int32_t done_fd;                // signalled when done
    int32_t refs;                   // atomic
};

void job_release(LookupJob* job) {
    if (atomic_add(&job->refs, int32_t(-1)) == 0) {
        wake_close(&job->done_fd);
        std::free(job);
    }
}

void* lookup_helper(void* arg) {
    auto* job = static_cast<LookupJob*>(arg);
    job->found = resolve_ipv4(job->name, 0, &job->addr);
    atomic_set(&job->done, int32_t(1));
    wake_signal(job->done_fd);
    job_release(job);
    return nullptr;
}

// Looks the name up, waiting without any lock. False when the service is
// stopping before the lookup is over (the helper finishes on its own).
bool look_up(const char* name, sockaddr_in* addr, int* found) {
    auto* job = static_cast<LookupJob*>(std::calloc(1, sizeof(LookupJob)));
    if (job == nullptr) {
        *found = 0;
        return true;
    }
    text_copy(job->name, sizeof job->name, name);
    job->done_fd = wake_open();
    job->refs = 2;
    pthread_t helper;
    if (job->done_fd < 0 || pthread_create(&helper, nullptr, lookup_helper, job) != 0) {
        // No helper: look it up here instead.
        wake_close(&job->done_fd);
        std::free(job);
        *found = resolve_ipv4(name, 0, addr);
        return true;
    }
    pthread_detach(helper);
    int fds[2] = {g_tunnel.lookup_wake, job->done_fd};
    uint8_t ready[2];
    while (atomic_get(&tunnel_running) && !atomic_get(&job->done)) {
        if (wait_readable(fds, 2, LOOKUP_WAIT_MS, ready) > 0 && ready[0]) wake_drain(fds[0]);
    }
    bool done = atomic_get(&job->done) != 0;
    if (done) {
        *addr = job->addr;
        *found = job->found;
    }
    job_release(job);
    return done;
}

}  // namespace

void tunnel_resolver_thread(void*) {
    int fd = g_tunnel.lookup_wake;
    uint8_t ready = 0;
    while (atomic_get(&tunnel_running)) {
        char name[SOCKS_NAME_MAX + 1] = "";
        int32_t link = 0;
        uint16_t id = 0;
        lock_enter(&g_tunnel.conn_lock);
        for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
            ProxyConn* p = c->proxy;
            if (c->closing || p == nullptr || p->stage != STAGE_LOOKUP || p->lookup != LOOKUP_QUEUED) continue;
            p->lookup = LOOKUP_RUNNING;
            text_copy(name, sizeof name, p->name);
            link = c->link;
            id = c->id;
            break;
        }
        lock_leave(&g_tunnel.conn_lock);
        if (id == 0) {
            if (wait_readable(&fd, 1, LOOKUP_WAIT_MS, &ready) > 0) wake_drain(fd);
            continue;
        }
        sockaddr_in sa;
        int found = 0;
        if (!look_up(name, &sa, &found)) return;     // stopping
        lock_enter(&g_tunnel.conn_lock);
        TunnelConn* c = conn_find(link, id);
        if (c != nullptr && c->proxy != nullptr && c->proxy->lookup == LOOKUP_RUNNING) {
            ProxyConn* p = c->proxy;
            p->lookup = found && ipv4_to_text(sa.sin_addr.s_addr, p->addr, sizeof p->addr) ? LOOKUP_DONE : LOOKUP_FAILED;
            pump_wake();
        }
        lock_leave(&g_tunnel.conn_lock);
    }
}
