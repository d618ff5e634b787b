// Child processes for tests: start a program with pipes to its standard
// input and output, read its output lines with a time limit, signal it and
// reap it. The child is killed when the record is destroyed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int to_child = -1;      // its standard input
    int from_child = -1;    // its standard output
    std::string buffered;   // output read but not yet returned as lines

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
};

// Starts argv[0] with the arguments; false when it could not be started.
// Its standard error goes to the test's own, or with with_stderr into the
// same pipe as its standard output (for programs that log on stderr).
bool child_start(ChildProcess* child, const std::vector<std::string>& argv, bool with_stderr = false);

// The next output line without its line end, or false when none came within
// timeout_ms or the output ended.
bool child_read_line(ChildProcess* child, std::string* line, int timeout_ms);

// Reads lines until one starts with prefix; that line, or false on time-out.
bool child_wait_for(ChildProcess* child, const std::string& prefix, std::string* line, int timeout_ms);

// Writes a line to its standard input.
void child_write_line(ChildProcess* child, const std::string& line);

void child_signal(ChildProcess* child, int sig);

// Waits up to timeout_ms for it to end; its exit status, or -1 when it had to
// be killed (or was killed by a signal).
int child_wait(ChildProcess* child, int timeout_ms);

// A UDP port on 127.0.0.1 that is free now, with port + 1 free too.
int free_udp_port_pair();
