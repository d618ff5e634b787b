// Sending core datagrams with the core's own sequence numbers.
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/state.h"

int dgram_send(int sock, const sockaddr* to, socklen_t to_len, uint16_t type, const char* payload) {
    uint8_t buf[DGRAM_MAX_SIZE];
    // atomic_add returns the value after adding, so a zeroed counter stamps 1 first and threads
    // sending at once get different numbers. The number is used up even when the send fails.
    int len = dgram_build(buf, type, payload, atomic_add(&g_core.dgram_seq, 1u));
    return udp_send_raw(sock, buf, len, to, to_len);
}

int dgram_send_to_text(int sock, const char* host, uint16_t port, uint16_t type, const char* payload) {
    sockaddr_in to;
    // The host is resolved anew on each call, before a sequence number is taken.
    if (!resolve_ipv4(host, port, &to)) return -1;
    return dgram_send(sock, reinterpret_cast<sockaddr*>(&to), sizeof to, type, payload);
}

uint32_t dgram_last_seq() {
    return atomic_get(&g_core.dgram_seq);
}
