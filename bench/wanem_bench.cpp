// TCP throughput through tessel-wanem between two network namespaces, at no
// delay and at 50 ms each way, against the same transfer over a plain veth
// pair between two namespaces. Needs root. Run:
// build/plain/bench/wanem_bench [--seconds N] [--delay MS]
#include "lab/wanem/wanem.h"
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* ADDR_A = "198.51.100.2";
constexpr const char* ADDR_B = "203.0.113.1";
constexpr uint16_t PORT = 5201;
constexpr int BIG_BUFFER = 32 << 20;    // bytes: above the bandwidth-delay product of 1 Gbit/s at 100 ms

// Runs the command through the shell with its output discarded, and reports only whether it exited
// with 0. Callers print their own message on failure, and whatever they join into the command must
// need no quoting.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The result of inet_pton is not passed on, so ip has to be valid dotted IPv4 text, as both
// address constants are. The port is given in host order.
sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The FORCE variants go past the system-wide rmem_max and wmem_max limits, which would otherwise
// cap the request silently; they need CAP_NET_ADMIN. At 1 Gbit/s and a 100 ms round trip about
// 12.5 million bytes are in flight, so the 33.5 million asked for keep the buffers from being the
// limit.
void big_buffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &BIG_BUFFER, sizeof BIG_BUFFER);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &BIG_BUFFER, sizeof BIG_BUFFER);
}

// Bulk TCP from A to B:PORT; Mbit/s received over `seconds` after `warmup`
// seconds (slow start), or -1 when the connection failed.
double transfer(const std::string& ns_a, const std::string& ns_b, double warmup, double seconds, bool big) {
    std::string error;
    // A socket belongs for life to the network namespace it was created in, so the later bind,
    // connect and accept work from this process without switching namespaces.
    int listener = socket_in_netns(ns_b, SOCK_STREAM, &error);
    int client = socket_in_netns(ns_a, SOCK_STREAM, &error);
    if (listener < 0 || client < 0) {
        std::fprintf(stderr, "wanem_bench: %s\n", error.c_str());
        if (listener >= 0) close(listener);
        if (client >= 0) close(client);
        return -1;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // This has to come before listen and connect: the TCP window scale is fixed in the handshake
    // from the receive buffer, and the accepted socket inherits the listener's sizes.
    if (big) {
        big_buffers(listener);
        big_buffers(client);
    }
    sockaddr_in at = address(ADDR_B, PORT);
    // One thread can do both ends in turn, because the kernel completes the handshake from the
    // listen queue before accept is called.
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::perror("wanem_bench: connect");
        close(listener);
        close(client);
        return -1;
    }
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    std::atomic<bool> stop{false};
    // Sending needs its own thread, since a full buffer blocks send until the loop below reads.
    // The stop flag is looked at only between sends, so it cannot end a blocked one by itself.
    std::thread sender([&] {
        std::vector<char> chunk(256 * 1024, 'x');
        while (!stop.load()) {
            if (send(client, chunk.data(), chunk.size(), 0) < 0) break;
        }
    });
    std::vector<char> buffer(1 << 20);
    auto start = Clock::now();
    auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    auto end = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t bytes = 0;
    Clock::time_point first{};
    for (;;) {
        pollfd p{server, POLLIN, 0};
        // A second without data ends the measurement early, as do an error and the end of the
        // stream; what was counted until then still gives a result.
        if (poll(&p, 1, 1000) != 1) break;
        ssize_t got = recv(server, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        auto now = Clock::now();
        if (now >= end) break;
        if (now >= measure_from) {
            // The clock for the rate starts at the first counted chunk, not at measure_from, so a
            // gap after the warmup does not lower the figure.
            if (bytes == 0) first = now;
            bytes += uint64_t(got);
        }
    }
    double span = std::chrono::duration<double>(Clock::now() - first).count();
    stop.store(true);
    // Order matters here: the sender may be blocked in send now that nobody reads, and shutdown
    // makes that call fail so join can return. The descriptors are closed only after the join, so
    // the thread never uses a number that has been reused.
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
    sender.join();
    close(client);
    close(server);
    // 625,000,000 bytes over 5 s give 1000 Mbit/s. With no bytes counted, first is still the
    // clock's epoch and span means nothing, hence the test on bytes.
    return span > 0 && bytes > 0 ? double(bytes) * 8 / span / 1e6 : -1;
}

// Owns two network namespaces for one measurement and deletes them on every return path. A failed
// add is not reported here; it shows when the caller sets up devices inside.
struct Namespaces {
    std::string a, b;
    Namespaces(const std::string& tag) {
        a = "wbench-a-" + tag;
        b = "wbench-b-" + tag;
        run("ip netns add " + a);
        run("ip netns add " + b);
    }
    ~Namespaces() {
        run("ip netns del " + a);
        run("ip netns del " + b);
    }
};

// A /32 address brings no subnet route, so the default route through dev is what makes the peer
// reachable. The link must be up first, because the kernel refuses a route over a device that is
// down.
bool address_side(const std::string& ns, const std::string& dev, const char* addr) {
    return run("ip -n " + ns + " addr add " + addr + "/32 dev " + dev) && run("ip -n " + ns + " link set " + dev + " up") &&
           run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " route add default dev " + dev);
}

double over_veth(double warmup, double seconds) {
    Namespaces ns("veth-" + std::to_string(getpid()));
    // Both ends are created directly inside the namespaces, so the names va and vb cannot clash
    // with devices of the host, and deleting the namespaces removes the pair.
    if (!run("ip link add va netns " + ns.a + " type veth peer name vb netns " + ns.b) ||
        !address_side(ns.a, "va", ADDR_A) || !address_side(ns.b, "vb", ADDR_B)) {
        std::fprintf(stderr, "wanem_bench: cannot set up the veth pair\n");
        return -1;
    }
    return transfer(ns.a, ns.b, warmup, seconds, true);
}

double over_wanem(const std::string& delay_ms, const std::vector<std::string>& extra, double warmup,
                  double seconds) {
    // Declared before wanem, so the namespaces are destroyed after it.
    Namespaces ns("wanem-" + std::to_string(getpid()));
    ChildProcess wanem;
    std::vector<std::string> argv = {TESSEL_WANEM_BIN, "--stats", "--delay", delay_ms};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Each end is given as namespace:device:address, for example
    // wbench-a-wanem-1234:wan0:198.51.100.2. Extra options go in before these two.
    argv.push_back(ns.a + ":wan0:" + ADDR_A);
    argv.push_back(ns.b + ":wan0:" + ADDR_B);
    if (!child_start(&wanem, argv)) return -1;
    std::string line;
    // Nothing here creates wan0, so the addresses can be set only once the child has reported
    // ready.
    if (!child_wait_for(&wanem, "ready", &line, 5000) || !address_side(ns.a, "wan0", ADDR_A) ||
        !address_side(ns.b, "wan0", ADDR_B)) {
        std::fprintf(stderr, "wanem_bench: tessel-wanem did not come up\n");
        return -1;
    }
    double mbit = transfer(ns.a, ns.b, warmup, seconds, true);
    // The counters have to be read while the child still runs and the namespaces exist.
    if (getenv("WANEM_BENCH_DEBUG")) {
        std::system(("ip -n " + ns.a + " -s link show wan0; ip -n " + ns.b + " -s link show wan0; ip netns exec " + ns.a + " nstat -az TcpRetransSegs TcpExtTCPLostRetransmit TcpExtTCPSACKReorder").c_str());
    }
    child_signal(&wanem, SIGTERM);
    child_wait(&wanem, 5000);
    return mbit;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::vector<std::string> delays = {"0", "50"};
    bool delays_given = false;
    std::vector<std::string> extra;     // more options for tessel-wanem
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("Usage: wanem_bench [--seconds N] [--delay MS]... [--wanem-arg ARG]...\n"
                        "TCP throughput through tessel-wanem between two network namespaces (at 0\n"
                        "and 50 ms of delay each way unless --delay says otherwise), against a\n"
                        "plain veth pair in the same run. --wanem-arg passes one more argument\n"
                        "to tessel-wanem (e.g. --wanem-arg --rate=100). Needs root.\n");
            return 0;
        }
        // An option given last without its value fails this test and ends up as an unexpected
        // argument.
        if ((arg == "--seconds" || arg == "--delay" || arg == "--wanem-arg") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--wanem-arg") {
                extra.push_back(value);
            } else if (arg == "--seconds") {
                seconds = std::atof(value.c_str());
                if (seconds <= 0 || seconds > 600) {
                    std::fprintf(stderr, "wanem_bench: --seconds needs 0 < N <= 600\n");
                    return 2;
                }
            } else {
                // The first --delay drops the defaults and later ones add to the list: --delay 10
                // --delay 20 measures 10 and 20 only.
                if (!delays_given) delays.clear();
                delays_given = true;
                delays.push_back(value);
            }
            continue;
        }
        std::fprintf(stderr, "wanem_bench: unexpected argument %s (see --help)\n", arg.c_str());
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "wanem_bench: needs root for network namespaces\n");
        return 1;
    }
    // With SIGPIPE ignored, a send on the connection that transfer has shut down returns an error
    // to the sender thread instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    double veth = over_veth(1, seconds);
    std::printf("veth pair, no delay      %9.0f Mbit/s\n", veth);
    for (const std::string& delay : delays) {
        // Slow start to a 2 x delay window takes a few round trips: skip it.
        double warmup = 1 + std::atof(delay.c_str()) / 1000 * 40;
        double mbit = over_wanem(delay, extra, warmup, seconds);
        std::printf("tessel-wanem, %4s ms     %9.0f Mbit/s  %.3f of veth\n", delay.c_str(), mbit,
                    veth > 0 ? mbit / veth : 0.0);
    }
    return 0;
}
