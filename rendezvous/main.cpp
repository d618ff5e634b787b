// tessel-rendezvous: runs a family of rendezvous servers in the foreground
// until SIGINT or SIGTERM.
#include "core/wire/tea.h"
#include "program/program.h"
#include "rendezvous/options.h"
#include "rendezvous/registry_file.h"
#include "rendezvous/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace rendezvous {

enum {
    EXIT_STOPPED = 0,               // stopped by a signal, or --help, --version
    EXIT_FAILED = 1,                // a socket could not be bound, or the poll or the signalfd failed
    EXIT_BAD_ARGS = 2,
    EXIT_NOT_BOUND = 3,             // --forget: the serial was not bound
};

// --forget: edits the registry file of a stopped service.
int forget_binding(const RvOptions& options) {
    const char* me = "tessel-rendezvous";
    if (options.state_dir.empty()) {
        std::fprintf(stderr, "%s: --forget needs --state-dir (or $STATE_DIRECTORY): where the registry is\n", me);
        return EXIT_BAD_ARGS;
    }
    bool busy = false;
    std::string error;
    int lock = registry_lock(options.state_dir, &busy, &error);
    if (lock < 0) {
        std::fprintf(stderr, "%s: %s%s\n", me, error.c_str(),
                     busy ? "; stop it first (systemctl stop tessel-rendezvous), forget, then start it again" : "");
        return EXIT_FAILED;
    }
    std::string path = options.state_dir + "/registry";
    int r = registry_file_forget(path, options.forget, &error);
    ::close(lock);
    if (r < 0) {
        std::fprintf(stderr, "%s: %s\n", me, error.c_str());
        return EXIT_FAILED;
    }
    if (r == 0) {
        std::printf("%s was not bound to a key in %s\n", options.forget.c_str(), path.c_str());
        return EXIT_NOT_BOUND;
    }
    std::printf("forgot the key %s was bound to; the next gateway that proves a key under it binds it\n",
                options.forget.c_str());
    return EXIT_STOPPED;
}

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
    if (!options.forget.empty()) return forget_binding(options);
    log_setup("tessel-rendezvous", options.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_NOTICE);
    if (options.extensions && options.state_dir.empty()) {
        log_write(LOG_LEVEL_NOTICE, "no --state-dir: the keys serials are bound to last only until this process ends");
    }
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
