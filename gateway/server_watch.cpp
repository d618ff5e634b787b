// The rendezvous side as the gateway's log sees it: whether the server
// answers, and whether the session is up.
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "program/program.h"

#include <cstdio>

namespace gateway {

// Compares the server's reach and the session state with the values last seen in ServerWatch and
// reports only changes, so repeated calls stay quiet while nothing moves. Reach is handled first;
// an unchanged session then returns early, so gateway_notify_state runs only when the session
// state changes.
void watch_server(ServerWatch* w, const std::string& serial) {
    ServerReach reach;
    p2p_server_reach(&reach);
    if (reach.state != w->reach) {
        w->reach = reach.state;
        char text[SERVER_CAUSE_SIZE + 200];
        p2p_server_reach_text(&reach, text, sizeof text);
        if (reach.state < 0) {
            w->failing = true;
            log_write(LOG_LEVEL_WARNING, "%s; still trying", text);
        } else if (reach.state == SERVER_REACH_ANSWERS && w->failing) {
            // The flag outlasts any states in between, so "again" is logged only after a warning.
            w->failing = false;
            log_write(LOG_LEVEL_NOTICE, "%s again", text);
        }
    }
    int state = p2p_server_state();
    if (state == w->session) return;
    if (state == SERVER_STATE_ALIVE) {
        log_write(LOG_LEVEL_NOTICE, "rendezvous session up: online as %s", serial.c_str());
        // The line on stdout is printed once per ServerWatch, however often the session returns;
        // the flush gets it out at once when stdout is a pipe.
        if (!w->online) {
            w->online = true;
            std::printf("online %s\n", serial.c_str());
            std::fflush(stdout);
        }
    } else if (state == SERVER_STATE_REFUSED) {
        log_write(LOG_LEVEL_WARNING, "the rendezvous service refused the login of serial %s; trying again later",
                  serial.c_str());
    } else if (w->session == SERVER_STATE_ALIVE) {
        log_write(LOG_LEVEL_WARNING, "rendezvous session lost; tools cannot reach this gateway until it is back");
    }
    gateway_notify_state(state == SERVER_STATE_ALIVE, serial.c_str());
    // Stored last, because the test for a lost session above needs the previous state.
    w->session = state;
}

}  // namespace gateway
