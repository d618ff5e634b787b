// How the gateway's files call each other: links (gateway/links.cpp), the
// login (gateway/login.cpp), the frames from a link (gateway/link_frames.cpp)
// and the web servers' connections (gateway/targets.cpp). Private to
// gateway/; all on the gateway's one thread.
#pragma once

#include "gateway/gateway.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace gateway {

inline long ms_between(GwClock::time_point a, GwClock::time_point b) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// ---- links ------------------------------------------------------------------

// The peer's address and port on the link's path, "A.B.C.D:P", as its login
// source; "unknown" without one. The port counts: tools behind one relay or
// one router share the address but not the port, and must not pay for one
// another's wrong passwords.
std::string link_source(int32_t link);

// Closes the link's connections, drops its waiting frames and closes it;
// its id becomes 0 and serve_links forgets it. A link already closed is left.
void close_link(GwLink* l, const char* why);

// Link states, held logins and frames from every link; forgets closed
// links. True when any frame moved.
bool serve_links(Gateway* gw, GwClock::time_point now);

// ---- login ------------------------------------------------------------------

// A login frame's payload: answered now, or held until its source's wait
// (gateway/access.h) is over.
void on_login(Gateway* gw, GwLink* l, const uint8_t* payload);

// Answers a held login (either kind) once its source may be answered; the
// link may be closed afterwards (too many refusals, a refused secure login).
void answer_held_login(Gateway* gw, GwLink* l, GwClock::time_point now);

// ---- the secure login (gateway/secure_login.cpp) -----------------------------

// Queues the offer on a link just taken up (nothing with --no-extensions).
void secure_offer(Gateway* gw, GwLink* l);

// A TF_SECURE_HELLO's payload: answered now, or held like a login until its
// source's wait is over. Ignored without an offer outstanding.
void on_secure_hello(Gateway* gw, GwLink* l, const uint8_t* payload, int len);

// Checks a hello and answers it: accepted, the link is logged in and sealed
// from now on; refused, it counts as a refused login and the link is closed
// GW_REFUSED_CLOSE_MS later (its result first reaches the tool).
void check_hello(Gateway* gw, GwLink* l, const uint8_t* payload, int len, const std::string& source);

// A whole frame from a link that has taken a hello: opened in place, with
// *inner / *inner_len telling the frame inside. False, with the link
// closed, for a frame that is not TF_SEALED, fails its authentication
// check, or comes before the hello was answered.
bool open_sealed(GwLink* l, uint8_t* frame, int count, uint8_t** inner, int* inner_len);

// Wipes the link's exchange and keys; its sealer goes with outbox_drop.
void secure_forget(GwLink* l);

// ---- frames from a link -----------------------------------------------------

// Checks and unscrambles a whole frame in place and hands it to the handler
// of its type; a login frame is wiped afterwards. True when it is a data
// frame whose connection's backlog cannot take it yet: it waits in l->held
// (pointing into the frame), and the link is not read until retry_held
// places it.
bool handle_frame(Gateway* gw, GwLink* l, uint8_t* frame, int count);

// The held data frame's turn: into its connection's backlog once there is
// room, dropped when the connection is gone. True while it still waits.
bool retry_held(GwLink* l);

// ---- web servers' connections -----------------------------------------------

GwConn* find_conn(GwLink* l, uint16_t id);

// Closes the socket and forgets the connection, telling the tool nothing.
void drop_conn(GwLink* l, GwConn* conn);

// Ends a connection from this side: the tool is told, the socket closed.
void end_conn(GwLink* l, GwConn* conn, const char* why);

// Starts the non-blocking connect to host:port as connection id of the
// link (replacing one with that id); a connect that fails at once is
// answered with a close frame.
void target_open(GwLink* l, uint16_t id, const char* host, uint16_t port);

// Queues n bytes of a data frame for the web server and writes what it
// takes now; a failed socket ends the connection. False, with nothing
// taken, when the backlog has no room for them (GW_TARGET_BACKLOG).
bool target_write(GwLink* l, GwConn* c, const uint8_t* data, int n);

// One connection's poll events: connect completion, backlog, stall, and
// (want_read) what the web server sent, as data frames. buf holds
// FRAME_MAX_DATA bytes. True when bytes moved.
bool serve_conn(GwLink* l, GwConn* c, short revents, bool want_read, uint8_t* buf);

// Ends the connections whose web server has taken nothing for
// GW_TARGET_STALL_MS while bytes wait for it. On links with flow control
// only while a held frame waits for it: otherwise such a web server holds
// up nothing but its own connection.
void check_stalls(Gateway* gw);

}  // namespace gateway
