// tessel-rendezvous: runs a family of rendezvous servers in the foreground
// until SIGINT or SIGTERM.
#include "core/wire/tea.h"
#include "rendezvous/options.h"
#include "rendezvous/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

enum {
    EXIT_STOPPED = 0,               // stopped by a signal, or --help
    EXIT_FAILED = 1,                // a socket could not be bound, or the poll failed
    EXIT_BAD_ARGS = 2,
};

int main(int argc, char** argv) {
    RvOptions options;
    std::string error;
    int parsed = parse_options(argc, argv, &options, &error);
    if (parsed == OPTIONS_HELP) {
        std::fputs(options_usage(), stdout);
        return EXIT_STOPPED;
    }
    if (parsed != OPTIONS_OK) {
        std::fprintf(stderr, "tessel-rendezvous: %s\n", error.c_str());
        return EXIT_BAD_ARGS;
    }
    if (options.round_constant_set) tea_set_round_constant(options.round_constant);

    // The signals are taken as a readable descriptor in the poll loop, so
    // stopping never interrupts a handler halfway.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stop_fd < 0) {
        std::fprintf(stderr, "tessel-rendezvous: signalfd: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }

    RvServer server;
    if (server_open(&server, options, &error) != 0) {
        std::fprintf(stderr, "tessel-rendezvous: %s\n", error.c_str());
        close(stop_fd);
        return EXIT_FAILED;
    }
    std::printf("%s\n", server_listening_text(&server).c_str());
    std::fflush(stdout);

    int status = server_run(&server, stop_fd);
    server_log(&server, "stopping");
    server_close(&server);
    close(stop_fd);
    return status == 0 ? EXIT_STOPPED : EXIT_FAILED;
}
