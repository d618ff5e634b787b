// The NAT type test: the primary server asks a second server to send to us;
// which of three differently prepared sockets the reply reaches tells how the
// NAT in front of this host filters.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/session/session.h"
#include "core/wire/messages.h"

#include <algorithm>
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

int64_t clamp_us(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : value > high ? high : value;
}

// The probe round trip of the server with this address text; 0 when it has
// none. Takes server_list_lock.
int64_t server_rtt_us(const char* text) {
    int64_t rtt = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        if (std::strcmp(e->ipv4_text, text) == 0) rtt = e->probe_rtt_us;
    }
    lock_leave(&g_core.server_list_lock);
    return rtt;
}

// Waits up to 1 s for a second server to answer its probe, probing the
// unanswered ones again meanwhile: a lost probe or answer must not leave the
// test with too few servers. True when it probed again (something was lost,
// or that server is slow or gone).
bool await_second_answer() {
    int64_t first_rtt = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        if (e->probe_rtt_us != 0) first_rtt = e->probe_rtt_us;
    }
    lock_leave(&g_core.server_list_lock);
    int64_t gap = clamp_us(2 * first_rtt, NAT_PROBE_AGAIN_MIN_US, NAT_PROBE_AGAIN_MAX_US);
    int64_t again_at = monotonic_us() + gap;
    bool probed_again = false;
    for (int i = 0; i < NAT_ANSWER_CHECKS && atomic_get(&g_core.answered_count) < 2; ++i) {
        if (monotonic_us() >= again_at) {
            probe_unanswered_servers();
            probed_again = true;
            again_at = monotonic_us() + gap;
        }
        timed_wait_us(NAT_ANSWER_CHECK_US);
        if (!atomic_get(&g_core.running)) break;
    }
    return probed_again;
}

// The three test sockets and what they have heard.
struct NatTestRun {
    int socks[NAT_TESTS];
    bool replied[NAT_TESTS];
    char second[sizeof ServerEntry::ipv4_text];
    uint16_t port;
    sockaddr_storage primary;
    socklen_t primary_len;
};

// Asks for test t (1..3) from its socket: socket 2 opens its NAT towards
// another port of the second server, socket 3 towards the very port the
// reply comes from; socket 1 opens nothing towards it. Asking again sends
// the same datagrams again.
void ask_test(const NatTestRun& run, int t) {
    int sock = run.socks[t - 1];
    if (sock <= 0) return;
    if (t == 2) dgram_send_to_text(sock, run.second, uint16_t(run.port + NAT_HELPER_PORT_OFFSET), MSG_NAT_OPENER, nullptr);
    if (t == 3) dgram_send_to_text(sock, run.second, run.port, MSG_NAT_OPENER, nullptr);
    char payload[64];
    msg_format_nat_test_request(payload, sizeof payload, run.second, run.port, t);
    if (run.primary_len > 0) {
        dgram_send(sock, reinterpret_cast<const sockaddr*>(&run.primary), run.primary_len, MSG_NAT_TEST_REQUEST,
                   payload);
    }
}

// Asks again every test that has not replied and whose reply would still
// lower nat_type. False when there is none.
bool ask_open_tests(const NatTestRun& run) {
    int32_t nat = atomic_get(&g_core.nat_type);
    bool asked = false;
    for (int t = 1; t <= NAT_TESTS; ++t) {
        if (run.replied[t - 1] || !(nat <= 0 || 1 + t < nat)) continue;
        ask_test(run, t);
        asked = true;
    }
    return asked;
}

// Reads what the readable test sockets hold; true when a reply came.
bool take_replies(NatTestRun* run, const uint8_t* ready) {
    bool got_reply = false;
    for (int i = 0; i < NAT_TESTS; ++i) {
        if (!ready[i]) continue;
        uint8_t buf[NAT_REPLY_MAX];
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        // MSG_TRUNC gives the real length, so a longer datagram is not taken.
        ssize_t got = recvfrom(run->socks[i], buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got <= 0 || got > NAT_REPLY_MAX) continue;
        // The reply comes from the second server's own port; one from
        // anywhere else would make the NAT look more open than it is.
        if (!server_sources_is(reinterpret_cast<sockaddr*>(&from), from_len, run->second, run->port)) continue;
        if (!is_test_reply(buf, got)) continue;
        run->replied[i] = true;
        offer_nat_type(1 + (i + 1));
        got_reply = true;
    }
    return got_reply;
}

}  // namespace

void test_nat_type() {
    if (server_count() < 2) {
        atomic_set(&g_core.nat_type, int32_t(NAT_TOO_FEW_SERVERS));
        return;
    }
    bool lossy = await_second_answer();
    if (!atomic_get(&g_core.running)) return;
    if (atomic_get(&g_core.answered_count) < 2) {
        atomic_set(&g_core.nat_type, int32_t(NAT_TOO_FEW_ANSWERS));
        return;
    }
    NatTestRun run = {};
    lock_enter(&g_core.server_list_lock);
    ServerEntry* entry = fastest_other_server();
    if (entry != nullptr) std::memcpy(run.second, entry->ipv4_text, sizeof run.second);
    lock_leave(&g_core.server_list_lock);
    if (run.second[0] == '\0') {
        atomic_set(&g_core.nat_type, int32_t(NAT_NO_SECOND_SERVER));
        return;
    }
    run.primary_len = core_get_primary(&run.primary);
    run.port = g_core.server_port;

    // A test's reply comes within twice the slower server's round trip or
    // not at all: the settling time, the least a test is waited for before
    // it is asked again.
    char primary_text[IPV4_TEXT_SIZE] = "";
    uint16_t primary_port = 0;
    if (run.primary_len > 0) {
        addr_to_text(reinterpret_cast<sockaddr*>(&run.primary), primary_text, sizeof primary_text, &primary_port);
    }
    int64_t slower_rtt = server_rtt_us(run.second);
    int64_t primary_rtt = server_rtt_us(primary_text);
    if (primary_rtt > slower_rtt) slower_rtt = primary_rtt;
    int64_t settle = clamp_us(2 * slower_rtt, NAT_SETTLE_MIN_US, NAT_SETTLE_MAX_US);
    // Before any reply a test is asked again less often: behind a NAT that
    // lets no reply in, that goes on for the whole second.
    int64_t retry_gap = std::max(settle, int64_t(NAT_ASK_AGAIN_MIN_US));

    for (int t = 1; t <= NAT_TESTS; ++t) {
        int sock = new_socket(SOCK_DGRAM);
        run.socks[t - 1] = sock > 0 ? sock : 0;
        ask_test(run, t);
    }

    // Until a reply comes, every test is asked again now and then: a
    // lost request or reply is not yet "no reply". The three replies leave
    // the second server together, so once one has come the others are a
    // moment behind or not coming at all; the tests that could still give a
    // smaller type are asked again at once (a reply of theirs may have been
    // lost), a few more times one settling time apart where a loss has been
    // seen, and the test ends a settling time after the last ask instead of
    // waiting out every round.
    int64_t now = monotonic_us();
    int64_t deadline = now + int64_t(NAT_REPLY_ROUNDS) * NAT_REPLY_WAIT_MS * 1000;
    int64_t end_at = deadline;
    int64_t ask_at = now + retry_gap;
    int asks_left = -1;             // asks after the first reply; -1 until it has come
    while (atomic_get(&g_core.running) && atomic_get(&g_core.nat_type) != NAT_FULL_CONE) {
        now = monotonic_us();
        if (now >= deadline) break;
        if (now >= ask_at) {
            if (asks_left < 0) {
                ask_open_tests(run);
                lossy = true;
                ask_at = now + retry_gap;
            } else {
                if (asks_left > 0 && ask_open_tests(run)) {
                    --asks_left;
                    end_at = std::min(deadline, now + settle);
                }
                ask_at = now + settle;
            }
        }
        if (now >= end_at) break;
        int64_t wait_us = std::min(std::min(ask_at, end_at) - now, int64_t(NAT_REPLY_WAIT_MS) * 1000);
        uint8_t ready[NAT_TESTS];
        int n = wait_readable(run.socks, NAT_TESTS, int((wait_us + 999) / 1000), ready);
        if (n < 0) {
            timed_wait_us(NAT_REPLY_FAIL_PAUSE_US);
            continue;
        }
        if (n > 0 && take_replies(&run, ready) && asks_left < 0) {
            asks_left = lossy ? NAT_ASKS_AFTER_REPLY_LOSSY : NAT_ASKS_AFTER_REPLY;
            ask_at = monotonic_us();
            end_at = std::min(deadline, ask_at + settle);
        }
    }
    for (int& sock : run.socks) close_socket(&sock);

    int32_t expected = NAT_UNKNOWN;
    std::atomic_ref<int32_t>(g_core.nat_type).compare_exchange_strong(expected, int32_t(NAT_NO_REPLY));
}
