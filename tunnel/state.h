// The tunnel service's records, its process-wide state and its threads.
// Private to tunnel/ (and its tests).
//
// Lock order: session_lock, then conn_lock, then the outbox lock (tunnel/frames/outbox.h),
// then the core's locks inside the p2p_* calls. No thread takes session_lock
// while it holds conn_lock. No thread waits for a browser's socket while it
// holds either: what a browser does not take at once waits in its
// connection's buffer (ConnBuffer, under conn_lock).
#pragma once

#include "core/base/clock.h"
#include "core/base/threads.h"
#include "tunnel/frames/credit.h"
#include "tunnel/frames/frames.h"
#include "tunnel/secure/secure.h"
#include "tunnel/tunnel.h"

#include <cstdint>

enum {
    SERIAL_SIZE = 36,               // bytes, with the zero byte
    PASSWORD_SIZE = 32,
    HOST_TEXT_SIZE = 20,
    RANDOM_PORT_LOW = 2000,         // tunnel_open draws local ports from 2000..65534
    RANDOM_PORT_HIGH = 65535,
    RANDOM_PORT_TRIES = 1024,
    LISTENER_RCVBUF = 7800,         // bytes; set on the listener, inherited by accepted sockets
    BROWSER_SNDBUF = 256 << 10,     // bytes; set on each accepted socket (the kernel doubles it)
};

// Supervisor (tunnel/supervisor.cpp) and receive loop (tunnel/recv_loop.cpp).
enum {
    SUPERVISOR_PASS_US = 50000,
    RETRY_DELAY_S = 30,             // no new link attempt until retry_at + 30 ...
    RETRY_JITTER_S = 10,            // ... + a draw of 0..10 s, new for every wait, so that retries
                                    // do not keep step with the gateway's keep-alives
    REFUSAL_HOLD_S = 86400,         // retry_at after a refused login (the original login only)
    // A connected link without an offer this long: the original login. The
    // gateway's side may connect a few probe rounds after ours on a lossy
    // path, and its offer leaves only then; a shorter wait gave a first
    // contact over 1 % loss the original login now and then.
    SECURE_OFFER_WAIT_MS = 1000,
    // When the original login is refused anyway, giving up early gains
    // nothing: on a lossy line the stream may resend the offer for seconds.
    SECURE_REQUIRED_WAIT_MS = 10000,
    RECV_QUIET_WAIT_MS = 250,       // longest sleep after an idle pass; arrivals end it at once
};

// Accept and pump (tunnel/accept.cpp, tunnel/pump.cpp, tunnel/conn.cpp).
enum {
    SOCKET_WAIT_MS = 20,            // pump: while a connection waits to be reaped
    SOCKET_IDLE_WAIT_MS = 200,      // accept and pump otherwise; changes end the wait early
    WAIT_FAIL_PAUSE_US = 10000,
    STARVED_PAUSE_US = 1000,        // a readable browser waits for room in the link's stream
    STREAM_MARGIN = 1500,           // bytes; a read takes at most p2p_send_space - 1500
    MAX_READ = SECURE_MAX_DATA,     // bytes; a data frame then fits a sealed frame of 20480
    REAP_DELAY_US = 100000,         // a closing connection is freed after this
    ACCEPTS_PER_PASS = 64,          // per listener
    NO_DESCRIPTOR_PAUSE_US = 100000, // accepting rests this long when the process is out of descriptors
    CONN_WRITE_STALL_MS = 3000,     // a browser that takes nothing this long while a frame waits for it is dropped
    CONN_BUFFER_SIZE = UNCREDITED_BUFFER, // bytes for a browser that it has not taken yet; CREDIT_WINDOW with flow control
    CONN_BUFFER_FIRST = CREDIT_START, // the buffer's first allocation; it doubles as bytes wait
    // Without flow control (a gateway of the original protocol), bytes that
    // may wait in all the connections' buffers together; beyond that a data
    // frame is held as for a full buffer.
    CONN_WAITING_BUDGET = CREDIT_LINK_BUDGET,
};

// Proxy mode (tunnel/proxy.cpp).
enum {
    PROXY_REQUEST_WAIT_US = 5000000, // a browser's request must be whole this long after the accept
    LOOKUP_WAIT_MS = 200,           // the resolver's idle wait; new lookups end it at once
};

// The request of a proxy-mode connection while it is gathered and its host
// looked up; private to tunnel/proxy.cpp.
struct ProxyConn;
struct TunnelSecrets;

// A data frame the receive loop holds because its connection's buffer cannot
// take it yet. The session's link is not read while it is held (its bytes
// lie in the session's FrameReader, which nothing touches meanwhile); it
// goes to the buffer once there is room, or is dropped when the connection
// is closed. data is null while nothing is held.
struct HeldData {
    const uint8_t* data;
    int32_t n;
    int32_t link;                   // the link it came from; a new link drops it
    uint16_t id;
};

struct TunnelSession {
    int32_t link;                   // > 0 while a link exists
    char serial[SERIAL_SIZE];
    char* password;                 // PASSWORD_SIZE bytes from secret_alloc; wiped when the session is freed
    uint32_t scramble_data;
    char target_host[HOST_TEXT_SIZE];
    uint16_t target_port;           // 0 = proxy mode
    uint16_t local_port;            // the session's key
    int32_t listener;
    int32_t code;                   // what tunnel_status reports (see tunnel.h)
    int64_t retry_at;               // seconds (now_seconds)
    int32_t retry_delay_s;          // the next attempt waits until retry_at + this
    FrameReader reader;             // frames from the link; reset whenever the link changes
    HeldData held;                  // a data frame waiting for room in its connection's buffer
    int32_t login;                  // LOGIN_* below
    int32_t policy;                 // TUNNEL_SECURITY_*
    int32_t secure_login;           // the accepted login was the secure exchange
    int32_t sealed;                 // the link takes only sealed frames from the gateway
    int32_t fast_asked;             // the hello asked for the fast capability
    int32_t fast;                   // agreed: the fast stream and per-connection flow control
    int32_t connected_seen;         // the link has been seen connected, since connected_at
    TimeVal connected_at;
    TunnelSecrets* secrets;         // from secret_alloc; wiped whenever the link ends
    TunnelSession* next;
};

// The secure login's state of a session's current link. The keys' sending
// half is used by the outbox (under its lock) once registered as the link's
// sealer, the receiving half by the receive thread under session_lock.
struct TunnelSecrets {
    SecureExchange exchange;
    SecureKeys keys;
};

enum {
    LOGIN_NOT_SENT = 0,
    LOGIN_SENT = 1,                 // the original login
    LOGIN_ACCEPTED = 2,
    LOGIN_HELLO_SENT = 3,           // the secure exchange: the hello, waiting for the result
    LOGIN_REFUSED = -1,
};

// Whether sessions answer offers of the secure login and wait for one
// (tunnel_set_extensions), and whether their hellos ask for the fast
// capability (tunnel_set_fast); set before tunnel_init, read-only after.
extern bool tunnel_extensions;
extern bool tunnel_fast;

// A connection's bytes from the gateway that its browser has not taken yet:
// a ring of cap bytes, allocated with the first bytes and doubled as more
// wait, up to size. Guarded by conn_lock like every connection field: the
// receive thread fills it (and writes what the browser takes at once), the
// pump writes the rest when the socket has room.
struct ConnBuffer {
    uint8_t* bytes;
    uint32_t size;                  // the most it holds; 0: no buffer (takes nothing)
    uint32_t cap;                   // bytes allocated
    uint32_t head;                  // offset of the oldest byte
    uint32_t len;                   // bytes waiting
    TimeVal progress_at;            // the browser last took bytes, or bytes began to wait
    uint8_t cut;                    // bytes for it were dropped: it takes no more, so what it
                                    // got stays an unchanged front of the stream
};

struct TunnelConn {
    int32_t sock;                   // the browser's socket, non-blocking
    int32_t link;                   // the session's link at accept time
    uint16_t id;                    // unique among live connections
    uint16_t scramble;              // low 16 bits of the session's scramble_data
    char host[HOST_TEXT_SIZE];
    uint16_t port;
    uint16_t opened;                // 1 once the open frame is on its way
    TimeVal closed_at;
    uint32_t closing;
    ProxyConn* proxy;               // proxy mode, until the connection is opened
    uint32_t error_on_refusal;      // a close from the gateway before any data gets an HTTP 502
    uint32_t answered;              // data from the gateway reached the browser
    uint32_t close_when_drained;    // the gateway closed: the browser gets the buffer first
    uint32_t poll_slot;             // the pump's: 1 + its index in the pass's wait, 0 none
    ConnCredit credit;              // flow control, when the session agreed on it
    ConnBuffer out;                 // for the browser
    TunnelConn* next;
};

enum {
    TUNNEL_THREAD_SUPERVISOR = 0,
    TUNNEL_THREAD_ACCEPT,
    TUNNEL_THREAD_PUMP,
    TUNNEL_THREAD_RECV,
    TUNNEL_THREAD_RESOLVER,
    TUNNEL_THREAD_COUNT,
};

struct TunnelState {
    TunnelSession* session_list;
    int32_t session_count;
    Lock session_lock;              // guards session_list and every session field
    TunnelConn* conn_list;
    Lock conn_lock;                 // guards conn_list and every connection field
    uint16_t last_conn_id;
    // Under conn_lock: the windows the tool's connections gave the gateway
    // beyond their start, and the bytes waiting in all connections' buffers.
    CreditBudget credit_budget;
    uint32_t waiting;
    ThreadHandle threads[TUNNEL_THREAD_COUNT];
    int32_t pump_wake;              // eventfd that ends the pump's wait (see pump_wake)
    int32_t accept_wake;            // eventfd that ends the accept thread's wait
    int32_t lookup_wake;            // eventfd that ends the resolver's wait
};

extern TunnelState g_tunnel;
extern int32_t tunnel_running;      // nonzero from tunnel_init to tunnel_exit; atomic_get/atomic_set

// The first session with that local port, or null. Caller holds session_lock.
TunnelSession* session_find(uint16_t local_port);

// Counts a browser connection closed at accept because TUNNEL_CONNS_MAX were
// open, or a pause because no descriptor was left, for
// tunnel_take_turned_away. Any lock held.
void turned_away_note_full();
void turned_away_note_no_descriptor();

// Notes a connection the gateway closed before any data came back, for
// tunnel_take_refused. Any lock held; takes only the queue's own lock.
void refused_open_note(const TunnelConn* conn);
// Forgets every note (tunnel_init).
void refused_open_clear();

// Wipes the password and frees the session; caller has unlinked it.
void session_free(TunnelSession* session);

// No new link attempt before at + RETRY_DELAY_S + a fresh draw of
// 0..RETRY_JITTER_S seconds. Caller holds session_lock.
void session_retry_from(TunnelSession* session, int64_t at);

// The session's link is over: it is closed (its waiting frames dropped),
// code keeps the reason for tunnel_status, and the next attempt waits out
// the retry delay. Caller holds session_lock.
void session_link_failed(TunnelSession* session, int32_t code);

// Forgets the secure login of the session's link (its exchange, keys and
// sealing) and the wait for an offer; for a link that ends or a new one.
// The link's sealer goes with outbox_drop. Caller holds session_lock.
void session_secure_reset(TunnelSession* session);

// The supervisor's turn for a connected link without a login yet: the
// original login at once without extensions, else after SECURE_OFFER_WAIT_MS
// without an offer (or the link closed with TUNNEL_STATUS_PLAIN_REFUSED
// under TUNNEL_SECURITY_REQUIRE). Caller holds session_lock.
void session_login_turn(TunnelSession* session, int32_t link_state);

// Threads, started by tunnel_init in this order.
void tunnel_supervisor_thread(void* arg);
void tunnel_accept_thread(void* arg);
void tunnel_pump_thread(void* arg);
void tunnel_recv_thread(void* arg);
// Looks up the host names of proxy requests, one at a time, so that no name
// lookup runs on the pump or under conn_lock. Each lookup runs on a helper
// thread of its own, which this thread stops waiting for at tunnel_exit.
void tunnel_resolver_thread(void* arg);

// Results of conn_create.
enum {
    CONN_CREATE_OK = 0,
    CONN_CREATE_NO_MEMORY = -1,
    CONN_CREATE_NO_ID = -2,         // all 65535 ids are in use
    CONN_CREATE_FULL = -3,          // TUNNEL_CONNS_MAX connections are open
};

// Records an accepted browser socket as a connection of the session, with
// the next free id; with a fixed target, sends the open frame. Caller holds
// session_lock; takes conn_lock.
int conn_create(TunnelSession* session, int32_t sock);

// Marks the connection closing (null is ignored); its socket is closed when
// it is reaped. Caller holds conn_lock.
void conn_mark_closing(TunnelConn* conn);

// Frees every connection that has been closing for more than 100 ms, closing
// its socket. Takes conn_lock.
void conn_reap();

// The first connection of that link with that id, or null. Caller holds conn_lock.
TunnelConn* conn_find(int32_t link, uint16_t id);

// ---- the connection's buffer for its browser (tunnel/conn_buffer.cpp) -------
// Callers hold conn_lock. Nothing here waits for the socket.

enum {
    CONN_DELIVERED = 1,             // taken (written, or waiting in the buffer)
    CONN_NO_ROOM = 0,               // the buffer cannot take all n bytes now: nothing taken
    CONN_FAILED = -1,               // the browser's socket failed
};

// Takes n data bytes from the gateway for the browser and writes what the
// socket takes now; the pump writes the rest as it has room.
int conn_deliver(TunnelConn* conn, const uint8_t* data, int n);

// Writes what the browser takes now of the waiting bytes and grants them
// back to the gateway under flow control. False when the socket failed; the
// waiting bytes are dropped then.
bool conn_flush(TunnelConn* conn);

// Bytes the buffer can take now.
int conn_buffer_room(const ConnBuffer* buffer);

// Frees the buffer, dropping what waits in it, and gives the connection's
// window back to the budget.
void conn_buffer_free(TunnelConn* conn);

// Without flow control: closes every connection of the link (telling the
// gateway) whose browser has taken nothing for CONN_WRITE_STALL_MS while
// bytes wait for it, since the link waits for the buffers to drain.
void conn_close_stalled(int32_t link);

// Bytes wait and the browser has taken none for CONN_WRITE_STALL_MS.
bool conn_stalled(const TunnelConn* conn);

// Bytes for the connection were dropped: it takes no more (conn_deliver
// drops them), so its browser never gets later bytes after a gap. Caller
// holds conn_lock.
void conn_cut(TunnelConn* conn);

// End the pump's or the accept thread's socket wait at once: a connection
// was added or marked closing, a link went away, a session became ready or
// was closed. Any thread, any lock.
void pump_wake();
void accept_wake();
void lookup_wake();

// ---- proxy mode (tunnel/proxy.cpp); callers hold conn_lock ----------------
// A session without a fixed target: the browser names the target in its
// first bytes, as a SOCKS 4, 4a or 5 request or an HTTP proxy request. They
// are gathered until whole (at most MAX_READ bytes, PROXY_REQUEST_WAIT_US),
// the host is looked up on the resolver thread, and then the pump opens the
// connection at the gateway, answers the browser (SOCKS grant, "200 OK" to
// CONNECT) or forwards the rewritten head. A request that cannot be served
// gets its refusal (HTTP 400 or 502, SOCKS refusal code) and is closed.

// Gives a new proxy-mode connection its request record. 0, or -1 when out of memory.
int proxy_conn_start(TunnelConn* conn);
// Frees the request record (null is ignored).
void proxy_conn_free(TunnelConn* conn);
// Whether the pump should read the connection: not while its host is looked up.
bool proxy_wants_read(const TunnelConn* conn);
// Bytes the connection's request may still take.
int proxy_room(const TunnelConn* conn);
// Takes n more bytes of the request; buf (MAX_READ bytes) is scratch space.
void proxy_first_read(TunnelConn* conn, const uint8_t* bytes, int n, uint8_t* buf);
// The pump's turn for an unopened connection before any read: opens it once
// its lookup is done, refuses it when the lookup failed, closes it when its
// request took too long. True when it is not to be read this pass.
bool proxy_check(TunnelConn* conn);
// The short HTTP answer for a request that cannot be served.
enum { PROXY_BAD_REQUEST = 400, PROXY_BAD_GATEWAY = 502 };
void proxy_answer_error(int32_t sock, int status);
