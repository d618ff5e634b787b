// The web tunnel service: what the front ends may call.
//
// The service turns a local TCP port on 127.0.0.1 into a door to a web server
// behind a remote gateway. Start it once (tunnel_init), open one session per
// mapping (tunnel_open), poll it (tunnel_status), close it (tunnel_close) and
// stop the service last (tunnel_exit). Sessions are named by their local port.
// All five calls are meant for one caller thread (the front end's); each says
// the lock it takes. No thread of the service waits for a browser while it
// holds a lock: a browser that reads slowly fills its connection's buffer.
#pragma once

#include "core/p2p.h"

#include <cstdint>

enum {
    TUNNEL_PASSWORD_MAX = 31,       // bytes of the password a login carries; tunnel_open cuts longer ones
};

// Results of tunnel_init.
enum {
    TUNNEL_INIT_OK = 0,
    TUNNEL_INIT_RUNNING = -1,       // already started; nothing changed
};

// Results of tunnel_open other than the local port (1..65535).
enum {
    TUNNEL_OPEN_PORT_TAKEN = 0,     // a session already has this local port
    TUNNEL_OPEN_NO_MEMORY = -1,
    TUNNEL_OPEN_NO_LISTENER = -2,   // the fixed port is in use, or 1024 random ports were
};

// What tunnel_status returns. Positive: logged in. 0: connecting (no link yet,
// link being built, or login sent and not answered). Negative: the failure
// shown to the user; link failures are the core's LINK_* states (-1 is
// LINK_PEER_OFFLINE, "the gateway is not online").
enum {
    TUNNEL_STATUS_READY = 1,
    TUNNEL_STATUS_CONNECTING = 0,
    TUNNEL_STATUS_LINK_LOST = -5,       // the core no longer knew the session's link
    TUNNEL_STATUS_LOGIN_FAILED = -9,    // the gateway answered the login with a negative result
    TUNNEL_STATUS_LOGIN_REFUSED = -10,  // the gateway refused the password
    TUNNEL_STATUS_BAD_FRAME = -11,      // the gateway sent a frame longer than its message or than 20480 bytes
    TUNNEL_STATUS_SECURE_REFUSED = -12, // the secure login failed: the password was refused, or the
                                        // gateway is not the real one; retried on the normal schedule
    TUNNEL_STATUS_PLAIN_REFUSED = -13,  // the gateway made no offer of the secure login and the
                                        // session requires it: the password was not sent
    TUNNEL_STATUS_FORGED_FRAME = -14,   // a frame from the gateway failed its authentication check
    TUNNEL_STATUS_NO_SESSION = -999,
};

// Between our own tool and gateway the login can be the secure exchange
// (tunnel/secure/secure.h): the gateway offers it in a TF_NOTICE as the link
// comes up, the session answers it instead of sending the password, and
// every later frame is sealed both ways. A gateway that makes no offer
// within SECURE_OFFER_WAIT_MS (1 s) of the link turning connected gets
// the original login, unless the session's policy requires the exchange
// (then it waits up to SECURE_REQUIRED_WAIT_MS, 10 s, and gives up).

// Before tunnel_init: false = the original wire only (offers ignored, the
// original login at once). Default true. Takes no lock.
void tunnel_set_extensions(bool on);

// Before tunnel_init: whether the secure login asks for the fast capability
// when the gateway offers it: the link's fast stream (p2p_stream_extend)
// and per-connection flow control (tunnel/frames/credit.h), so that a slow
// browser or web server holds up only its own connection. false keeps the
// secure login on the original stream. Default true. Takes no lock.
void tunnel_set_fast(bool on);

// 1 when the session's current login agreed on the fast capability, 0 when
// not, -1 when not logged in or an unknown port. Takes session_lock.
int tunnel_fast_agreed(uint16_t local_port);

enum { TUNNEL_SECURITY_ALLOW_PLAIN = 0, TUNNEL_SECURITY_REQUIRE = 1 };

// The session's policy: TUNNEL_SECURITY_REQUIRE refuses the original login
// (the serial is pinned to the secure login, or the user asked for it).
// An unknown port is ignored. Takes session_lock.
void tunnel_set_security(uint16_t local_port, int policy);

// 1 when the session's current login was the secure exchange, 0 when the
// original login, -1 when not logged in or an unknown port. Takes session_lock.
int tunnel_secure_login(uint16_t local_port);

// Starts the core (p2p_init with the rendezvous server's host and UDP port,
// anonymous) and the four tunnel threads. A core that does not start is not
// an error: its sessions simply never get a link. Takes no lock.
int tunnel_init(const char* server_host, uint16_t server_port);

// Opens a session: a listener on 127.0.0.1 at local_port (0 = a random free
// port from 2000 to 65534) whose connections are carried to target_host:
// target_port behind the gateway with this serial. serial is cut to 35
// characters, password to 31, target_host to 19. scramble_data goes to the
// gateway in the login; its low 16 bits nonzero scramble data frames. A
// target_port of 0 selects proxy mode: each browser connection names its
// own target as an HTTP or SOCKS proxy request.
// Returns the local port or a TUNNEL_OPEN_* code. Takes session_lock.
int tunnel_open(const char* serial, const char* password, uint32_t scramble_data, const char* target_host,
                uint16_t target_port, uint16_t local_port);

// Removes the session of that local port (an unknown port is ignored): closes
// its listener and its link. Its browser connections are closed by the pump
// once it finds their link gone. Takes session_lock.
void tunnel_close(uint16_t local_port);

// The session's state (see TUNNEL_STATUS_*); info, when given and the link is
// up, is cleared and filled by p2p_get_info. Takes session_lock.
int tunnel_status(uint16_t local_port, LinkInfo* info);

// Stops the threads, closes every connection, session and link, and stops
// the core. Takes conn_lock, then session_lock.
void tunnel_exit();

// Whether the rendezvous server answers, and why not (see p2p_server_reach).
// Takes no tunnel lock.
void tunnel_server_reach(ServerReach* out);

// Seconds until the session's next link attempt: 0 when it is not waiting for
// one (connecting, ready, or the attempt is due), TUNNEL_STATUS_NO_SESSION for
// an unknown port. After a refused password this is about a day. The attempt
// also waits for the rendezvous server. Takes session_lock.
int tunnel_retry_in(uint16_t local_port);

// ---- connections the gateway refused ----------------------------------------
// A browser connection that the gateway closes before any data came back
// from it: the gateway could not reach the target, or does not allow it. The
// service keeps up to TUNNEL_REFUSED_KEPT of them until the front end takes
// them; those that come while the queue is full are only counted.

enum {
    TUNNEL_REFUSED_KEPT = 16,       // records kept until taken; more are only counted
    TUNNEL_REFUSED_HOST_SIZE = 20,
};

struct TunnelRefusedOpen {
    char host[TUNNEL_REFUSED_HOST_SIZE];    // the target as sent to the gateway
    uint16_t port;
};

// Moves up to max records into out, oldest first; returns how many. *missed
// (may be null) gets the number that did not fit the queue since the last
// call. Any thread; takes a small lock of its own.
int tunnel_take_refused(TunnelRefusedOpen* out, int max, uint32_t* missed);

// ---- browser connections turned away ----------------------------------------
// The service serves at most TUNNEL_CONNS_MAX browser connections at a time;
// one more is closed as soon as it is accepted (the browser sees the close at
// once). When the process has no descriptor left, accepting rests a moment
// and the browsers wait in the listen queue.

enum {
    TUNNEL_CONNS_MAX = 1023,
};

struct TunnelTurnedAway {
    uint32_t over_limit;            // connections closed at accept
    uint32_t no_descriptor_pauses;  // rests for want of a descriptor
};

// The counts since the last call. Any thread; takes the same small lock as
// tunnel_take_refused.
void tunnel_take_turned_away(TunnelTurnedAway* out);
