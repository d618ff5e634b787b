// tessel-gateway: the gateway of a private network. Keeps a session with the
// rendezvous service under its serial number, takes up the links that tools
// open to it, logs them in and connects their browsers to web servers here.
#include "core/base/net.h"
#include "core/base/secret.h"
#include "core/p2p.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "gateway/serial_key.h"
#include "program/exit_status.h"
#include "program/program.h"
#include "tunnel/secure/secure.h"
#include "tunnel/frames/outbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace gateway;

int main(int argc, char** argv) {
    process_keep_secrets();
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
    secret_lock(&gw.password, sizeof gw.password);
    std::string warning;
    if (!load_password_file(options.password_file, &gw.password, &error, &warning)) {
        std::fprintf(stderr, "tessel-gateway: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (!warning.empty()) log_write(LOG_LEVEL_WARNING, "%s", warning.c_str());
    gw.allow = options.allow;
    gw.serial = options.serial;
    gw.extensions = options.extensions;
    gw.secure_only = options.secure_only;
    gw.fast = options.fast;
    if (gw.extensions && !secure_init()) {
        log_write(LOG_LEVEL_ERROR, "the crypto library did not start");
        return EXIT_FAILED;
    }
    // The serial key proves to our rendezvous service that this gateway is
    // the one its serial is bound to.
    static SerialKey key;
    if (options.extensions) {
        secret_lock(&key, sizeof key);
        bool made = false;
        if (!serial_key_load(options.state_dir, &key, &made, &error)) {
            std::fprintf(stderr, "tessel-gateway: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        log_write(LOG_LEVEL_NOTICE, "serial key %s %s %s", serial_key_text(&key).c_str(),
                  made ? "made in" : "from", serial_key_path(options.state_dir).c_str());
        p2p_set_login_proof(serial_key_sign, &key);
    }
    // Before the core starts its threads, so that they inherit the blocked
    // stop signals.
    if (!stop_signals_install()) {
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    gateway_log_local_addresses();
    outbox_init();
    p2p_set_nat_keepalive(options.nat_keepalive_s);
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
    notify_stopping();
    gateway_close_all(&gw);
    outbox_free_all();
    p2p_exit();
    explicit_bzero(&gw.password, sizeof gw.password);
    explicit_bzero(&key, sizeof key);
    return EXIT_STOPPED;
}
