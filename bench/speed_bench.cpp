// Bulk speed of the tunnel against `ssh -L` and direct TCP to the same nginx,
// all on loopback and in one run: one big download, parallel downloads, the
// CPU each route's own processes spend per GB, and a download and a small
// page beside stalled and slow browsers.
//
//   speed_bench [--mode MODE]... [--size-mb N] [--parallel N] [--cap S] [--quick]
//
// Starts our rendezvous service, nginx with its own config, a private sshd
// with `ssh -L` to nginx, and per gateway mode our gateway and `tesselweb
// connect`; curl downloads, a small client of its own times the page and
// plays the misbehaving browsers.
#include "bench/measure.h"
#include "bench/netns.h"
#include "bench/readers.h"
#include "bench/routes.h"
#include "program/program.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Settings {
    std::vector<std::string> modes;
    int size_mb = 64;
    int parallel = 16;
    int tries = 2;
    double cap_s = 60;
    int stalled = 1;
    int slow = 16;
    int slow_rate = 16384;      // bytes per second of each slow reader
    int pages = 6;              // page loads alone and beside the misbehaving browsers, each
    double page_cap_s = 10;
};

const char kUsage[] =
    "Usage: speed_bench [--mode MODE]... [--size-mb N] [--parallel N] [--cap S] [--quick]\n"
    "\n"
    "The tunnel against ssh -L and direct TCP to the same nginx on loopback, in\n"
    "one run: a big download, parallel downloads, CPU per GB of each route's\n"
    "processes, and a download and a small page beside 1 stalled and 16 slow\n"
    "browsers. Needs /usr/sbin/sshd (scripts/deps) and runs it as root.\n"
    "\n"
    "  --mode MODE   gateway mode, repeatable: ours, no-fast (secure login\n"
    "                without the fast capability), no-extensions (the original\n"
    "                protocol) (default: ours and no-extensions)\n"
    "  --size-mb N   size of the big file, MiB (default 64)\n"
    "  --parallel N  parallel downloads of it (default 16)\n"
    "  --cap S       seconds a download may take before it is cut (default 60)\n"
    "  --quick       a short run: 16 MiB, best of 1, cap 15 s, 3 page loads\n"
    "  --help        this text\n";

int read_options(int argc, char** argv, Settings* s) {
    enum { OPT_HELP, OPT_MODE, OPT_SIZE, OPT_PARALLEL, OPT_CAP, OPT_QUICK };
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP},       {"mode", 0, true, OPT_MODE}, {"size-mb", 0, true, OPT_SIZE},
        {"parallel", 0, true, OPT_PARALLEL},  {"cap", 0, true, OPT_CAP},   {"quick", 0, false, OPT_QUICK},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    int cap = 0;
    bool quick = false;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        bool ok = true;
        switch (id) {
        case OPTION_ERROR: print_usage_error("speed_bench", reader.error()); return 2;
        case OPT_HELP: std::fputs(kUsage, stdout); return -1;
        case OPT_MODE:
            if (!routes_take_mode("speed_bench", value, &s->modes)) return 2;
            break;
        case OPT_SIZE: ok = read_count(value, 1, 4096, &s->size_mb); break;
        case OPT_PARALLEL: ok = read_count(value, 1, 64, &s->parallel); break;
        case OPT_CAP: ok = read_count(value, 1, 600, &cap); s->cap_s = cap; break;
        case OPT_QUICK: quick = true; break;
        }
        if (!ok) {
            print_usage_error("speed_bench", reader.option_name() + " takes a number in its range, not " + value);
            return 2;
        }
    }
    if (quick) {
        s->size_mb = std::min(s->size_mb, 16);
        s->tries = 1;
        if (cap == 0) s->cap_s = 15;
        s->pages = 3;
        s->page_cap_s = 5;
    }
    if (s->modes.empty()) s->modes = {"ours", "no-extensions"};
    return 0;
}

// One way to the web server, and the CPU its own processes spent while it
// carried the downloads.
struct Route {
    std::string name;
    int port = 0;
    SshRoute* ssh = nullptr;
    TunnelRoute* tunnel = nullptr;
    Transfer single, parallel;
    double bytes_moved = 0;
    long ticks = 0;
    long ticks_now() const {
        if (ssh != nullptr) return ssh_route_ticks(*ssh);
        if (tunnel != nullptr) return tunnel_ticks(*tunnel);
        return 0;
    }
};

// Everything the run started, stopped in order on every way out.
struct Lab {
    Rendezvous rv;
    WebServer web;
    SshRoute ssh;
    std::vector<std::unique_ptr<TunnelRoute>> tunnels;
    ~Lab() {
        for (auto& t : tunnels) tunnel_stop(t.get());
        ssh_route_stop(&ssh);
        if (web.proc.pid > 0) cleanup_untrack(web.proc.pid);
        web_stop(&web);
        if (rv.proc.pid > 0) cleanup_untrack(rv.proc.pid);
        rendezvous_stop(&rv);
    }
};

std::string url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

void print_rates(const char* title, const std::vector<Route>& routes, Transfer Route::*which) {
    const Route& direct = routes[0];
    const Route& ssh = routes[1];
    std::printf("%s: direct %s, ssh -L %s\n", title, rate_text(direct.*which).c_str(), rate_text(ssh.*which).c_str());
    for (size_t i = 2; i < routes.size(); ++i) {
        double r = (routes[i].*which).rate();
        std::printf("  %-24s %s  tunnel/ssh %s  tunnel/direct %s\n", routes[i].name.c_str(),
                    rate_text(routes[i].*which).c_str(), ratio(r, (ssh.*which).rate()).c_str(),
                    ratio(r, (direct.*which).rate()).c_str());
    }
    std::fflush(stdout);
}

// s.pages page loads, 0.3 s apart; a failed one counts at the cap. Loads
// alone are spaced like those beside the browsers: back to back they find
// every process of the route awake and run several times faster (direct
// TCP: 0.12 ms against 0.4 ms), which no route's ratio should count.
std::vector<double> time_pages(const Settings& s, int port, int* pages_failed) {
    std::vector<double> times;
    for (int i = 0; i < s.pages; ++i) {
        double t = timed_get(port, "/page.html", s.page_cap_s);
        if (t < 0) ++*pages_failed;
        times.push_back(t < 0 ? s.page_cap_s : t);
        usleep(300000);
    }
    return times;
}

// The route's rate and page time alone, then beside the stalled and slow
// browsers (the download and the page loads at the same time).
void beside_bad_readers(const Settings& s, Route* r, int* pages_failed) {
    std::string big = url(r->port, "big.bin");
    Transfer alone = fetch_all({}, {big}, s.cap_s);
    std::vector<double> page_alone = time_pages(s, r->port, pages_failed);
    BadReaders bad;
    if (!bad_readers_start(&bad, r->port, "/big.bin", s.stalled, s.slow, s.slow_rate)) {
        std::printf("  %-24s the misbehaving browsers could not connect\n", r->name.c_str());
        bad_readers_stop(&bad);
        return;
    }
    sleep(1);
    Transfer beside;
    std::thread download([&] { beside = fetch_all({}, {big}, s.cap_s); });
    std::vector<double> page_beside = time_pages(s, r->port, pages_failed);
    download.join();
    long slow_bytes = bad.slow_bytes.load();
    bad_readers_stop(&bad);
    double pa = percentile(page_alone, 50), pb = percentile(page_beside, 50);
    std::printf("  %-24s download %s against %s alone: %s; page median %.1f ms%s against %.1f ms alone: %s x; "
                "slow readers got %ld KB\n",
                r->name.c_str(), rate_text(beside).c_str(), rate_text(alone).c_str(),
                ratio(beside.rate(), alone.rate()).c_str(), pb * 1000, pb >= s.page_cap_s ? " (cut)" : "", pa * 1000,
                ratio(pb, pa).c_str(), slow_bytes / 1000);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    int status = read_options(argc, argv, &s);
    if (status != 0) return status < 0 ? 0 : status;
    if (!routes_prepare("speed_bench")) return 1;
    auto t_run = Clock::now();
    double load_start = load_average();
    Lab lab;
    if (!rendezvous_start(&lab.rv, TESSEL_RENDEZVOUS_BIN) || !web_start(&lab.web)) {
        std::fprintf(stderr, "speed_bench: the rendezvous service or nginx did not start\n");
        return 1;
    }
    cleanup_track(lab.rv.proc.pid);
    cleanup_track(lab.web.proc.pid);
    size_t big = size_t(s.size_mb) << 20;
    web_add_file(&lab.web, "big.bin", big, 1);
    web_add_file(&lab.web, "page.html", 4096, 2);
    if (!ssh_route_start(&lab.ssh, "", "127.0.0.1", free_tcp_port(), "", free_tcp_port(), "127.0.0.1",
                         lab.web.port)) {
        return 1;
    }
    TunnelSetup setup;
    setup.server = "127.0.0.1:" + std::to_string(lab.rv.port);
    setup.password_file = routes_password_file();
    setup.url = url(lab.web.port, "");
    setup.allow = "127.0.0.0/8";
    setup.pin_local = true;
    std::vector<Route> routes(2);
    routes[0].name = "direct";
    routes[0].port = lab.web.port;
    routes[1].name = "ssh -L";
    routes[1].port = lab.ssh.local_port;
    routes[1].ssh = &lab.ssh;
    for (const std::string& mode : s.modes) {
        lab.tunnels.push_back(std::make_unique<TunnelRoute>());
        TunnelRoute* t = lab.tunnels.back().get();
        if (!tunnel_gateway_start(t, setup, mode, "BENCH-" + std::to_string(lab.tunnels.size())) ||
            !tunnel_tool_start(t, setup)) {
            return 1;
        }
        Route r;
        r.name = "tunnel (" + mode + ")";
        r.port = t->local_port;
        r.tunnel = t;
        routes.push_back(r);
    }
    std::printf("speed_bench: %d MiB, best of %d; %d parallel; cap %.0f s; load average %.2f at the start\n",
                s.size_mb, s.tries, s.parallel, s.cap_s, load_start);
    std::fflush(stdout);

    // The big download, taking turns so that the load of the moment falls
    // on every route; then the parallel ones. The CPU of each route's own
    // processes is counted over both.
    for (Route& r : routes) r.ticks = -r.ticks_now();
    for (int i = 0; i < s.tries; ++i) {
        for (Route& r : routes) {
            Transfer t = fetch_all({}, {url(r.port, "big.bin")}, s.cap_s);
            r.bytes_moved += t.bytes;
            if (t.rate() > r.single.rate() || i == 0) r.single = t;
            if (r.tunnel != nullptr) tunnel_drain(r.tunnel);
        }
    }
    print_rates((std::to_string(s.size_mb) + " MiB download").c_str(), routes, &Route::single);
    for (Route& r : routes) {
        r.parallel = fetch_all({}, std::vector<std::string>(size_t(s.parallel), url(r.port, "big.bin")), s.cap_s);
        r.bytes_moved += r.parallel.bytes;
        if (r.tunnel != nullptr) tunnel_drain(r.tunnel);
    }
    print_rates((std::to_string(s.parallel) + " parallel downloads, in all").c_str(), routes, &Route::parallel);
    for (Route& r : routes) r.ticks += r.ticks_now();

    auto per_gb = [](const Route& r) {
        return r.bytes_moved > 0 ? ticks_to_seconds(r.ticks) / (r.bytes_moved / 1e9) : 0;
    };
    double ssh_cpu = per_gb(routes[1]);
    std::printf("CPU per GB over those downloads: ssh + sshd %.2f s/GB (%.1f GB)\n", ssh_cpu,
                routes[1].bytes_moved / 1e9);
    for (size_t i = 2; i < routes.size(); ++i) {
        std::printf("  %-24s tesselweb + tessel-gateway %.2f s/GB (%.2f GB)  ratio to ssh %s\n",
                    routes[i].name.c_str(), per_gb(routes[i]), routes[i].bytes_moved / 1e9,
                    ratio(per_gb(routes[i]), ssh_cpu).c_str());
    }
    std::fflush(stdout);

    std::printf("beside %d stalled and %d slow (%d KB/s) browsers: a %d MiB download and a 4 KiB page (median of "
                "%d, cap %.0f s) against alone\n",
                s.stalled, s.slow, s.slow_rate / 1024, s.size_mb, s.pages, s.page_cap_s);
    int pages_failed = 0;
    for (Route& r : routes) beside_bad_readers(s, &r, &pages_failed);
    if (pages_failed > 0) std::printf("  (%d page loads failed; counted at the cap)\n", pages_failed);
    std::printf("speed_bench: %.0f s in all; load average %.2f at the start, %.2f at the end\n", seconds_since(t_run),
                load_start, load_average());
    return 0;
}
