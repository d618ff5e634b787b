// The session steps that core_service_thread runs, one per pass: server list,
// probes, login and keep-alive, each on a 5-second send rhythm.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/session/session.h"
#include "core/wire/messages.h"

#include <cstring>

namespace {

// When each step last sent a round (now_seconds). They belong to the process,
// not to one session: neither p2p_init nor a reset clears them. Only
// core_service_thread touches them.
int64_t g_list_sent = 0;
int64_t g_probe_sent = 0;
int64_t g_login_sent = 0;
int64_t g_keepalive_sent = 0;
// When anything last left for the primary server on the main socket.
TimeVal g_primary_sent = {0, 0};

// A round went out less than 5 s ago. A clock that went back lets the step
// run at once.
bool sent_lately(int64_t last_sent) {
    int64_t now = now_seconds();
    return now >= last_sent && now < last_sent + SESSION_SEND_GAP_S;
}

// Ten rounds went unanswered: the session starts again from the server list.
bool reset_when_unanswered() {
    if (atomic_get(&g_core.retry_count) < SESSION_MAX_RETRIES) return false;
    reset_server_session();
    return true;
}

void round_sent(int64_t* last_sent) {
    atomic_add(&g_core.retry_count, int32_t(1));
    *last_sent = now_seconds();
}

// Sends on the main socket; nothing when a reset could not bind one. The
// round is noted before it leaves: an ICMP error may come back at once.
void send_main(const sockaddr* to, socklen_t to_len, uint16_t type, const char* payload) {
    int sock = atomic_get(&g_core.main_socket);
    if (sock <= 0 || to_len <= 0) return;
    server_reach_round_sent(now_seconds());
    dgram_send(sock, to, to_len, type, payload);
}

void send_to_primary(uint16_t type, const char* payload) {
    sockaddr_storage primary;
    socklen_t len = core_get_primary(&primary);
    send_main(reinterpret_cast<sockaddr*>(&primary), len, type, payload);
    get_time_of_day(&g_primary_sent);
}

// Waits the given seconds of the session clock, in slices, so that core stop
// (which clears running and then interrupts every wait) ends it at once even
// when it comes just before the pause begins.
void pause_seconds(int32_t seconds) {
    int64_t until = now_seconds() + seconds;
    while (atomic_get(&g_core.running) && now_seconds() < until) timed_wait_us(PAUSE_SLICE_US);
}

}  // namespace

void server_session_step() {
    if (!atomic_get(&g_core.running)) return;
    lock_enter(&g_core.server_list_lock);
    bool no_servers = g_core.server_list == nullptr;
    lock_leave(&g_core.server_list_lock);
    if (no_servers) {
        request_server_list();
        return;
    }
    if (atomic_get(&g_core.answered_count) == 0) {
        probe_servers();
        return;
    }
    if (atomic_get(&g_core.nat_type) == NAT_UNKNOWN) {
        test_nat_type();
        return;
    }
    int32_t login = atomic_get(&g_core.login_state);
    if (login < SERVER_LOGIN_ANONYMOUS) {
        int64_t answered = atomic_get(&g_core.login_answer_time);
        if (answered == 0 || now_seconds() >= answered + atomic_get(&g_core.relogin_interval)) {
            send_login();
            return;
        }
    }
    if (login == SERVER_LOGIN_ACCEPTED || login == SERVER_LOGIN_ANONYMOUS) {
        send_keepalive();
        keep_server_mapping();
    }
}

void request_server_list() {
    if (sent_lately(g_list_sent)) return;
    if (reset_when_unanswered()) return;
    // Resolved anew every round: the name may move, or come back.
    sockaddr_in server;
    char why[SERVER_CAUSE_SIZE];
    if (resolve_ipv4_why(g_core.server_host, g_core.server_port, &server, why, sizeof why)) {
        server_reach_resolved(now_seconds());
        server_sources_configured(server);
        send_main(reinterpret_cast<sockaddr*>(&server), sizeof server, MSG_SERVER_LIST_REQUEST, SERVER_LIST_REQUEST_TEXT);
    } else {
        server_reach_no_name(why);
    }
    round_sent(&g_list_sent);
}

namespace {

// Probes the listed servers, all of them or those not answered yet, in list
// order with a short pause after every fifth. The texts are copied so the
// lock is not held over sends and pauses.
void probe_listed(bool unanswered_only) {
    char texts[SERVER_LIST_MAX][sizeof ServerEntry::ipv4_text];
    int count = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* entry = g_core.server_list; entry != nullptr && count < SERVER_LIST_MAX; entry = entry->next) {
        if (unanswered_only && entry->probe_rtt_us != 0) continue;
        std::memcpy(texts[count++], entry->ipv4_text, sizeof entry->ipv4_text);
    }
    lock_leave(&g_core.server_list_lock);
    for (int i = 0; i < count && atomic_get(&g_core.running); ++i) {
        sockaddr_in server;
        if (resolve_ipv4(texts[i], g_core.server_port, &server)) {
            send_main(reinterpret_cast<sockaddr*>(&server), sizeof server, MSG_SERVER_PROBE, nullptr);
        }
        if ((i + 1) % PROBE_BATCH == 0) timed_wait_us(PROBE_BATCH_PAUSE_US);
    }
}

}  // namespace

void probe_servers() {
    if (sent_lately(g_probe_sent)) return;
    if (reset_when_unanswered()) return;
    probe_listed(false);
    round_sent(&g_probe_sent);
}

void probe_unanswered_servers() {
    probe_listed(true);
}

void send_login() {
    if (sent_lately(g_login_sent)) return;
    if (reset_when_unanswered()) return;
    char own_id[ID_SIZE];
    session_own_id(own_id);
    login_proof_plain_sent();
    send_to_primary(MSG_LOGIN, own_id);
    round_sent(&g_login_sent);
}

void send_keepalive() {
    if (sent_lately(g_keepalive_sent)) return;
    if (atomic_get(&g_core.keepalive_interval) == 0) {
        // The server refused the keep-alive: wait a while, then start over.
        atomic_set(&g_core.keepalive_interval, int32_t(KEEPALIVE_DEFAULT_S));
        pause_seconds(rand_range(REFUSED_PAUSE_MIN_S, REFUSED_PAUSE_MAX_S));
        if (!atomic_get(&g_core.running)) return;
        reset_server_session();
        return;
    }
    if (reset_when_unanswered()) return;
    TimeVal answered = {atomic_get(&g_core.keepalive_answer_time.sec),
                        atomic_get(&g_core.keepalive_answer_time.usec)};
    uint32_t since_us = elapsed_us(&answered);
    uint32_t interval_us = uint32_t(atomic_get(&g_core.keepalive_interval)) * 1000000u;
    if (since_us != 0 && since_us <= interval_us) return;

    char own_id[ID_SIZE];
    session_own_id(own_id);
    bool anonymous = atomic_get(&g_core.login_state) == SERVER_LOGIN_ANONYMOUS;
    char payload[ID_SIZE + 64];
    msg_format_keepalive(payload, sizeof payload, own_id, NODE_CLASS, atomic_get(&g_core.nat_type), anonymous);
    send_to_primary(MSG_KEEPALIVE, payload);
    round_sent(&g_keepalive_sent);
}

void keep_server_mapping() {
    int32_t every_s = p2p_nat_keepalive();
    if (every_s <= 0 || atomic_get(&g_core.answered_count) == 0) return;
    uint32_t since_us = elapsed_us(&g_primary_sent);
    if (since_us != 0 && since_us < uint32_t(every_s) * 1000000u) return;
    int sock = atomic_get(&g_core.main_socket);
    sockaddr_storage primary;
    socklen_t len = core_get_primary(&primary);
    if (sock <= 0 || len <= 0) return;
    // Not a round: nothing answers an opener, so it is not counted as one
    // waiting for an answer.
    dgram_send(sock, reinterpret_cast<sockaddr*>(&primary), len, MSG_NAT_OPENER, nullptr);
    get_time_of_day(&g_primary_sent);
}
