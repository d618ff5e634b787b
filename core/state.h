// The core's process-wide state record and the records it owns. Private to
// core/.
#pragma once

#include "core/base/clock.h"
#include "core/base/threads.h"
#include "core/p2p.h"

#include <cstdint>
#include <netinet/in.h>

struct ServerEntry;   // core/session/session.h
struct PeerLink;      // core/link/link.h

enum {
    NODE_CLASS = 22,            // this node's class code, sent to servers and peers
    MAIN_BIND_TRIES = 1024,
    MAIN_PORT_LOW = 2000,       // main and link sockets bind to 2000..64999
    MAIN_PORT_HIGH = 65000,
    SERVICE_PASS_US = 50000,    // pace of core_service_thread
    RECV_WAIT_MS = 250,         // longest sleep of a receive thread; wake-ups end it early
    RECV_FAIL_PAUSE_US = 10000,
    RECV_BUF_SIZE = 1500,
    ERROR_QUEUE_TAKE_MAX = 64,      // ICMP errors taken from the main socket in one round
    ID_SIZE = 100,
    HOST_SIZE = 102,
};

// The core's threads, in the order p2p_init starts them.
enum {
    CORE_THREAD_SERVICE = 0,        // core_service_thread: the server session's steps
    CORE_THREAD_SERVER_RECV,        // server_recv_thread: the main socket
    CORE_THREAD_LINK_RECV,          // link_recv_thread: every link socket
    CORE_THREAD_STREAM_TIMER,       // stream_timer_thread: the sending side of every stream
    CORE_THREAD_LINK_MAINTAIN,      // link_maintain_thread: every link's timers
    CORE_THREAD_COUNT,
};

// The core's global record. p2p_init fills it with zero bytes first. Scalars
// shared between threads go through atomic_get / atomic_set.
struct CoreState {
    int32_t running;
    ThreadHandle threads[CORE_THREAD_COUNT];
    CoreCallbacks callbacks;
    char server_host[HOST_SIZE];
    uint16_t server_port;
    char primary_text[100];
    sockaddr_storage primary_addr;
    int32_t primary_addr_len;
    ServerEntry* server_list;
    int32_t answered_count;
    Lock server_list_lock;
    char own_id[ID_SIZE];
    int64_t login_answer_time;
    int32_t login_state;        // 2 anonymous, 1 accepted, 0 not logged in, -1 refused
    int32_t link_allowance_a;
    int32_t link_allowance_b;
    int32_t relogin_interval;
    int32_t nat_type;
    uint16_t main_port;
    int32_t main_socket;
    PeerLink* link_list;
    int32_t last_link_id;
    int32_t link_count;
    Lock link_list_lock;
    // Also held while link_list changes, so either lock lets a thread walk
    // the list; the link interface's readers and writers take only this one
    // (link_pin), never for longer than a lookup.
    Lock link_pin_lock;
    uint32_t dgram_seq;
    int32_t retry_count;
    TimeVal keepalive_answer_time;
    int32_t keepalive_interval;
    int32_t path_rtt_limit_ms;
    uint16_t stream_send_buffers;
    uint16_t stream_recv_buffers;
};

enum {
    SERVER_LOGIN_ANONYMOUS = 2,
    SERVER_LOGIN_ACCEPTED = 1,
    SERVER_LOGIN_NONE = 0,
    SERVER_LOGIN_REFUSED = -1,
};

extern CoreState g_core;

// Binds a fresh main socket on a random port (MAIN_BIND_TRIES tries), sets
// main_port and makes it non-blocking; 0 when no port could be bound.
int core_bind_main_socket();

// ---- wake-ups of the receive threads (wake.cpp) ----------------------------
enum {
    CORE_WAKE_SERVER = 0,       // server_recv_thread: the core stops
    CORE_WAKE_LINKS = 1,        // link_recv_thread: the core stops, or link sockets changed
    CORE_WAKE_COUNT = 2,
};
// An event descriptor the thread polls with its sockets; made once per process.
int core_wake_fd(int which);
void core_wake(int which);
void core_wake_drain(int which);

// ---- threads of the core ---------------------------------------------------
void core_service_thread(void* arg);
void server_recv_thread(void* arg);
void link_recv_thread(void* arg);
void stream_timer_thread(void* arg);
// Runs link_maintain every SERVICE_PASS_US. Apart from the session's thread,
// so that nothing the session waits for (the NAT test, the pause after a
// refused keep-alive) holds back heartbeats, probes and rate samples.
void link_maintain_thread(void* arg);

// The primary server's address. Written by the server session when the first
// probe answer arrives, read by the links; a small lock of its own keeps the
// copy whole (it is held only while copying and never while taking another).
void core_set_primary(const sockaddr* addr, socklen_t len, const char* text);
// Copies the address into *out and returns its length, 0 when none is known.
socklen_t core_get_primary(sockaddr_storage* out);

// 1 when both are IPv4 socket addresses with the same address and port.
int sockaddr_same(const sockaddr* a, socklen_t a_len, const sockaddr* b, socklen_t b_len);
