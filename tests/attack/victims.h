// The system an attacker faces, every part a real process on loopback: our
// rendezvous service (verbose, so that its log tells which port each node
// uses for what), nginx serving a large file, our gateway, and
// `tesselweb connect` to that file's server; and what the attack tests read
// about them afterwards (logs, sockets, memory, downloads).
#pragma once

#include "tests/support/child_process.h"
#include "tests/tunnel/system.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// A child's output lines, kept as they are read.
struct ChildLog {
    ChildProcess proc;
    std::vector<std::string> lines;
};

// Reads what the child has written until it has been quiet for quiet_ms
// (2 or more: a shorter wait does not read the pipe at all).
void log_drain(ChildLog* log, int quiet_ms = 20);

// Waits until a line at index from or later contains text; its index, or -1
// when the time is up.
int log_wait(ChildLog* log, const std::string& text, int timeout_ms, size_t from = 0);

// Lines at index from or later that contain text.
std::vector<std::string> log_find(const ChildLog& log, const std::string& text, size_t from = 0);

struct Victims {
    ChildLog rv;                    // tessel-rendezvous --verbose
    int rv_port = 0;
    WebServer web;
    std::string file;               // the bytes of /big.bin
    std::string serial;
    GatewayProcess gw;
    ChildLog tool;                  // tesselweb connect, standard error in the same pipe
    size_t tool_ready_line = 0;     // index of its first "Port:" line
    int tool_port = 0;              // its local TCP port
    int path_type = 0;              // the Type of its first "Port:" line
    std::string tool_id;            // its id at the rendezvous service
    int tool_link = 0;              // the link ids of both sides
    int gw_link = 0;
    int tool_main = 0;              // UDP port of each one's server session
    int gw_main = 0;
    std::vector<int> tool_links;    // UDP ports of each one's link sockets
    std::vector<int> gw_links;
    int relay_port = 0;             // the relay endpoint both sides use (127.0.0.2), 0 when none was offered
    std::string out_dir;            // downloads land here
};

// Starts everything, waits until the tool reports its tunnel ready, and
// learns the ports and link ids. rv_options are added to the rendezvous
// service's command line. False (with the reason in *why) on failure.
bool victims_start(Victims* v, const std::vector<std::string>& rv_options, size_t file_size, std::string* why);
void victims_stop(Victims* v);

// Downloads /big.bin (its first `bytes` only, when not 0) through the
// tool's local port into a file of its own (a stall of 10 s aborts it);
// curl's exit status. Safe on any thread.
int victims_download(const Victims* v, const std::string& out_path, size_t bytes = 0, int max_s = 120);

// "" when the file holds exactly the served bytes (the first `bytes`, when
// not 0), else what differs.
std::string victims_compare(const Victims* v, const std::string& out_path, size_t bytes = 0);

// UDP ports the process's sockets are bound to (from /proc/PID/fd and
// /proc/net/udp).
std::vector<int> udp_ports_of(pid_t pid);

// Resident memory of the process in KiB, or -1.
long rss_kib(pid_t pid);

// True while the process runs (not yet ended nor a zombie).
bool process_runs(pid_t pid);

// A file's size in bytes, 0 when it does not exist.
size_t file_size_of(const std::string& path);
