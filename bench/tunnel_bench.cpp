// The tunnel against direct TCP to the same web server, all on loopback:
// download throughput, added latency of small GETs, time to ready, and the
// CPU an idle established tunnel uses; then proxy mode against connect, a
// small GET on a connection of its own through each.
//
//   tunnel_bench [--idle-seconds N] [--size-mb N] [--requests N]
//
// Starts our rendezvous service, nginx with its own config, our gateway,
// `tesselweb connect` and (last) `tesselweb proxy` as processes; curl downloads, a small HTTP client of
// its own times the GETs.
#include "bench/measure.h"
#include "tests/tunnel/support.h"
#include "program/program.h"
#include "tests/tunnel/system.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Microseconds of each of n GETs over one connection (after a few warm-ups).
std::vector<double> time_gets(int port, const std::string& path, int n) {
    std::vector<double> us;
    int s = connect_port(port);
    if (s < 0) return us;
    for (int i = 0; i < 10; ++i) get_once(s, "/" + path);
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (!get_once(s, "/" + path)) break;
        us.push_back(seconds_since(t0) * 1e6);
    }
    close(s);
    return us;
}

// Where small GETs go: a port, the request target (the path, or the whole
// URL for a proxy) and the microseconds each took.
struct GetRoute {
    int port;
    std::string target;
    std::vector<double> us;
};

// n GETs per route, each on a connection of its own and timed from connect()
// to the whole answer; the routes take turns so that all see the same load.
void time_gets_each_connection(const std::vector<GetRoute*>& routes, int n) {
    auto one = [](const GetRoute& r) {
        auto t0 = Clock::now();
        int s = connect_port(r.port);
        bool ok = s >= 0 && get_once(s, r.target, true);
        double us = seconds_since(t0) * 1e6;
        if (s >= 0) close(s);
        return ok ? us : -1;
    };
    for (int i = 0; i < 10; ++i) {
        for (GetRoute* r : routes) one(*r);
    }
    for (int i = 0; i < n; ++i) {
        for (GetRoute* r : routes) {
            double us = one(*r);
            if (us < 0) return;
            r->us.push_back(us);
        }
    }
}

const char kUsage[] =
    "Usage: tunnel_bench [--idle-seconds N] [--size-mb N] [--requests N]\n"
    "\n"
    "The tunnel against direct TCP on loopback: download throughput, added\n"
    "latency of small GETs, time to ready, idle CPU; proxy mode against connect.\n"
    "\n"
    "  --idle-seconds N  how long the idle tunnel's CPU is measured (default 60)\n"
    "  --size-mb N       size of the download, MiB (default 64)\n"
    "  --requests N      small GETs per way, at least 200 (default 300)\n"
    "  --help            this text\n";

// The command line into the three settings; 0 to run, else the exit status.
int read_options(int argc, char** argv, int* idle_seconds, int* size_mb, int* requests) {
    enum { OPT_HELP, OPT_IDLE, OPT_SIZE, OPT_REQUESTS };
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP},
        {"idle-seconds", 0, true, OPT_IDLE},
        {"size-mb", 0, true, OPT_SIZE},
        {"requests", 0, true, OPT_REQUESTS},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        bool ok = true;
        switch (id) {
        case OPTION_ERROR: print_usage_error("tunnel_bench", reader.error()); return 2;
        case OPT_HELP: std::fputs(kUsage, stdout); return -1;
        case OPT_IDLE: ok = read_count(value, 1, 3600, idle_seconds); break;
        case OPT_SIZE: ok = read_count(value, 1, 4096, size_mb); break;
        case OPT_REQUESTS: ok = read_count(value, 200, 1000000, requests); break;
        }
        if (!ok) {
            print_usage_error("tunnel_bench", reader.option_name() + " takes a number in its range, not " + value);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 60, size_mb = 64, requests = 300;
    int status = read_options(argc, argv, &idle_seconds, &size_mb, &requests);
    if (status != 0) return status < 0 ? 0 : status;
    signal(SIGPIPE, SIG_IGN);
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    if (!rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN) || !web_start(&web)) {
        std::fprintf(stderr, "bench: the rendezvous service or nginx did not start\n");
        return 1;
    }
    size_t big = size_t(size_mb) << 20;
    web_add_file(&web, "big.bin", big, 1);
    web_add_file(&web, "small.bin", 512, 2);
    std::string password = temp_file("password", "bench password\n");
    // --verbose is left off here: its lines would cost time of their own.
    if (!child_start(&gw.proc, {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(rv.port), "--serial",
                                "BENCH", "--password-file", password, "--allow", "127.0.0.0/8",
                                "--local-addresses", ""}) ||
        !child_wait_for(&gw.proc, "online", nullptr, 15000)) {
        std::fprintf(stderr, "bench: the gateway did not come online\n");
        return 1;
    }

    // tesselweb pins the serial after its secure login: in a folder of the
    // run's own, never the user's settings.
    setenv("XDG_CONFIG_HOME", temp_dir().c_str(), 1);
    ChildProcess cli;
    auto t_start = Clock::now();
    child_start(&cli, {TESSEL_CLI_BIN, "connect", "--serial", "BENCH", "--url",
                       "http://127.0.0.1:" + std::to_string(web.port) + "/", "--server",
                       "127.0.0.1:" + std::to_string(rv.port), "--password-file", password, "--local-addresses", ""});
    std::string url, line;
    if (!child_read_line(&cli, &url, 10000) || !child_wait_for(&cli, "Port:", &line, 30000)) {
        std::fprintf(stderr, "bench: the tunnel did not come up\n");
        return 1;
    }
    double ready_s = seconds_since(t_start);
    int tunnel_port = std::atoi(url.c_str() + 17);
    std::string direct = "http://127.0.0.1:" + std::to_string(web.port) + "/";
    std::string tunnel = "http://127.0.0.1:" + std::to_string(tunnel_port) + "/";

    // The same tunnel on the original wire (no secure login, no sealing),
    // for the cost of the extension in this run.
    ChildProcess plain_cli;
    auto t_plain = Clock::now();
    child_start(&plain_cli, {TESSEL_CLI_BIN, "connect", "--serial", "BENCH", "--url",
                             "http://127.0.0.1:" + std::to_string(web.port) + "/", "--server",
                             "127.0.0.1:" + std::to_string(rv.port), "--password-file", password,
                             "--local-addresses", "", "--no-extensions"});
    std::string plain_url;
    if (!child_read_line(&plain_cli, &plain_url, 10000) || !child_wait_for(&plain_cli, "Port:", &line, 30000)) {
        std::fprintf(stderr, "bench: the tunnel without extensions did not come up\n");
        return 1;
    }
    double plain_ready_s = seconds_since(t_plain);
    std::string plain_tunnel = "http://127.0.0.1:" + std::to_string(std::atoi(plain_url.c_str() + 17)) + "/";
    // Taking turns, twice each, so that the load of the moment falls on both.
    double secure_rates[2], plain_rates[2];
    for (int i = 0; i < 2; ++i) {
        secure_rates[i] = download_rate(tunnel + "big.bin", big);
        plain_rates[i] = download_rate(plain_tunnel + "big.bin", big);
    }
    child_signal(&plain_cli, SIGTERM);
    child_wait(&plain_cli, 5000);

    double direct_rate = download_rate(direct + "big.bin", big);
    double tunnel_rate = download_rate(tunnel + "big.bin", big);
    std::vector<double> lat_direct = time_gets(web.port, "small.bin", requests);
    std::vector<double> lat_tunnel = time_gets(tunnel_port, "small.bin", requests);

    // Idle: the session stays established, nothing is sent.
    long cli0 = cpu_ticks(cli.pid), gw0 = cpu_ticks(gw.proc.pid), rv0 = cpu_ticks(rv.proc.pid);
    auto t_idle = Clock::now();
    sleep(unsigned(idle_seconds));
    double idle_s = seconds_since(t_idle);
    double tick = double(sysconf(_SC_CLK_TCK));
    double cli_pct = double(cpu_ticks(cli.pid) - cli0) / tick / idle_s * 100;
    double gw_pct = double(cpu_ticks(gw.proc.pid) - gw0) / tick / idle_s * 100;
    double rv_pct = double(cpu_ticks(rv.proc.pid) - rv0) / tick / idle_s * 100;

    std::printf("download %d MiB: direct %.1f MB/s, tunnel %.1f MB/s, ratio %.3f\n", size_mb, direct_rate,
                tunnel_rate, direct_rate > 0 ? tunnel_rate / direct_rate : 0);
    std::printf("small GETs (%zu, kept alive): direct median %.0f us p99 %.0f us; tunnel median %.0f us p99 %.0f us\n",
                lat_tunnel.size(), percentile(lat_direct, 50), percentile(lat_direct, 99),
                percentile(lat_tunnel, 50), percentile(lat_tunnel, 99));
    std::printf("added latency: median %.0f us, p99 %.0f us (target: median <= 1000 us)\n",
                percentile(lat_tunnel, 50) - percentile(lat_direct, 50),
                percentile(lat_tunnel, 99) - percentile(lat_direct, 99));
    std::printf("connect to first \"Port:\" status: %.3f s (target <= 1 s)\n", ready_s);
    std::printf("secure login against --no-extensions: first \"Port:\" %.3f s against %.3f s; download %d MiB "
                "%.1f, %.1f MB/s against %.1f, %.1f MB/s, ratio %.3f (target >= 0.95)\n",
                ready_s, plain_ready_s, size_mb, secure_rates[0], secure_rates[1], plain_rates[0], plain_rates[1],
                plain_rates[0] + plain_rates[1] > 0
                    ? (secure_rates[0] + secure_rates[1]) / (plain_rates[0] + plain_rates[1])
                    : 0);
    std::printf("idle %.0f s, CPU of one core: tesselweb %.2f %%, tessel-gateway %.2f %%, tessel-rendezvous %.2f %% "
                "(target: tunnel <= 0.5 %%)\n",
                idle_s, cli_pct, gw_pct, rv_pct);

    // Proxy mode against connect, started after the idle figures so that
    // those are one tunnel's. The proxy sends each request on with
    // Connection: close, so both are timed one connection per request.
    ChildProcess proxy;
    child_start(&proxy, {TESSEL_CLI_BIN, "proxy", "--serial", "BENCH", "--server",
                         "127.0.0.1:" + std::to_string(rv.port), "--password-file", password, "--local-addresses", ""});
    std::string address;
    if (!child_read_line(&proxy, &address, 10000) || !child_wait_for(&proxy, "Port:", &line, 30000)) {
        std::fprintf(stderr, "bench: the proxy did not come up\n");
        return 1;
    }
    int proxy_port = std::atoi(address.c_str() + 10);   // after "127.0.0.1:"
    GetRoute each_direct{web.port, "/small.bin", {}}, each_connect{tunnel_port, "/small.bin", {}},
        each_proxy{proxy_port, direct + "small.bin", {}};
    time_gets_each_connection({&each_direct, &each_connect, &each_proxy}, requests);
    double c50 = percentile(each_connect.us, 50), c99 = percentile(each_connect.us, 99);
    double p50 = percentile(each_proxy.us, 50), p99 = percentile(each_proxy.us, 99);
    std::printf("small GETs (%zu, a connection each, taking turns): direct median %.0f us p99 %.0f us; "
                "connect median %.0f us p99 %.0f us; proxy median %.0f us p99 %.0f us\n",
                each_proxy.us.size(), percentile(each_direct.us, 50), percentile(each_direct.us, 99), c50, c99, p50,
                p99);
    std::printf("proxy against connect (baseline): median %.2fx (%+.0f us), p99 %.2fx (%+.0f us)\n",
                c50 > 0 ? p50 / c50 : 0, p50 - c50, c99 > 0 ? p99 / c99 : 0, p99 - c99);

    child_signal(&proxy, SIGTERM);
    child_wait(&proxy, 5000);
    child_signal(&cli, SIGTERM);
    child_wait(&cli, 5000);
    child_signal(&gw.proc, SIGTERM);
    child_wait(&gw.proc, 5000);
    web_stop(&web);
    rendezvous_stop(&rv);
    return 0;
}
