// Answers of the rendezvous servers: probe answers (our public address, the
// round trip, the primary server), login answers and keep-alive answers.
#include "core/base/clock.h"
#include "core/base/md5.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/session/session.h"
#include "core/wire/dgram.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// nat_type moves from "unknown" to a first result exactly once, even when the
// receive thread and the NAT test decide at the same moment.
void nat_type_from_unknown(int32_t value) {
    int32_t expected = NAT_UNKNOWN;
    std::atomic_ref<int32_t>(g_core.nat_type).compare_exchange_strong(expected, value);
}

// Two answered servers that saw different public ports: caller holds
// server_list_lock.
bool public_ports_differ() {
    uint16_t seen = 0;
    for (ServerEntry* entry = g_core.server_list; entry != nullptr; entry = entry->next) {
        if (entry->public_port == 0) continue;
        if (seen != 0 && entry->public_port != seen) return true;
        seen = entry->public_port;
    }
    return false;
}

}  // namespace

void make_anonymous_id(uint32_t rtt_us, const char* payload_text) {
    char seed[DGRAM_MAX_TEXT + 64];
    std::snprintf(seed, sizeof seed, "%d:%d:%s", int32_t(rtt_us), int32_t(now_seconds()), payload_text);
    char hex[MD5_HEX_SIZE];
    md5_hex(seed, std::strlen(seed), hex);
    std::memcpy(g_core.own_id, hex, MD5_HEX_SIZE);
}

void session_own_id(char out[ID_SIZE]) {
    lock_enter(&g_core.server_list_lock);
    std::memcpy(out, g_core.own_id, ID_SIZE);
    lock_leave(&g_core.server_list_lock);
    out[ID_SIZE - 1] = '\0';
}

void on_server_probe_answer(int, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len,
                            uint32_t rtt_us) {
    atomic_set(&g_core.retry_count, 0);
    char from_text[IPV4_TEXT_SIZE] = "";
    uint16_t from_port = 0;
    addr_to_text(from, from_text, sizeof from_text, &from_port);
    if (from_port != g_core.server_port) return;

    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    char public_text[sizeof ServerEntry::public_text];
    short public_port = 0;
    bool readable = std::sscanf(text, "%97[0-9,.]:%hd", public_text, &public_port) == 2;

    lock_enter(&g_core.server_list_lock);
    ServerEntry* entry = g_core.server_list;
    while (entry != nullptr && std::strcmp(entry->ipv4_text, from_text) != 0) entry = entry->next;
    if (entry != nullptr && readable) {
        std::memcpy(entry->public_text, public_text, sizeof public_text);
        entry->public_port = uint16_t(public_port);
        if (entry->probe_rtt_us == 0) {
            // A round trip that reads as 0 (a header time in the future) still
            // marks the server as answered, so it is counted only once.
            entry->probe_rtt_us = rtt_us != 0 ? rtt_us : 1;
            atomic_add(&g_core.answered_count, 1);
        }
        int32_t answered = atomic_get(&g_core.answered_count);
        if (answered == 1 && atomic_get(&g_core.nat_type) == NAT_UNKNOWN) {
            if (is_local_address(entry->public_text) && entry->public_port == atomic_get(&g_core.main_port)) {
                nat_type_from_unknown(NAT_OPEN);
            }
            core_set_primary(from, from_len, from_text);
        }
        if (answered >= 2 && atomic_get(&g_core.nat_type) == NAT_UNKNOWN && public_ports_differ()) {
            nat_type_from_unknown(NAT_SYMMETRIC);
        }
    }
    if (g_core.own_id[0] == '\0') make_anonymous_id(rtt_us, text);
    lock_leave(&g_core.server_list_lock);
}

void on_login_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    // An anonymous node never logs in; a login answer cannot make it one.
    if (atomic_get(&g_core.login_state) == SERVER_LOGIN_ANONYMOUS) return;
    atomic_set(&g_core.retry_count, 0);

    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    bool proving = login_proof_answer(sock, text, from, from_len);
    int result = 0, allowance_a = 0, relogin = 0, unused5 = 0, unused6 = 0, allowance_b = 0;
    char unused4[DGRAM_MAX_TEXT + 1];
    int read = std::sscanf(text, "%d|%d|%d|%1479[0-9,-]|%d|%d|%d", &result, &allowance_a, &relogin, unused4,
                           &unused5, &unused6, &allowance_b);
    // Fields that were not read keep what an earlier answer gave.
    if (read >= 2) atomic_set(&g_core.link_allowance_a, int32_t(allowance_a));
    if (read >= 3) atomic_set(&g_core.relogin_interval, int32_t(relogin));
    if (read >= 7) atomic_set(&g_core.link_allowance_b, int32_t(allowance_b));
    // The service refused the plain login of a serial bound to a key; the
    // answer to the proof decides. Until it comes the plain login is due
    // again on the usual rhythm, in case either datagram is lost.
    bool accepted = read >= 1 && result == ANSWER_ACCEPTED;
    if (proving && !accepted) return;
    atomic_set(&g_core.login_answer_time, now_seconds());
    atomic_set(&g_core.login_state, int32_t(accepted ? SERVER_LOGIN_ACCEPTED : SERVER_LOGIN_REFUSED));
}

void on_keepalive_answer(int, uint8_t* buf, int len, const sockaddr*, socklen_t) {
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    int result = 0, interval = KEEPALIVE_DEFAULT_S, limit_ms = 0;
    if (std::sscanf(text, "%d|%d|%d", &result, &interval, &limit_ms) < 2) return;
    if (result != ANSWER_ACCEPTED) {
        // Refused: the next keep-alive step pauses and resets the session.
        atomic_set(&g_core.keepalive_interval, int32_t(0));
        return;
    }
    TimeVal now;
    get_time_of_day(&now);
    atomic_set(&g_core.keepalive_answer_time.usec, now.usec);
    atomic_set(&g_core.keepalive_answer_time.sec, now.sec);
    if (interval < KEEPALIVE_MIN_S || interval > KEEPALIVE_MAX_S) interval = KEEPALIVE_DEFAULT_S;
    atomic_set(&g_core.keepalive_interval, int32_t(interval));
    atomic_set(&g_core.path_rtt_limit_ms, int32_t(limit_ms));
    atomic_set(&g_core.retry_count, 0);
}
