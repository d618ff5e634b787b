// tessel-rendezvous: runs a family of rendezvous servers in the foreground
// until SIGINT or SIGTERM.
#include "core/wire/tea.h"
#include "program/program.h"
#include "rendezvous/options.h"
#include "rendezvous/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace rendezvous {

enum {
    EXIT_STOPPED = 0,               // stopped by a signal, or --help, --version
    EXIT_FAILED = 1,                // a socket could not be bound, or the poll or the signalfd failed
    EXIT_BAD_ARGS = 2,
};

}  // namespace rendezvous

using namespace rendezvous;

int main(int argc, char** argv) {
    RvOptions options;
    std::string error;
    int parsed = parse_options(argc, argv, &options, &error);
    if (parsed == OPTIONS_HELP) {
        std::fputs(options_usage(), stdout);
        return EXIT_STOPPED;
    }
    if (parsed == OPTIONS_VERSION) {
        print_version("tessel-rendezvous");
        return EXIT_STOPPED;
    }
    if (parsed != OPTIONS_OK) {
        print_usage_error("tessel-rendezvous", error);
        return EXIT_BAD_ARGS;
    }
    log_setup("tessel-rendezvous", options.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_NOTICE);
    if (options.round_constant_set) tea_set_round_constant(options.round_constant);

    // The signals are taken as a readable descriptor in the poll loop, so
    // stopping never interrupts a handler halfway.
    if (!stop_signals_install()) {
        log_write(LOG_LEVEL_ERROR, "signalfd: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    RvServer server;
    if (server_open(&server, options, &error) != 0) {
        log_write(LOG_LEVEL_ERROR, "%s", error.c_str());
        return EXIT_FAILED;
    }
    std::string listening = server_listening_text(&server);
    std::printf("%s\n", listening.c_str());
    std::fflush(stdout);
    notify_ready(listening.c_str());

    int status = server_run(&server, stop_fd());
    server_log(&server, "stopping");
    notify_stopping();
    server_close(&server);
    return status == 0 ? EXIT_STOPPED : EXIT_FAILED;
}
