// tessel-gateway: the gateway of a private network. Keeps a session with the
// rendezvous service under its serial number, takes up the links that tools
// open to it, logs them in and connects their browsers to web servers here.
#include "core/base/net.h"
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "program/exit_status.h"
#include "program/program.h"
#include "tunnel/frames/outbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gateway {

namespace {

// State changes of the rendezvous side, as log lines: whether the server
// answers (and why not), and whether the session is up.
struct ServerWatch {
    int32_t reach = SERVER_REACH_WAITING;
    bool failing = false;
    int session = SERVER_STATE_DOWN;
    bool online = false;            // "online SERIAL" was printed
};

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
            w->failing = false;
            log_write(LOG_LEVEL_NOTICE, "%s again", text);
        }
    }
    int state = p2p_server_state();
    if (state == w->session) return;
    if (state == SERVER_STATE_ALIVE) {
        log_write(LOG_LEVEL_NOTICE, "rendezvous session up: online as %s", serial.c_str());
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
    w->session = state;
}

}  // namespace

}  // namespace gateway

using namespace gateway;

int main(int argc, char** argv) {
    GatewayOptions options;
    std::string error;
    int parsed = parse_gateway_options(argc, argv, &options, &error);
    if (parsed == GW_OPTIONS_HELP) {
        std::fputs(gateway_usage(), stdout);
        return EXIT_STOPPED;
    }
    if (parsed == GW_OPTIONS_VERSION) {
        print_version("tessel-gateway");
        return EXIT_STOPPED;
    }
    if (parsed != GW_OPTIONS_OK) {
        print_usage_error("tessel-gateway", error);
        return EXIT_USAGE;
    }
    log_setup("tessel-gateway", options.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_NOTICE);
    static Gateway gw;
    std::string warning;
    if (!load_password_file(options.password_file, &gw.password, &error, &warning)) {
        std::fprintf(stderr, "tessel-gateway: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (!warning.empty()) log_write(LOG_LEVEL_WARNING, "%s", warning.c_str());
    gw.allow = options.allow;
    // Before the core starts its threads, so that they inherit the blocked
    // stop signals.
    if (!stop_signals_install()) {
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    outbox_init();
    int r = p2p_init(options.server_host.c_str(), options.server_port, options.serial.c_str(), nullptr);
    if (r != P2P_INIT_OK) {
        log_write(LOG_LEVEL_ERROR, "the peer-to-peer core did not start (%d)", r);
        return EXIT_FAILED;
    }
    ServerWatch watch;
    while (!stop_requested()) {
        watch_server(&watch, options.serial);
        gateway_take_links(&gw);
        gateway_pass(&gw);
    }
    log_write(LOG_LEVEL_NOTICE, "stopping");
    gateway_close_all(&gw);
    outbox_free_all();
    p2p_exit();
    explicit_bzero(&gw.password, sizeof gw.password);
    return EXIT_STOPPED;
}
