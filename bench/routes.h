// The ways a benchmark's downloads reach the web server besides direct TCP:
// `ssh -L` through a private sshd of the run's own, and the tunnel (our
// gateway and `tesselweb connect`). Each side may live in a network
// namespace ("" for the benchmark's own). Every process started here is
// tracked for the signal cleanup (bench/netns.h). Main thread only.
#pragma once

#include "tests/support/child_process.h"

#include <string>
#include <vector>

// The start of a benchmark that takes these routes: false, with a line on
// stderr naming the benchmark, unless it runs as root with /usr/sbin/sshd at
// hand; otherwise SIGPIPE is ignored and a fatal signal stops every
// tracked process.
bool routes_prepare(const char* bench);

// A --mode value: added to modes when gateway_mode_known; otherwise false
// after a usage error naming the benchmark.
bool routes_take_mode(const char* bench, const std::string& mode, std::vector<std::string>* modes);

// The tunnel's password in a temporary file that only its owner reads, for
// TunnelSetup::password_file.
std::string routes_password_file();

// sshd on address:ssh_port with its own host key, config and a throwaway
// key for root, in a temporary folder; `ssh -N -L` forwarding
// 127.0.0.1:local_port to target_host:target_port, reading nothing of
// ~/.ssh or the known hosts. Default cipher.
struct SshRoute {
    std::string dir;
    ChildProcess sshd;
    ChildProcess ssh;
    int local_port = 0;
};

bool ssh_route_start(SshRoute* r, const std::string& server_ns, const std::string& address, int ssh_port,
                     const std::string& client_ns, int local_port, const std::string& target_host, int target_port);
void ssh_route_stop(SshRoute* r);
// Clock ticks of CPU used so far by ssh, sshd and its session processes.
long ssh_route_ticks(const SshRoute& r);

// Where a tunnel's programs find their peers and the web server.
struct TunnelSetup {
    std::string gateway_ns, tool_ns;
    std::string server;             // the rendezvous service, address:port
    std::string password_file;
    std::string url;                // the web server's root URL, as the gateway reaches it
    std::string allow;              // the gateway's --allow
    bool pin_local = false;         // --local-addresses "" on both (loopback runs)
    std::vector<std::string> tool_args;  // more options for the tool
    int ready_timeout_ms = 30000;   // for its first "Port:" line
};

// Gateway modes: "ours" (the default build), "no-fast" (secure login
// without the fast capability), "no-extensions" (the original protocol).
bool gateway_mode_known(const std::string& mode);

struct TunnelRoute {
    std::string mode;
    std::string serial;
    ChildProcess gateway;
    ChildProcess tool;
    int local_port = 0;             // the tool's port on 127.0.0.1 (in its namespace)
};

// The gateway in its mode under the serial, until its "online" line.
bool tunnel_gateway_start(TunnelRoute* t, const TunnelSetup& s, const std::string& mode, const std::string& serial);
// `tesselweb connect` with a settings folder of its own, until "Port:".
bool tunnel_tool_start(TunnelRoute* t, const TunnelSetup& s);
void tunnel_tool_stop(TunnelRoute* t);
void tunnel_stop(TunnelRoute* t);
// Clock ticks of CPU used so far by tesselweb and tessel-gateway.
long tunnel_ticks(const TunnelRoute& t);
// Reads the log lines the two have written, so that their pipes never fill.
void tunnel_drain(TunnelRoute* t);

// SIGTERM, up to 5 s, and the process is forgotten by the signal cleanup.
void stop_child(ChildProcess* c, int sig = 15);
