// The NAT type test: the primary server asks a second server to send to us;
// which of three differently prepared sockets the reply reaches tells how the
// NAT in front of this host filters.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/session/session.h"
#include "core/wire/messages.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// A reply's candidate replaces nat_type when that is not yet a type or is a
// larger one. The receive thread may set NAT_SYMMETRIC meanwhile; a reply
// still replaces it by its smaller candidate.
void offer_nat_type(int32_t candidate) {
    std::atomic_ref<int32_t> nat(g_core.nat_type);
    int32_t current = nat.load();
    while ((current <= 0 || candidate < current) && !nat.compare_exchange_weak(current, candidate)) {
    }
}

// 1 when the datagram is a test reply: a core datagram of the reply type with
// a payload. The payload itself is not read.
bool is_test_reply(const uint8_t* buf, ssize_t len) {
    if (len < DGRAM_HEADER_SIZE || buf[0] != DGRAM_MAGIC) return false;
    DgramHeader h;
    dgram_header_read(buf, &h);
    return h.type == MSG_NAT_TEST_REPLY && h.payload_len != 0;
}

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long the other replies may trail the first: twice the second
// server's probe round trip, within NAT_SETTLE_MIN_US..NAT_SETTLE_MAX_US.
// Takes server_list_lock.
int64_t settle_time_us(const char* second) {
    int64_t rtt = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        if (std::strcmp(e->ipv4_text, second) == 0) rtt = e->probe_rtt_us;
    }
    lock_leave(&g_core.server_list_lock);
    int64_t settle = 2 * rtt;
    if (settle < NAT_SETTLE_MIN_US) settle = NAT_SETTLE_MIN_US;
    if (settle > NAT_SETTLE_MAX_US) settle = NAT_SETTLE_MAX_US;
    return settle;
}

}  // namespace

void test_nat_type() {
    if (server_count() < 2) {
        atomic_set(&g_core.nat_type, int32_t(NAT_TOO_FEW_SERVERS));
        return;
    }
    for (int i = 0; i < NAT_ANSWER_CHECKS && atomic_get(&g_core.answered_count) < 2; ++i) {
        timed_wait_us(NAT_ANSWER_CHECK_US);
        if (!atomic_get(&g_core.running)) return;
    }
    if (atomic_get(&g_core.answered_count) < 2) {
        atomic_set(&g_core.nat_type, int32_t(NAT_TOO_FEW_ANSWERS));
        return;
    }
    char second[sizeof ServerEntry::ipv4_text] = "";
    lock_enter(&g_core.server_list_lock);
    ServerEntry* entry = fastest_other_server();
    if (entry != nullptr) std::memcpy(second, entry->ipv4_text, sizeof second);
    lock_leave(&g_core.server_list_lock);
    if (second[0] == '\0') {
        atomic_set(&g_core.nat_type, int32_t(NAT_NO_SECOND_SERVER));
        return;
    }

    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    uint16_t port = g_core.server_port;
    int socks[NAT_TESTS];
    for (int t = 1; t <= NAT_TESTS; ++t) {
        int sock = new_socket(SOCK_DGRAM);
        socks[t - 1] = sock > 0 ? sock : 0;
        if (sock <= 0) continue;
        // Socket 2 opens its NAT towards another port of the second server,
        // socket 3 towards the very port the reply comes from; socket 1 opens
        // nothing towards it.
        if (t == 2) dgram_send_to_text(sock, second, uint16_t(port + NAT_HELPER_PORT_OFFSET), MSG_NAT_OPENER, nullptr);
        if (t == 3) dgram_send_to_text(sock, second, port, MSG_NAT_OPENER, nullptr);
        char payload[64];
        msg_format_nat_test_request(payload, sizeof payload, second, port, t);
        if (primary_len > 0) {
            dgram_send(sock, reinterpret_cast<sockaddr*>(&primary), primary_len, MSG_NAT_TEST_REQUEST, payload);
        }
    }

    // The three replies leave the second server together, so once one has
    // come the others are a moment behind or not coming at all: the test
    // ends a short settling time after the first reply instead of waiting
    // out every round.
    int64_t settle_until_us = 0;
    for (int round = 0; round < NAT_REPLY_ROUNDS && atomic_get(&g_core.running); ++round) {
        int wait_ms = NAT_REPLY_WAIT_MS;
        if (settle_until_us != 0) {
            int64_t left_us = settle_until_us - monotonic_us();
            if (left_us <= 0) break;
            wait_ms = int((left_us + 999) / 1000);
        }
        uint8_t ready[NAT_TESTS];
        int n = wait_readable(socks, NAT_TESTS, wait_ms, ready);
        if (n < 0) {
            timed_wait_us(NAT_REPLY_FAIL_PAUSE_US);
            continue;
        }
        for (int i = 0; i < NAT_TESTS; ++i) {
            if (!ready[i]) continue;
            uint8_t buf[NAT_REPLY_MAX];
            // MSG_TRUNC gives the real length, so a longer datagram is not taken.
            ssize_t got = recv(socks[i], buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
            if (got > NAT_REPLY_MAX || !is_test_reply(buf, got)) continue;
            offer_nat_type(1 + (i + 1));
            if (settle_until_us == 0) settle_until_us = monotonic_us() + settle_time_us(second);
        }
        if (atomic_get(&g_core.nat_type) == NAT_FULL_CONE) break;
    }
    for (int& sock : socks) close_socket(&sock);

    int32_t expected = NAT_UNKNOWN;
    std::atomic_ref<int32_t>(g_core.nat_type).compare_exchange_strong(expected, int32_t(NAT_NO_REPLY));
}
