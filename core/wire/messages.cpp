// Building the text payloads of the messages every node speaks.
#include "core/wire/messages.h"

#include <cstdio>

int msg_format_server_probe_answer(char* out, int size, const char* ipv4_text, uint16_t port) {
    return std::snprintf(out, size_t(size), "%s:%u", ipv4_text, unsigned(port));
}

int msg_format_nat_test_request(char* out, int size, const char* server_text, uint16_t port, int test) {
    return std::snprintf(out, size_t(size), "%s|%d|%d", server_text, int(port), test);
}

int msg_format_nat_test_reply(char* out, int size, int test) {
    return std::snprintf(out, size_t(size), "%d", test);
}

int msg_format_login_answer(char* out, int size, int result, int allowance_a, int relogin_s, int allowance_b) {
    // Result 1, allowances 2 and 2 and relogin 30 give "1|2|30|0|0|0|2"; the fixed zeros keep
    // allowance_b in seventh place.
    return std::snprintf(out, size_t(size), "%d|%d|%d|0|0|0|%d", result, allowance_a, relogin_s, allowance_b);
}

int msg_format_keepalive(char* out, int size, const char* id, int node_class, int nat_type, int anonymous) {
    // Any nonzero anonymous goes out as 1.
    return std::snprintf(out, size_t(size), "%s|%d|%d|%d|%d|%d", id, node_class, nat_type, int(KEEPALIVE_KIND), 0,
                         anonymous ? 1 : 0);
}

int msg_format_keepalive_answer(char* out, int size, int result, int interval_s, int rtt_limit_ms) {
    return std::snprintf(out, size_t(size), "%d|%d|%d", result, interval_s, rtt_limit_ms);
}

int msg_format_link_request(char* out, int size, const LinkRequestText* r) {
    // An empty string still leaves its separator, so later fields keep their indexes; no pointer
    // may be null.
    return std::snprintf(out, size_t(size), "%s|%d|%s|%d|%d|%d|%s|%d|%s|%s|%s", r->peer_id, r->peer_link, r->own_id,
                         r->own_link, r->node_class, r->nat_type, r->addresses, r->port, r->public_text, r->relays,
                         r->relays2);
}

int msg_format_link_answer(char* out, int size, int result, int32_t link) {
    return std::snprintf(out, size_t(size), "%d|%d", result, link);
}

int msg_format_probe(char* out, int size, const char* to_id, int32_t to_link, const char* from_id,
                     int32_t from_link, int cycle, int kind, const char* text, int port) {
    return std::snprintf(out, size_t(size), "%s|%d|%s|%d|%d|%d|%s|%d", to_id, to_link, from_id, from_link, cycle,
                         kind, text, port);
}

int msg_format_probe_answer(char* out, int size, const char* to_id, const char* to_link, const char* from_id,
                            const char* from_link, const char* cycle, int32_t sec, int32_t usec, int kind,
                            const char* text, int port) {
    // Both links and the cycle arrive as text, unlike in msg_format_probe, so the prober gets back
    // exactly the characters it sent.
    return std::snprintf(out, size_t(size), "%s|%s|%s|%s|%s|%d|%d|%d|%s|%d", to_id, to_link, from_id, from_link,
                         cycle, sec, usec, kind, text, port);
}

int msg_format_heartbeat(char* out, int size, int buffers, uint32_t transmissions, uint32_t retransmissions) {
    // Unsigned formats keep counters above 2147483647 from turning negative.
    return std::snprintf(out, size_t(size), "%d|%u|%u", buffers, transmissions, retransmissions);
}
