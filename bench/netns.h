// What the benchmarks start and must not leave behind: processes and network
// namespaces, ended and removed on every way out, a Ctrl-C (SIGINT), SIGTERM
// or SIGHUP too. Called from the main thread; the signal handler only reads
// the tables.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Installs the handler for SIGINT, SIGTERM and SIGHUP: it sends SIGTERM to
// every tracked process, gives them 300 ms, kills what is left, removes the
// tracked namespaces and exits with 130.
void cleanup_on_signals();

// Processes the handler ends (up to 256 at a time); untrack once reaped.
void cleanup_track(pid_t pid);
void cleanup_untrack(pid_t pid);

// A new network namespace with its loopback up, tracked; false when `ip`
// failed. netns_remove kills what still runs in it and deletes it.
bool netns_add(const std::string& name);
void netns_remove(const std::string& name);

// The argv prefix that runs a program inside the namespace ("ip netns exec
// NAME"; the program keeps the pid); empty for the benchmark's own.
std::vector<std::string> netns_prefix(const std::string& name);

// Runs a shell command, quietly; true when it exited 0.
bool run_quiet(const std::string& command);
