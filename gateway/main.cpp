// tessel-gateway: the gateway of a private network. Keeps a session with the
// rendezvous service under its serial number, takes up the links that tools
// open to it, logs them in and connects their browsers to web servers here.
#include "core/base/net.h"
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "program/program.h"
#include "tunnel/frames/outbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gateway {

namespace {

// Exit statuses.
enum {
    EXIT_STOPPED = 0,               // stopped by SIGINT or SIGTERM, or --help, --version
    EXIT_FAILED = 1,                // the peer-to-peer core or the stop signals could not be set up
    EXIT_BAD_INPUT = 2,             // usage errors and an unreadable password file
};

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
        return EXIT_BAD_INPUT;
    }
    static Gateway gw;
    if (!load_password_file(options.password_file, &gw.password, &error)) {
        std::fprintf(stderr, "tessel-gateway: %s\n", error.c_str());
        return EXIT_BAD_INPUT;
    }
    gw.allow = options.allow;
    log_setup("tessel-gateway", options.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_NOTICE);
    // Before the core starts its threads, so that they inherit the blocked
    // stop signals.
    if (!stop_signals_install()) {
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    gateway_log_local_addresses();
    outbox_init();
    int r = p2p_init(options.server_host.c_str(), options.server_port, options.serial.c_str(), nullptr);
    if (r != P2P_INIT_OK) {
        log_write(LOG_LEVEL_ERROR, "the peer-to-peer core did not start (%d)", r);
        return EXIT_FAILED;
    }
    bool online = false;
    int last_state = SERVER_STATE_DOWN;
    while (!stop_requested()) {
        int state = p2p_server_state();
        if (state != last_state) {
            if (state == SERVER_STATE_ALIVE && !online) {
                online = true;
                std::printf("online %s\n", options.serial.c_str());
                std::fflush(stdout);
            }
            gateway_notify_state(state == SERVER_STATE_ALIVE, options.serial.c_str());
            gw_log("rendezvous session %s (%d)", state == SERVER_STATE_ALIVE ? "up" : "down", state);
            last_state = state;
        }
        gateway_take_links(&gw);
        gateway_pass(&gw);
    }
    gw_log("stopping");
    notify_stopping();
    gateway_close_all(&gw);
    outbox_free_all();
    p2p_exit();
    explicit_bzero(&gw.password, sizeof gw.password);
    return EXIT_STOPPED;
}
