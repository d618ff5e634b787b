// tesselweb netcheck: the session with the rendezvous service alone, and a
// report of what it found.
#pragma once

#include "cli/options.h"

namespace cli {

enum {
    NETCHECK_POLL_MS = 20,          // how often the session's findings are looked at
    NETCHECK_ALIVE_WAIT_MS = 3000,  // after the NAT type, the longest wait for the keep-alive answer
    NETCHECK_ANSWER_WAIT_MS = 1000, // for the second socket's probe answer
};

// Prints the report on standard output, one fact a line, and returns the
// exit status: EXIT_STOPPED, EXIT_SERVER_UNREACHABLE when no server answered
// within the time-out (the reason on standard error), EXIT_FAILED when the
// session could not start. Stop signals must be installed.
int run_netcheck(const CliOptions& options);

}  // namespace cli
