// Status texts and their pace.
#include "cli/status.h"

#include "cli/options.h"
#include "program/exit_status.h"
#include "tunnel/tunnel.h"

#include <cstdio>

namespace cli {

// Maps the result code of a session to what its user sees: a status text, an English reason and an
// exit status, each chosen by its own branches over the same codes. Two limiters decide whether a
// line may be printed now. Their memory lives in structs the caller owns and the time comes in as
// an argument, so no code here reads a clock or takes a lock.
std::string status_text(int r, int port, const LinkInfo& info) {
    char text[160];
    if (r > 0) {
        std::snprintf(text, sizeof text, "Port:%d Type:%d Send:%.2fKB/s Recv:%.2fKB/s", port, info.conn_type,
                      double(info.send_rate), double(info.recv_rate));
    } else if (r == TUNNEL_STATUS_CONNECTING) {
        return TEXT_CONNECTING;
    } else if (r == LINK_PEER_OFFLINE) {
        return TEXT_OFFLINE;
    } else if (r == TUNNEL_STATUS_LOGIN_REFUSED || r == TUNNEL_STATUS_SECURE_REFUSED) {
        return TEXT_BAD_PASSWORD;
    } else {
        std::snprintf(text, sizeof text, "连接失败 Ret:%d", r);
    }
    return text;
}

const char* failure_reason(int r) {
    switch (r) {
    case LINK_PEER_OFFLINE: return "the gateway is not online: the rendezvous service does not know its serial";
    case TUNNEL_STATUS_LOGIN_REFUSED: return "the gateway refused the password";
    case LINK_REFUSED: return "the rendezvous server refused the link";
    case LINK_TIMED_OUT: return "the gateway stopped answering: 20 heartbeats went unanswered";
    case LINK_CLOSED_BY_PEER: return "the gateway closed the link";
    case TUNNEL_STATUS_LINK_LOST: return "the link to the gateway was lost";
    case TUNNEL_STATUS_BAD_FRAME:
        return "the gateway sent a frame longer than its message or than 20480 bytes; the link was closed";
    case TUNNEL_STATUS_SECURE_REFUSED:
        return "the secure login failed: the password was refused, or the gateway is not the real one";
    case TUNNEL_STATUS_PLAIN_REFUSED:
        return "the gateway no longer offers a secure login: refusing to send the password";
    case TUNNEL_STATUS_FORGED_FRAME:
        return "a frame from the gateway failed its authentication check; the link was closed";
    case LINK_NO_ANSWER: return "the rendezvous server did not answer the link request";
    case LINK_UNREACHABLE: return "no path to the gateway was found, not even through a relay";
    case LINK_NO_PEER_INFO: return "the gateway never answered the link request";
    case LINK_PEER_FAILED: return "the gateway reported a failure on its side";
    default: return "an unknown failure";
    }
}

// A failure is below 0 and so misses the rates branch of status_text; port 0 and the empty
// LinkInfo never show.
std::string failure_line(int r) {
    return status_text(r, 0, LinkInfo{}) + " (" + failure_reason(r) + ")";
}

// was_ready matters only for codes without a case: LINK_NO_ANSWER gives EXIT_FAILED before the
// first connection and EXIT_LINK_LOST after one.
int failure_exit_status(int r, bool was_ready) {
    switch (r) {
    case LINK_PEER_OFFLINE: return EXIT_GATEWAY_OFFLINE;
    case TUNNEL_STATUS_LOGIN_REFUSED:
    case TUNNEL_STATUS_SECURE_REFUSED: return EXIT_PASSWORD_REFUSED;
    case TUNNEL_STATUS_PLAIN_REFUSED: return EXIT_NOT_SECURE;
    case TUNNEL_STATUS_FORGED_FRAME:
    case LINK_TIMED_OUT:
    case LINK_CLOSED_BY_PEER:
    case TUNNEL_STATUS_LINK_LOST:
    case TUNNEL_STATUS_BAD_FRAME: return EXIT_LINK_LOST;
    default: return was_ready ? EXIT_LINK_LOST : EXIT_FAILED;
    }
}

bool line_budget_take(LineBudget* b, std::chrono::steady_clock::time_point now) {
    // The window starts at the call that finds the old one expired. With calls at 5.0, 5.1, 5.2
    // and 5.9 s the fourth is refused; one at 6.0 s opens a new window. held is not touched, so
    // counting refused lines is up to the caller.
    if (now - b->window_start >= std::chrono::seconds(1)) {
        b->window_start = now;
        b->used = 0;
    }
    if (b->used >= NOTE_LINES_PER_S) return false;
    ++b->used;
    return true;
}

bool status_should_print(StatusPrinter* p, const std::string& text, bool rates,
                         std::chrono::steady_clock::time_point now) {
    if (text == p->last) return false;
    // A rates line held back here leaves *p unchanged, so the wait runs from the last printed line
    // and is not extended by refused ones. Any other text printed in between lets the next rates
    // line out at once.
    if (rates && p->last_was_rates && now - p->last_time < std::chrono::milliseconds(RATES_REPRINT_MS)) return false;
    p->last = text;
    p->last_was_rates = rates;
    p->last_time = now;
    return true;
}

}  // namespace cli
