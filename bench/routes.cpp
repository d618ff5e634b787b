// ssh -L and the tunnel as routes of the benchmarks.
#include "bench/routes.h"

#include "bench/measure.h"
#include "bench/netns.h"
#include "program/program.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Brings up the two routes the benchmarks use: an sshd with an ssh -L client, and a gateway with
// the tunnel tool, each optionally inside a network namespace. The long-running children start
// through start_tracked and end through stop_child, which keeps the signal handler's pid table in
// step with them. Call routes_prepare first, and start the gateway before the tool, which takes
// its serial from the same TunnelRoute. A start that fails leaves what it already started to the
// matching stop call.
bool start_tracked(ChildProcess* c, const std::string& ns, const std::vector<std::string>& argv, bool with_stderr) {
    std::vector<std::string> full = netns_prefix(ns);
    full.insert(full.end(), argv.begin(), argv.end());
    if (!child_start(c, full, with_stderr)) return false;
    cleanup_track(c->pid);
    // Room for a long log while the benchmark is busy elsewhere.
    fcntl(c->from_child, F_SETPIPE_SZ, 1 << 20);
    return true;
}

// A GET of url inside the namespace answers within the time.
bool answers(const std::string& ns, const std::string& url, int timeout_ms) {
    // The time sets the number of tries, 15000 giving 150; each try adds the fetch's own duration
    // to the 100 ms pause.
    for (int i = 0; i < timeout_ms / 100; ++i) {
        Transfer t = fetch_all(netns_prefix(ns), {url}, 2);
        if (!t.failed && !t.cut) return true;
        usleep(100000);
    }
    return false;
}

void drain(ChildProcess* c) {
    std::string line;
    // Stops at the first line that does not come in time. Emptying the pipe keeps the child from
    // blocking on a full one, and the count bounds the loop for a child that keeps writing.
    for (int i = 0; i < 100000 && c->pid > 0 && child_read_line(c, &line, 1); ++i) {
    }
}

}  // namespace

bool routes_prepare(const char* bench) {
    if (geteuid() != 0 || access("/usr/sbin/sshd", X_OK) != 0) {
        std::fprintf(stderr, "%s: needs root and /usr/sbin/sshd (scripts/deps installs it)\n", bench);
        return false;
    }
    // A write to a connection the peer has closed then returns an error instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    cleanup_on_signals();
    return true;
}

bool routes_take_mode(const char* bench, const std::string& mode, std::vector<std::string>* modes) {
    if (!gateway_mode_known(mode)) {
        print_usage_error(bench, "no gateway mode " + mode);
        return false;
    }
    modes->push_back(mode);
    return true;
}

std::string routes_password_file() {
    std::string path = temp_file("password", "bench password\n");
    chmod(path.c_str(), 0600);
    return path;
}

void stop_child(ChildProcess* c, int sig) {
    // Makes a repeated stop do nothing, since pid is set to -1 at the end.
    if (c->pid <= 0) return;
    child_signal(c, sig);
    child_wait(c, 5000);
    // Untracked after the wait, so a signal during it still ends the child; left in the table, the
    // pid could later belong to an unrelated process.
    cleanup_untrack(c->pid);
    c->pid = -1;
}

bool ssh_route_start(SshRoute* r, const std::string& server_ns, const std::string& address, int ssh_port,
                     const std::string& client_ns, int local_port, const std::string& target_host, int target_port) {
    r->dir = temp_folder();
    r->local_port = local_port;
    const std::string& d = r->dir;
    // The keys have no passphrase because ssh runs in batch mode and cannot ask for one.
    if (!run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key") ||
        !run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user_key") ||
        !run_quiet("cp " + d + "/user_key.pub " + d + "/authorized_keys")) {
        std::fprintf(stderr, "bench: ssh-keygen failed\n");
        return false;
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sshd reads it. StrictModes is off because sshd would otherwise check the owner and mode of
    // the key file and its folders.
    std::ofstream(d + "/sshd_config") << "Port " << ssh_port << "\nListenAddress " << address
                                      << "\nHostKey " << d << "/host_key\nPidFile " << d
                                      << "/sshd.pid\nAuthorizedKeysFile " << d
                                      << "/authorized_keys\nPermitRootLogin prohibit-password\n"
                                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                         "StrictModes no\nAllowTcpForwarding yes\nPermitTTY no\nX11Forwarding no\n"
                                         "PrintMotd no\nUseDNS no\nLogLevel ERROR\n";
    // sshd's privilege separation needs its empty folder.
    mkdir("/run/sshd", 0755);
    if (!start_tracked(&r->sshd, server_ns, {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, true)) {
        return false;
    }
    // Gives sshd time to listen: ssh is started once, and the polling below does not start it
    // again if it was refused.
    usleep(200000);
    std::string forward = "127.0.0.1:" + std::to_string(local_port) + ":" + target_host + ":" +
                          std::to_string(target_port);
    // HOME in the run's folder and -F /dev/null: nothing of the user's.
    if (!start_tracked(&r->ssh, client_ns,
                       {"/usr/bin/env", "HOME=" + d, "/usr/bin/ssh", "-F", "/dev/null", "-i", d + "/user_key", "-o",
                        "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null", "-o",
                        "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
                        "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-N", "-L", forward, "-p",
                        std::to_string(ssh_port), "root@" + address},
                       true)) {
        return false;
    }
    // A page fetched through the forward shows that the login, the forwarding and the target all
    // work, so the target must serve /index.html.
    if (!answers(client_ns, "http://127.0.0.1:" + std::to_string(local_port) + "/index.html", 15000)) {
        std::fprintf(stderr, "bench: ssh -L did not come up\n");
        return false;
    }
    return true;
}

void ssh_route_stop(SshRoute* r) {
    stop_child(&r->ssh);
    stop_child(&r->sshd);
    // Removed last, once the processes using its keys and configuration have been stopped. The
    // test for an empty name keeps a second stop from running rm.
    if (!r->dir.empty()) run_quiet("rm -rf '" + r->dir + "'");
    r->dir.clear();
}

long ssh_route_ticks(const SshRoute& r) {
    // sshd serves connections in child processes, so its whole tree is counted, while the client
    // is read as one process.
    return cpu_ticks(r.ssh.pid) + tree_cpu_ticks(r.sshd.pid);
}

// The names other than "ours" double as gateway options: "no-fast" is passed as --no-fast, so a
// mode added here must be an option the gateway knows.
bool gateway_mode_known(const std::string& mode) {
    return mode == "ours" || mode == "no-fast" || mode == "no-extensions";
}

bool tunnel_gateway_start(TunnelRoute* t, const TunnelSetup& s, const std::string& mode, const std::string& serial) {
    t->mode = mode;
    t->serial = serial;
    std::vector<std::string> argv = {TESSEL_GATEWAY_BIN, "--server", s.server, "--serial", serial, "--password-file",
                                     s.password_file, "--allow", s.allow};
    if (s.pin_local) argv.insert(argv.end(), {"--local-addresses", ""});
    // Only asked for: a gateway built before --no-fast existed refuses it.
    if (mode != "ours") argv.push_back("--" + mode);
    std::string line;
    if (!start_tracked(&t->gateway, s.gateway_ns, argv, true) || !child_wait_for(&t->gateway, "online", &line, 15000)) {
        std::fprintf(stderr, "bench: the gateway (%s) did not come online\n", mode.c_str());
        return false;
    }
    return true;
}

bool tunnel_tool_start(TunnelRoute* t, const TunnelSetup& s) {
    // A settings folder of its own: no serial pinned by an earlier tool.
    setenv("XDG_CONFIG_HOME", temp_dir().c_str(), 1);
    std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--serial", t->serial, "--url", s.url, "--server",
                                     s.server, "--password-file", s.password_file};
    if (s.pin_local) argv.insert(argv.end(), {"--local-addresses", ""});
    argv.insert(argv.end(), s.tool_args.begin(), s.tool_args.end());
    // The first line the tool prints holds the local URL, and the "Port:" line is awaited after
    // it, so the two reads must keep this order.
    std::string url, line;
    if (!start_tracked(&t->tool, s.tool_ns, argv, false) || !child_read_line(&t->tool, &url, 10000) ||
        !child_wait_for(&t->tool, "Port:", &line, s.ready_timeout_ms)) {
        std::fprintf(stderr, "bench: the tunnel (gateway %s) did not come up\n", t->mode.c_str());
        return false;
    }
    size_t colon = url.rfind(':');
    // A URL ending in ":8080/" gives 8080, as atoi stops at the slash. With no port, the last
    // colon is the scheme's, atoi gives 0 and the start counts as failed.
    t->local_port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    return t->local_port > 0;
}

// Leaves the gateway running, so another tool can be started against the same serial, and drops
// its log so far, so that a later wait does not match an old line.
void tunnel_tool_stop(TunnelRoute* t) {
    stop_child(&t->tool);
    tunnel_drain(t);
}

void tunnel_stop(TunnelRoute* t) {
    stop_child(&t->tool);
    stop_child(&t->gateway);
}

long tunnel_ticks(const TunnelRoute& t) {
    // Children of either process are not included. The ticks run from each process's start, so
    // take one reading before the work and one after.
    return cpu_ticks(t.tool.pid) + cpu_ticks(t.gateway.pid);
}

void tunnel_drain(TunnelRoute* t) {
    drain(&t->gateway);
    drain(&t->tool);
}
