// The rendezvous-server session: the steps core_service_thread runs and the
// handlers server datagrams reach. Private to core/.
//
// Steps run on core_service_thread; handlers on server_recv_thread. Both take
// server_list_lock where they touch server_list or a ServerEntry, and never
// hold it while taking link_list_lock. The scalar session fields of CoreState
// go through atomic_get / atomic_set.
#pragma once

#include "core/state.h"
#include "core/wire/messages.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

enum {
    SESSION_SEND_GAP_S = 5,         // one send round per step every 5 seconds
    SESSION_MAX_RETRIES = 10,       // unanswered rounds before the session resets
    SERVER_LIST_MAX = 100,          // entries taken from one list, and the list's cap
    SERVER_LIST_ENTRY_SIZE = 200,   // one entry's copy: 199 characters and a zero byte
    SERVER_ENTRY_FIELDS = 10,       // "," fields looked at in one entry
    PROBE_BATCH = 5,                // probes sent before a short pause
    PROBE_BATCH_PAUSE_US = 20000,
    NAT_ANSWER_CHECKS = 100,        // checks for a second probe answer, 10 ms apart (1 s in all)
    NAT_ANSWER_CHECK_US = 10000,
    NAT_PROBE_AGAIN_MIN_US = 100000,  // meanwhile unanswered servers are probed again every 2 x the
    NAT_PROBE_AGAIN_MAX_US = 200000,  // first answer's round trip, within these bounds
    NAT_TESTS = NAT_TEST_LAST,      // test sockets, one per test number 1..3
    NAT_REPLY_ROUNDS = 10,          // waits for a test reply, 100 ms each
    NAT_REPLY_WAIT_MS = 100,
    NAT_REPLY_FAIL_PAUSE_US = 10000,
    NAT_REPLY_MAX = 100,            // longest datagram taken as a test reply, bytes
    NAT_SETTLE_MIN_US = 30000,      // a test's answer is awaited 2 x the slower server's round trip,
    NAT_SETTLE_MAX_US = 200000,     // within these bounds, before the test is asked again
    NAT_ASK_AGAIN_MIN_US = 100000,  // before any reply the tests are asked again no more often
    NAT_ASKS_AFTER_REPLY = 1,       // after the first reply, the tests that could still give a smaller
    NAT_ASKS_AFTER_REPLY_LOSSY = 3, // type are asked again this often: once at the reply, so the test
                                    // ends no later than without asking, more once a loss was seen
    FRESH_CHECK_AGAIN_MS = 250,     // p2p_fresh_socket_check probes again this often
    FRESH_CHECK_POLL_MS = 20,       // p2p_fresh_socket_check looks for its answer this often
    KEEPALIVE_GRACE_S = 30,         // the session stays alive interval + 30 s after an answer
    REFUSED_PAUSE_MIN_S = 5,        // pause after a refused keep-alive: 5..59 s
    REFUSED_PAUSE_MAX_S = 60,
    PAUSE_SLICE_US = 50000,         // a pause notices core stop within one slice
    SERVER_SILENT_FIRST_S = 4,      // an unanswered round counts as "no answer" after this, until
                                    // a server has answered once ...
    SERVER_SILENT_AGAIN_S = 9,      // ... and after this later: one lost datagram is no outage
};

// One rendezvous server; guarded by server_list_lock.
struct ServerEntry {
    char ipv4_text[16];
    uint32_t probe_rtt_us;      // first probe answer's round trip; 0 = none yet
    char public_text[98];       // our public address as this server saw it
    uint16_t public_port;       // 0 = not known
    ServerEntry* next;
};

// nat_type values.
enum {
    NAT_UNKNOWN = 0,
    NAT_OPEN = 1,                   // the server saw our own address and port
    NAT_FULL_CONE = 2,              // a reply reached a socket that sent nothing to it
    NAT_RESTRICTED = 3,             // ... one that sent only to another port of it
    NAT_PORT_RESTRICTED = 4,        // ... only the socket that sent to its own port
    NAT_SYMMETRIC = 5,              // two servers saw different public ports
    NAT_TOO_FEW_SERVERS = -1,
    NAT_TOO_FEW_ANSWERS = -2,
    NAT_NO_SECOND_SERVER = -3,
    NAT_NO_REPLY = -4,
};

// ---- steps (core_service_thread) -------------------------------------------

// Runs exactly one session step, the first that applies: server list, probes,
// NAT type test, then login or keep-alive.
void server_session_step();

// Each sends at most one round every 5 seconds (their last-sent times outlive
// p2p_init and resets) and resets the session after ten unanswered rounds.
// request_server_list and probe_servers take server_list_lock; send_login and
// send_keepalive take none.
void request_server_list();
void probe_servers();
// Probes every listed server that has not answered yet, once, outside the
// 5-second rhythm and without counting a round. Takes server_list_lock.
void probe_unanswered_servers();
void send_login();
// After a refused keep-alive it pauses 5..59 s first (ended by p2p_exit).
void send_keepalive();

// With a NAT keep-alive of S seconds (p2p_set_nat_keepalive): an opener to
// the primary server when nothing went to it for S seconds, so that the
// router in front of this node keeps the mapping the server reaches it by.
// Runs with send_keepalive; takes no lock but the primary's own.
void keep_server_mapping();

// Classifies the NAT with three short-lived sockets; blocks up to about 2 s,
// but ends a short settling time after the first reply. Unanswered probes
// and tests are sent again within that time, so lost datagrams neither end
// the test early nor change its outcome.
// Takes server_list_lock only to pick the second server and read round trips.
void test_nat_type();

// Empties the server list and the session fields and moves the main socket to
// a fresh random port under the same descriptor number (the receive thread
// may hold that number at any moment). Takes server_list_lock.
void reset_server_session();

// ---- handlers (server_recv_thread), given the checked, unscrambled datagram ----
// server_recv_thread hands them only what server_sources_take let through.

// Takes server_list_lock.
void on_server_list(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
// rtt_us: microseconds since the time the answer's header carries. Takes
// server_list_lock.
void on_server_probe_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len,
                            uint32_t rtt_us);
// Takes no lock.
void on_login_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_keepalive_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// ---- the key proof (core/session/login_proof.cpp) ---------------------------
// send_login calls it for every plain login it sends.
void login_proof_plain_sent();
// A login answer's text: when a signer is set, the answer comes from the
// primary server and carries a challenge, and a plain login went out since
// the last proof, signs it and sends the proof login from sock. True when
// it did: the answer to the proof decides the login. Any thread; takes the
// primary's lock.
bool login_proof_answer(int sock, const char* text, const sockaddr* from, socklen_t from_len);

// ---- whether the server answers (core/session/server_reach.cpp) -------------
// Each takes the record's own lock; none takes another lock.

// What the session knows about its servers' answers. Times in now_seconds.
struct ServerReachRecord {
    int64_t unanswered_since;       // when the oldest round without an answer went out; 0 = none
    bool ever_answered;             // a server answered since p2p_init
    int32_t failure;                // SERVER_REACH_NO_NAME, SERVER_REACH_REFUSED or 0
    char cause[SERVER_CAUSE_SIZE];  // its text
};

// What p2p_server_reach reports for the record at the time now.
void server_reach_at(const ServerReachRecord& record, int64_t now, ServerReach* out);

// Forgets everything (p2p_init).
void server_reach_clear();
// A send round went out at now (core_service_thread).
void server_reach_round_sent(int64_t now);
// The configured host name resolved (at now), or did not, with the resolver's text.
void server_reach_resolved(int64_t now);
void server_reach_no_name(const char* why);
// A datagram came from a server (server_recv_thread).
void server_reach_answered();
// An ICMP error came back for a datagram of the main socket (server_recv_thread).
void server_reach_refused(const char* why);

// ---- whom server datagrams are taken from (core/session/server_sources.cpp) --
// A server answer tells the session its address, its servers, whether it is
// logged in and whether to start over, so it is taken only from the servers
// of the list, at the server port, or from the configured server (the only
// source of a first list). Any thread; server_sources_take takes
// server_list_lock, the others only a small lock of their own.

// Forgets the configured server and the count (p2p_init).
void server_sources_clear();
// The configured server's address, as the latest list request went to it.
void server_sources_configured(const sockaddr_in& addr);
// Whether a datagram on the main socket comes from a listed server at the
// server port or from the configured server; counts it as dropped if not.
bool server_sources_take(const sockaddr* from, socklen_t from_len);
// Whether it comes from exactly that address text and port; counts it as
// dropped if not.
bool server_sources_is(const sockaddr* from, socklen_t from_len, const char* ipv4_text, uint16_t port);
// Datagrams dropped for their source since p2p_init.
uint32_t server_sources_drop_count();

// ---- helpers ---------------------------------------------------------------

// The answered server with the smallest round trip other than the primary
// (the first in the list on a tie), or null. Caller holds server_list_lock.
ServerEntry* fastest_other_server();

// Entries in server_list. Takes server_list_lock.
int32_t server_count();

// Sets own_id to the 32 hex digits of the MD5 of "rtt:now:payload". Caller
// holds server_list_lock, which guards own_id while it may still change.
void make_anonymous_id(uint32_t rtt_us, const char* payload_text);

// Copies own_id (ID_SIZE bytes). Takes server_list_lock.
void session_own_id(char out[ID_SIZE]);

// Frees every ServerEntry; takes server_list_lock.
void servers_free_all();
