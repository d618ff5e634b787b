// tessel-gateway: the gateway of a private network. Keeps a session with the
// rendezvous service under its serial number, takes up the links that tools
// open to it, logs them in and connects their browsers to web servers here.
#include "core/base/net.h"
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "tunnel/frames/outbox.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

void install_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    GatewayOptions options;
    std::string error;
    int parsed = parse_gateway_options(argc, argv, &options, &error);
    if (parsed == GW_OPTIONS_HELP) {
        std::fputs(gateway_usage(), stdout);
        return 0;
    }
    if (parsed != GW_OPTIONS_OK) {
        std::fprintf(stderr, "tessel-gateway: %s (see --help)\n", error.c_str());
        return 2;
    }
    static Gateway gw;
    if (!load_password_file(options.password_file, &gw.password, &error)) {
        std::fprintf(stderr, "tessel-gateway: %s\n", error.c_str());
        return 2;
    }
    gw.allow = options.allow;
    gw.verbose = options.verbose;
    install_signals();

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    outbox_init();
    int r = p2p_init(options.server_host.c_str(), options.server_port, options.serial.c_str(), nullptr);
    if (r != P2P_INIT_OK) {
        std::fprintf(stderr, "tessel-gateway: the peer-to-peer core did not start (%d)\n", r);
        return 1;
    }
    bool online = false;
    int last_state = SERVER_STATE_DOWN;
    while (!g_stop) {
        int state = p2p_server_state();
        if (state != last_state) {
            if (state == SERVER_STATE_ALIVE && !online) {
                online = true;
                std::printf("online %s\n", options.serial.c_str());
                std::fflush(stdout);
            }
            gw_log(&gw, "rendezvous session %s (%d)", state == SERVER_STATE_ALIVE ? "up" : "down", state);
            last_state = state;
        }
        gateway_take_links(&gw);
        gateway_pass(&gw);
    }
    gw_log(&gw, "stopping");
    gateway_close_all(&gw);
    outbox_free_all();
    p2p_exit();
    explicit_bzero(&gw.password, sizeof gw.password);
    return 0;
}
