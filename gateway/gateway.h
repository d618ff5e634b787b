// The gateway's side of the tunnel: the links tools opened to it, the frames
// on them, and the TCP connections to the web servers behind it; and the
// loop that serves them all.
//
// Threads and locks: the gateway runs on one thread. Every call here and
// every record below belongs to it and takes no lock of its own; the frame
// senders take the outbox lock (tunnel/frames/outbox.h) and the p2p_* calls
// the core's locks inside.
#pragma once

#include "gateway/access.h"
#include "tunnel/frames/credit.h"
#include "tunnel/frames/frames.h"
#include "tunnel/secure/secure.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gateway {

enum {
    GW_FRAMES_PER_PASS = 32,        // frames read from one link before the others get a turn
    GW_STATE_CHECK_MS = 50,         // how often a link's state is read
    GW_TARGET_BACKLOG = UNCREDITED_BUFFER, // bytes for a web server not yet written (CREDIT_WINDOW with flow
                                           // control); a frame that does not fit waits
    // Without flow control (a tool of the original protocol), the bytes that
    // may wait in all the link's backlogs together; beyond that a data frame
    // waits as for a full backlog.
    GW_LINK_BACKLOG = CREDIT_LINK_BUDGET,
    GW_TARGET_STALL_MS = 3000,      // a web server that takes nothing this long while bytes wait is dropped
    GW_STREAM_MARGIN = 1500,        // bytes; a read from a web server takes at most send space - 1500
    GW_BUSY_WAIT_US = 5000,         // longest wait while frames or browsers wait for room
    GW_QUIET_WAIT_US = 250000,      // longest wait otherwise; link events end it at once
    GW_REFUSED_CLOSE_MS = 2000,     // a refused secure login's link stays this long, so its result arrives
};

using GwClock = std::chrono::steady_clock;

struct GwConn {
    uint16_t id = 0;
    int sock = -1;
    bool connecting = true;         // the non-blocking connect has not finished
    bool closing = false;           // the tool closed it: close once the backlog is written
    std::string host;
    uint16_t port = 0;
    std::vector<uint8_t> backlog;   // bytes for the web server not yet written
    size_t backlog_done = 0;
    GwClock::time_point stalled_since{};
    ConnCredit credit = {};         // flow control, on links that agreed on it
};

// A data frame waiting for room in its connection's backlog: the link is
// not read meanwhile, and its bytes stay in the link's FrameReader. data is
// null while nothing waits.
struct GwHeld {
    const uint8_t* data = nullptr;
    int n = 0;
    uint16_t id = 0;
};

struct GwLink {
    int32_t id = 0;
    FrameReader reader = {};        // frames from the link
    bool logged_in = false;
    bool up_told = false;           // "link up" was logged
    int scramble = 0;               // data frames scrambled, as the login asked
    int failures = 0;               // refused logins on this link
    bool login_held = false;        // an attempt waits for its source's turn
    uint8_t held_login[LOGIN_PAYLOAD];
    bool hello_held = false;        // a secure hello waits for its source's turn
    uint8_t held_hello[SECURE_HELLO_PAYLOAD];
    // The secure login: the offer made as the link was taken up, the hello
    // taken (from then on the tool sends only sealed frames), and after an
    // accepting result every frame sealed both ways.
    bool offered = false;
    bool hello_taken = false;
    bool secure = false;            // logged in through the secure exchange: frames sealed
    bool fast = false;              // agreed: the fast stream and per-connection flow control
    GwHeld held;                    // a data frame waiting for its connection's room
    size_t waiting = 0;             // bytes in all the connections' backlogs
    CreditBudget budget = {};       // the connections' windows beyond their start
    bool refused_closing = false;   // the secure login was refused: closed at close_at
    GwClock::time_point close_at{};
    SecureExchange exchange = {};
    SecureKeys keys = {};           // sending half used by the outbox as the link's sealer
    GwClock::time_point state_checked{};
    std::vector<std::unique_ptr<GwConn>> conns;
};

struct Gateway {
    GatewayPassword password;
    std::string serial;
    bool extensions = true;         // false: the original wire only (--no-extensions)
    bool secure_only = false;       // the original login is refused (--secure-only)
    bool fast = true;               // the offer carries the fast capability (not with --no-fast)
    std::vector<CidrRule> allow;
    LoginGuard guard;
    std::vector<std::unique_ptr<GwLink>> links;
};

// A state change, always logged (notice level): links up and closed,
// refused logins and opens.
void gw_event(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Detail of one connection or frame (info level: shown with --verbose).
void gw_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the local addresses offered to peers (info level), or a warning when
// this host's interfaces cannot be read.
void gateway_log_local_addresses();

// Tells the service manager the rendezvous session's state: ready at its
// first time up, a status line at every change after that.
void gateway_notify_state(bool session_up, const char* serial);

// Takes up the links other nodes have opened to this one.
void gateway_take_links(Gateway* gw);

// One pass: link states, frames from every link, the web servers' sockets.
// Waits at most the idle wait when nothing moved.
void gateway_pass(Gateway* gw);

// Closes every connection and link; for stop.
void gateway_close_all(Gateway* gw);

// ---- the rendezvous side (gateway/server_watch.cpp) -------------------------

struct ServerWatch {
    int32_t reach = 0;              // the last SERVER_REACH_* seen (core/p2p.h)
    bool failing = false;           // a failure was logged, and no answer since
    int session = 0;                // the last p2p_server_state seen
    bool online = false;            // "online SERIAL" was printed
};

// Logs each change: the rendezvous server not resolving or not answering
// (with the cause) and answering again, the session up, refused and lost.
// Prints "online SERIAL" on standard output the first time the session is up.
void watch_server(ServerWatch* w, const std::string& serial);

}  // namespace gateway
