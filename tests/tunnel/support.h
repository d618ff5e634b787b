// Helpers of the tunnel tests: loopback socket pairs, free ports, and short
// programs run to their end with their output.
#pragma once

#include <string>
#include <vector>

// A connected TCP pair on 127.0.0.1: *a is the connecting end, *b the
// accepted one. False when it could not be made.
bool tcp_pair(int* a, int* b);

// A TCP port on 127.0.0.1 that is free now.
int free_tcp_port();

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connect_local(int port);

// Reads what the socket has within timeout_ms of quiet, up to max bytes.
std::string read_available(int sock, int timeout_ms, size_t max = 1 << 20);

struct RunResult {
    int status = -1;            // exit status, -1 when killed or not started
    std::string out;
    std::string err;
};

// Runs the program to its end (killed after timeout_ms) in a session of its
// own without a terminal, with standard input from /dev/null, the given extra environment entries, and its output kept.
RunResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                      const std::vector<std::string>& env = {});

// A fresh temporary folder, removed when the process ends.
std::string temp_folder();

// Writes text to a new file in a fresh temporary folder; its path.
std::string temp_file(const std::string& name, const std::string& text);
