// The peer-to-peer core: what the layers above may call.
//
// The core keeps one UDP session with a family of rendezvous servers and
// builds links to peers through them. It is process-wide: p2p_init once at
// start, p2p_exit once at the end. Besides the calls below, upper layers use
// the ground floor's time, thread, lock and socket helpers (core/base/).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- start and stop --------------------------------------------------------

// Callbacks an upper layer may register with p2p_init. on_direct_message is
// called on the link receive thread, with link_list_lock held, for every
// direct message a peer sends.
struct CoreCallbacks {
    void (*on_direct_message)(int32_t link_id, const uint8_t* data, uint16_t len);
};

enum {
    P2P_INIT_OK = 0,
    P2P_INIT_BAD_ARGS = -1,     // host missing or port 0
    P2P_INIT_NO_PORT = -2,      // no UDP port could be bound in 1024 tries
};

// Starts the core: binds the main UDP socket on a random port from 2000 to
// 64999 and starts the five core threads. own_id null or empty makes the node
// anonymous (it makes its own id and never logs in). callbacks may be null.
// Must not be called again while the core runs.
int p2p_init(const char* server_host, uint16_t server_port, const char* own_id,
             const CoreCallbacks* callbacks);

// ---- keeping NAT mappings open ---------------------------------------------
// Many home and mobile routers forget an idle UDP mapping after 10 s or
// less, well within the server's keep-alive interval and the links' 6 s
// heartbeat rhythm. Whatever the server or a peer then sends to the
// forgotten mapping is dropped by the router: the node cannot be reached
// for links, and a relayed link loses its way when the router hands out a
// new port. With a NAT keep-alive of S seconds the core makes sure that
// something leaves at least every S seconds:
//   - toward the primary server, an opener (no answer) whenever no login or
//     keep-alive went to it for S seconds, once the session is logged in or
//     anonymous;
//   - along every connected link, a heartbeat S seconds after the last
//     answer (never later than the usual 6 s);
//   - on a relayed link whose heartbeats go unanswered, a probe to the relay
//     endpoint with each heartbeat from the third on, from which the relay
//     learns where this side's datagrams come from now.
// All of these are datagrams every server and peer already takes; only
// their timing is this node's. 0 (the default) sends none of them.
enum {
    NAT_KEEPALIVE_OFF = 0,
    NAT_KEEPALIVE_MAX_S = 60,
};

// Sets the NAT keep-alive in seconds, clamped to 0..NAT_KEEPALIVE_MAX_S.
// Any thread, any time, also before p2p_init (which keeps it).
void p2p_set_nat_keepalive(int32_t seconds);
int32_t p2p_nat_keepalive();

// ---- proving the node's key when it logs in ----------------------------------
// Our rendezvous service binds a serial to the first key that proved it.
// When a login answer carries a challenge (core/wire/login_proof.h), the
// core has the signer sign the message built from it and logs in once more
// with the public key and the signature. Without a signer (the default) the
// core never sends a proof and logins are as they always were. The signer
// runs on the server receive thread; it fills key and signature and returns
// true, or false to send no proof. Set it before p2p_init; context is handed
// back to it as it is.
using LoginProofSigner = bool (*)(void* context, const uint8_t* message, size_t len, uint8_t key[32],
                                  uint8_t signature[64]);
void p2p_set_login_proof(LoginProofSigner signer, void* context);

// Stops the core: clears the running flag, ends every wait, closes the main
// socket, joins the five threads and frees links and servers. Returns
// promptly, also while the service loop pauses before a session reset.
void p2p_exit();

enum {
    SERVER_STATE_NO_SOCKET = -1,
    SERVER_STATE_REFUSED = -2,
    SERVER_STATE_DOWN = 0,
    SERVER_STATE_ALIVE = 1,
};

// Whether the rendezvous-server session is alive: -1 no main socket, -2 login
// refused, 0 not logged in or no keep-alive answer lately, 1 alive. Any thread.
int p2p_server_state();

// Whether the rendezvous server answers, and if not, why. The core learns it
// from its own rounds to the servers: the host name failing to resolve, an
// ICMP error coming back for a datagram it sent, or rounds going unanswered.
enum {
    SERVER_REACH_WAITING = 0,       // nothing to tell yet: the first round is young
    SERVER_REACH_ANSWERS = 1,       // a server answered since the last unanswered round
    SERVER_REACH_NO_NAME = -1,      // the host name does not resolve
    SERVER_REACH_REFUSED = -2,      // an ICMP error came back (port or host unreachable ...)
    SERVER_REACH_SILENT = -3,       // no answer: 4 s after the first round, 9 s once it had answered
};

enum {
    SERVER_CAUSE_SIZE = 160,        // bytes of ServerReach::cause, with the zero byte
};

struct ServerReach {
    int32_t state;                  // SERVER_REACH_*
    int32_t silent_s;               // seconds since the oldest unanswered round; 0 = none
    char cause[SERVER_CAUSE_SIZE];  // for negative states: the system's text ("Name or service not
                                    // known", "Connection refused (ICMP port unreachable)") or
                                    // "no answer for N s"; empty otherwise
};

// Fills *out from the core's record at now_seconds. Any thread; takes a small
// lock of its own, held by nothing else while it waits.
void p2p_server_reach(ServerReach* out);

// One line for users naming the configured server and the state, e.g.
// "rendezvous server example.org:8888 does not answer: Connection refused
// (ICMP port unreachable)". Any thread while the core runs.
void p2p_server_reach_text(const ServerReach* reach, char* buf, size_t size);

// ---- what the server session learned (for diagnosis) -----------------------

// One rendezvous server as the session knows it.
struct ServerFinding {
    char address[16];               // the server's IPv4 text from the server list
    uint32_t rtt_us;                // round trip of its first probe answer; 0 = no answer yet
    char public_text[98];           // this host's public address as that server saw it
    uint16_t public_port;           // 0 = not known
    int32_t primary;                // 1 for the primary server
};

// What the session has learned so far.
struct SessionFindings {
    int32_t nat_type;               // as LinkInfo::nat_type: 0 not known yet, 1..5 a type, < 0 the
                                    // test could not run (p2p_nat_type_text names it)
    uint16_t main_port;             // the local port of the session's socket
    int32_t server_count;           // entries in the server list (servers[] holds the first ones)
    uint32_t foreign_dropped;       // datagrams dropped since p2p_init because no server of the
                                    // session sent them (main socket and NAT test sockets)
};

// Fills *out and copies up to max servers, in the list's order; returns how
// many were copied. Any thread while the core runs; takes server_list_lock.
int p2p_session_findings(SessionFindings* out, ServerFinding* servers, int max);

// Whether the NAT keeps a socket's own port as its public port: a fresh
// socket (a random port from 2000 to 64999) probes the primary server, again
// every 250 ms, and waits at most timeout_ms for an answer. 1 with the
// socket's port and the public address the server saw; 0 when no answer came
// (or no primary is known yet). Blocks the caller; any thread while the core runs.
int p2p_fresh_socket_check(int timeout_ms, uint16_t* local_port, char* public_text, size_t public_size,
                           uint16_t* public_port);

// ---- links -----------------------------------------------------------------
// A link is a UDP path to one peer with a reliable ordered stream in each
// direction. Callers name it by its id (> 0). Every call below takes
// link_list_lock for its whole duration (callers may hold their own locks
// first; the order is caller's locks, link_list_lock, stream locks) and none
// of them waits, but for the ones that only write, read or ask for room
// (p2p_send_space, p2p_send, p2p_send_typed, p2p_recv, p2p_recv_typed,
// p2p_recv_message) and p2p_take_introduced: those take a lighter lock just
// for the lookup, so they never wait for the link threads' sends, and
// p2p_close waits for the ones already inside the link to leave it.

enum {
    LINK_CONNECTING = 0,
    LINK_CONNECTED = 1,
    LINK_PEER_OFFLINE = -1,     // the server says the peer is not online
    LINK_REFUSED = -2,          // the server refused the link
    LINK_TIMED_OUT = -3,        // 20 heartbeats went unanswered
    LINK_CLOSED_BY_PEER = -4,
    LINK_NO_ANSWER = -6,        // five link requests, a second apart, went unanswered
    LINK_UNREACHABLE = -7,      // 30 probe cycles found no path
    LINK_NO_PEER_INFO = -8,     // the peer's own request never came
    LINK_PEER_FAILED = -9,      // the peer reported its side failed
};

// Kinds of path (the "Type" users see).
enum {
    CONN_LOCAL = 1,             // the peer's own address
    CONN_PUBLIC = 2,            // the peer's public address
    CONN_RELAY = 3,             // a relay endpoint, first list
    CONN_RELAY2 = 4,            // a relay endpoint, second list
};

// Short English names for users: a CONN_* path kind ("public address") and
// a NAT type as LinkInfo reports it ("port-restricted cone", "unknown").
// Static texts; any thread.
const char* p2p_conn_type_text(int32_t conn_type);
const char* p2p_nat_type_text(int32_t nat_type);

// Results of p2p_connect.
enum {
    CONNECT_SERVER_DOWN = 0,
    CONNECT_NULL_ID = -1,
    CONNECT_NO_MEMORY = -2,
    CONNECT_NO_SOCKET = -3,
    CONNECT_NO_SEND_STREAM = -4,
    CONNECT_NO_RECV_STREAM = -5,
};

// Results shared by the link operations.
enum {
    LINK_ERR_UNKNOWN = -1,      // no link with this id
    LINK_ERR_FAILED = -2,       // the link has failed (reads: and nothing is left)
    LINK_ERR_STREAM = -3,       // the stream reported an error
};

// What p2p_get_info reports. Every field after state is written only for a
// connected link; callers clear the record first. Rates in KB/s (1024 bytes).
struct LinkInfo {
    int32_t state;
    int32_t conn_type;
    int32_t nat_type;
    int32_t peer_nat_type;
    char peer_text[100];
    int32_t peer_port;
    float send_avg_rate;
    float send_rate;
    uint32_t send_transmissions;
    uint32_t send_retransmissions;
    float send_retrans_percent;
    float recv_avg_rate;
    float recv_rate;
    uint32_t peer_transmissions;
    uint32_t peer_retransmissions;
    float recv_retrans_percent;
};

// Opens a link to the peer known to the servers by peer_id: the new link id
// (> 0), or a CONNECT_* code. The link starts connecting at once.
int32_t p2p_connect(const char* peer_id);

// Removes the link: tells the peer when it had a path, closes its socket and
// frees its streams. An unknown id is ignored.
void p2p_close(int32_t id);

// LINK_ERR_UNKNOWN, or 0 (info may be null: nothing is written).
int p2p_get_info(int32_t id, LinkInfo* info);

// The other side's id for the link, as the introduction told it: 0 until it
// is known, and for an unknown link.
int32_t p2p_peer_link_id(int32_t id);

// Bytes one write can take now: free send buffers x segment size, 0 until the
// path size is known; in the fast stream no more than keeps a few
// milliseconds of its pace waiting (send_stream_room). LINK_ERR_UNKNOWN or
// LINK_ERR_FAILED.
int p2p_send_space(int32_t id);

// Switches the link's stream to the fast mode that only our own peers speak:
// a receive pool far beyond the original 40 buffers, and a sender with a
// large window, a congestion controller and pacing. Call it once both ends
// have agreed on the fast stream (the tunnel's capability exchange); each
// end switches its own halves, and the original wire's datagram layouts stay
// the same. 1 when switched (or already fast), 0 when the link is unknown or
// the memory could not be had (the link keeps working as before). Any
// thread; takes link_list_lock.
int p2p_stream_extend(int32_t id);

// Writes one message (or its first part, when the buffers run out): the
// bytes taken, 0..len, or a LINK_ERR_* code. Allowed while still connecting.
int p2p_send(int32_t id, const void* data, int32_t len);
int p2p_send_typed(int32_t id, uint8_t channel, const void* data, int32_t len);

// Reads what has arrived in order, at most size bytes and never past the end
// of one message: the bytes copied (0 when nothing is ready), or a LINK_ERR_*
// code; a failed link gives its remaining bytes first, then LINK_ERR_FAILED.
int p2p_recv(int32_t id, void* buf, int32_t size);
int p2p_recv_typed(int32_t id, uint8_t* channel, void* buf, int32_t size);

// As p2p_recv, and says where the bytes stand in their message: *message_end
// is 1 when they end it (the sender's write ended there), 0 when more of it
// follows. A message may end in a segment of no bytes: then 0 bytes with
// *message_end 1 (not LINK_ERR_FAILED, even on a failed link).
int p2p_recv_message(int32_t id, void* buf, int32_t size, int32_t* message_end);

// The id of the oldest link that another node opened to this one (through the
// server's introduction) and that no caller has taken yet; 0 when there is
// none. Each such link is returned once. For nodes that answer links, such as
// a gateway.
int32_t p2p_take_introduced();

// A count that moves on whenever a link receives anything (data,
// acknowledgements that make room to send, link control). Readers take it
// before a pass over their links and wait with it after a pass that found
// nothing, so no arrival between the two is missed.
uint64_t p2p_link_events();

// Waits until p2p_link_events() differs from seen, at most timeout_ms: 1 when
// it moved, 0 on time-out. Hold no lock of the link layer while waiting.
int p2p_wait_link_events(uint64_t seen, int timeout_ms);

// The same events as a descriptor for poll(): readable after link events;
// the one reader that polls it empties it with read(). Made on first call,
// kept for the life of the process.
int p2p_link_event_fd();
