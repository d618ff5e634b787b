// tessel-rendezvous as a child process of a test, on loopback.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct ServiceProcess {
    pid_t pid = -1;
    int out_fd = -1;                // its standard output
    uint16_t port = 0;              // its server port; port + 1 is the NAT test helper
    std::string listening;          // its "listening on ..." line
    bool with_log = false;          // set before service_start: its standard error joins out_fd
    std::string output;             // what it wrote so far, as far as it was read

    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();              // kills it if it still runs
};

// Starts the service with --listen and the extra arguments, on the given port
// or, for 0, on a port pair that is free (tried again when a bind fails), and
// waits up to 5 s for its "listening on" line. False when it did not come up.
bool service_start(ServiceProcess* service, const std::string& listen, const std::vector<std::string>& extra = {},
                   uint16_t port = 0);

// Reads the service's output (with_log) until text has come since its start,
// at most ms; false when it did not.
bool service_wait_log(ServiceProcess* service, const std::string& text, int ms);

// Sends the signal and waits up to 5 s: the exit status, or -1 when it had to
// be killed or died of a signal.
int service_stop(ServiceProcess* service, int signal_number = 15);

// Runs the service with exactly these arguments to its end (at most 5 s):
// its exit status, with its standard output and error in *output.
int service_run_once(const std::vector<std::string>& args, std::string* output);
