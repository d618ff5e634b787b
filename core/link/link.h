// Links to peers: records, introduction, candidate probing, heartbeats, path
// size and the link threads' dispatch. Private to core/.
//
// Unless a declaration says otherwise, the caller holds link_list_lock. The
// lock is recursive; stream locks are only ever taken after it, and
// server_list_lock is never held together with it.
#pragma once

#include "core/state.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <cstdint>
#include <sys/socket.h>

enum {
    // Until the server answers, a link request goes every second, five in
    // all, and the link gives up a second after the last: the same 5 s as
    // two requests 2.5 s apart, but a lossy line gets five chances.
    LINK_REQUEST_GAP_US = 1000000,
    LINK_REQUEST_TRIES = 5,
    PEER_INFO_WAIT_US = 3000000,    // for the peer's own request after our answer
    // While it waits for the peer's request, the link repeats its own this
    // often: the server forwards each repeat, and a peer that already made
    // its side of the link sends its request again (its first may be lost).
    // A link made for a peer's request also sends its own again at this
    // pace once the server has accepted it, until a probe from the peer
    // shows that it arrived, for as long as the peer waits for it.
    PEER_INFO_REPEAT_US = 400000,
    // Least gap between our requests sent for the peer's repeats. Shorter
    // than the peer's pace: a repeat that comes a little early (the peer's
    // timer counts from its own answer, ours from the last send) must not
    // go unanswered.
    PEER_REPEAT_ANSWER_GAP_US = 200000,
    PROBE_CYCLE_US = 200000,
    PROBE_CYCLES = 30,
    RELAY2_FIRST_CYCLE = 11,        // second relay list, peers of class 2 and up
    RELAY_FIRST_CYCLE = 16,         // first relay list ...
    RELAY_AFTER_RELAY2_CYCLE = 21,  // ... or this, when a peer above class 2 has a second list
    HEARTBEAT_QUIET_US = 6000000,   // a heartbeat goes this long after the last answer
    HEARTBEAT_GAP_US = 300000,      // least gap between unanswered heartbeats
    HEARTBEAT_MISSES = 20,          // unanswered heartbeats that end the link
    RELAY_REPROBE_MISSES = 2,       // with a NAT keep-alive: unanswered heartbeats on a relayed path
                                    // after which each further one brings a probe to the relay
    MTU_PROBE_GAP_US = 300000,
    MTU_PROBE_STEP = 32,
    MTU_PROBE_FLOOR = 1024,
    MTU_MAX = 1400,
    MTU_HEADER_SIZE = 16,
    // Fields split off a received text: one more than the message has, so
    // that anything beyond stays in the last and the fields before it are whole.
    LINK_REQUEST_SPLIT = LINK_REQUEST_FIELD_COUNT + 1,
    PROBE_SPLIT = PROBE_ANSWER_FIELD_COUNT + 1,
    CANDIDATES_MAX = 20,
    LOCAL_LIST_TEXT = 99,           // local addresses sent in a link request
};

// One link to a peer; owned by link_list and guarded by link_list_lock.
struct PeerLink {
    int32_t id;
    int32_t state;
    int32_t conn_type;
    uint16_t local_port;
    int32_t sock;
    TimeVal request_time;
    TimeVal repeat_time;        // last repeated request (waiting for peer info, or answering a peer's repeat)
    int32_t request_count;
    int32_t accepted;
    TimeVal probe_time;
    int32_t probe_cycle;
    uint32_t rtt_us;            // microseconds; 0 = unknown
    TimeVal answer_time;
    TimeVal heartbeat_time;
    int32_t heartbeat_misses;
    char peer_id[100];
    int32_t peer_link_id;
    int32_t peer_nat_type;
    int32_t peer_class;
    uint16_t peer_local_port;
    char local_list[102];
    char public_list[200];
    char relay_list[100];
    char relay_list2[200];
    char seen_text[100];
    uint16_t seen_port;
    uint16_t peer_port;
    char peer_text[100];
    sockaddr_storage peer_addr;
    int32_t peer_addr_len;
    SendStream* send_stream;
    RecvStream* recv_stream;
    PeerLink* next;
    int32_t introduced;         // 1: created for another node's introduced request
    int32_t taken;              // 1: p2p_take_introduced has returned it (under link_pin_lock)
    int32_t peer_probed;        // 1: a probe came from the peer, which therefore holds our request
    int32_t pins;               // link interface calls inside the record without link_list_lock
};

// ---- records (link_open.cpp) -----------------------------------------------

PeerLink* link_find(int32_t id);

// Opens the link's socket on a random port and creates its two streams;
// a CONNECT_* code on failure (nothing is left open), 0 on success. No lock.
int link_open_parts(PeerLink* link);

// Gives the record the next id and puts it at the head of link_list; takes
// link_list_lock. Returns the id.
int32_t link_insert(PeerLink* link);

// Closes the socket, destroys both streams and frees the record (which is no
// longer in link_list). Waits first until no call holds a pin on it; no lock
// needed, as nobody can find the record any more.
void link_free(PeerLink* link);

// The link interface's hot calls (writing, reading, the room to write) run
// without link_list_lock, so that they never wait for the link threads'
// sends and dispatches. link_pin finds the link under link_pin_lock alone and
// pins it: until link_unpin the record and its two streams stay. A pinned
// call may use only what stays put or is read through atomic_get: the
// streams' reader and writer calls, and the link's state. Null when there is
// no such link. Any thread, also one that holds link_list_lock (a
// direct-message callback may write); while it holds the pin it waits for
// nothing but a stream's own locks, so p2p_close's wait for it always ends.
PeerLink* link_pin(int32_t id);
void link_unpin(PeerLink* link);

// Takes the link out of link_list (both list locks). Caller holds
// link_list_lock.
void link_unlink(PeerLink* link);

// ---- introduction (link_intro.cpp) -----------------------------------------

// The maintenance pass over every link; takes link_list_lock.
void link_maintain();
void link_request_step(PeerLink* link);
void send_link_request(PeerLink* link);

// From server_recv_thread (no lock held) or from the link receive thread
// (lock held); both take link_list_lock themselves.
void on_link_request(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_link_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// Tells the peer (and a relay) the link is closing when it had a path, then
// closes the socket. The record and its streams stay.
void link_shutdown(PeerLink* link);

// Puts the link in a failed state and shuts it down.
void link_fail(PeerLink* link, int32_t state);

// ---- candidate probing (link_probe.cpp) ------------------------------------

void link_probe_step(PeerLink* link);
void on_probe(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_probe_answer(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                     socklen_t from_len);
void probe_source(int sock, PeerLink* link, const sockaddr* from, socklen_t from_len);
// Probes the path in use (a relay endpoint, on a relayed link) from the
// link's socket: the relay learns from it where this side's datagrams come
// from now, and passes it on to the peer, who answers along the path.
void probe_path(PeerLink* link);
void add_observed_address(PeerLink* link, const char* text, uint16_t port);
int address_kind(const PeerLink* link, const char* text);

// The kind of the candidate at exactly this address text and port: 4 or 3
// for an endpoint of the second or first relay list, 2 for a public item, 1
// for one of the peer's own addresses at its link port; 0 for none.
int candidate_kind(const PeerLink* link, const char* text, uint16_t port);

// Reads an IPv4 candidate item "a.b.c.d:port"; 1 with the parts, else 0
// (IPv6 items, host names, bad ports).
int parse_candidate_item(const char* item, char* text, size_t text_size, uint16_t* port);

// ---- link control (link_control.cpp) ---------------------------------------

// 1 alive and nothing due, 0 a heartbeat was sent, -1 the link just timed out.
// With a NAT keep-alive (p2p_set_nat_keepalive) heartbeats go sooner after
// an answer, and a relayed path whose heartbeats go unanswered is probed.
int heartbeat_step(PeerLink* link);

// How long after the last heartbeat answer the next heartbeat goes: 6 s, or
// the NAT keep-alive when that is shorter. nat_keepalive.cpp; any thread.
uint32_t heartbeat_quiet_us();
void mtu_probe_step(PeerLink* link);
void on_heartbeat(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_heartbeat_answer(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                         socklen_t from_len);
void on_link_close(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_mtu_probe(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_mtu_answer(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// 1 when the source is exactly (address and port) the path in use: peer_addr,
// or where the probe answer that chose it actually came from.
int link_on_path(const PeerLink* link, const sockaddr* from, socklen_t from_len);

// 1 when the source is the path in use or exactly one of the peer's
// candidates (candidate_kind). The two sides may use different paths (one
// direct, one relayed), so the peer's datagrams may come from any of these;
// link datagrams and stream segments from anywhere else are dropped. A new
// address of the peer becomes a candidate through a probe naming the link.
int link_from_peer(const PeerLink* link, const sockaddr* from, socklen_t from_len);

// ---- link threads (link_threads.cpp) ---------------------------------------

void dispatch_link_dgram(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                         socklen_t from_len);
void dispatch_stream_dgram(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                           socklen_t from_len);

// Moves p2p_link_events on and wakes its waiters. Any thread, any locks held.
void link_events_bump();

// Tells the stream timer that a stream has something to send. Any thread,
// any locks held.
void stream_timer_wake();

// ---- the link interface (link_api.cpp) -------------------------------------

// Frees every link; takes link_list_lock.
void links_free_all();
