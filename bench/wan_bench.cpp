// A big download across emulated WAN paths (tessel-wanem between two network
// namespaces): plain TCP, `ssh -L` and the tunnel per gateway mode, across
// the same path in one run. Needs root.
//
//   wan_bench [--path NAME]... [--mode MODE]... [--size-mb N] [--cap S] [--one-way-loss] [--pages]
//             [--quick]
//
// The tool's namespace holds curl, ssh and `tesselweb connect`; the server's
// holds nginx, our rendezvous service, sshd and the gateways. The emulator
// joins them, so every packet between the two, the tool's talk with the
// rendezvous service too, crosses the emulated path.
#include "bench/measure.h"
#include "bench/netns.h"
#include "bench/routes.h"
#include "program/program.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The two sides share no subnet, and add_addresses puts each address on as a /32, so the peer is
// reached through the default route over wan0.
constexpr const char* TOOL_ADDR = "198.51.100.2";
constexpr const char* SERVER_ADDR = "203.0.113.1";
constexpr const char* SERVER_ADDR2 = "203.0.113.2";    // the rendezvous service's second address
constexpr int WEB_PORT = 8080;
constexpr int SSH_PORT = 2222;
constexpr int SSH_LOCAL_PORT = 18080;
// Goes to the emulator and into the report's first line; kUsage spells out the same 100, so change
// both together.
constexpr int RATE_MBIT = 100;

// An emulated path: round trip (half each way), loss each way, and the path
// whose rate is its loss-free baseline ("" for none).
struct Path {
    // What --path takes and, per route, the key under which main keeps the rates.
    const char* name;
    // wanem_start hands half of this to the emulator as its delay: 10 becomes "5".
    int rtt_ms;
    // In percent: 1 is one packet in a hundred.
    double loss;
    const char* baseline;
};
// Each loss-free path stands before the lossy ones that name it as baseline. The default run
// follows this order, so a baseline's rate is known by the time a lossy path is reported.
constexpr Path kPaths[] = {
    {"10", 10, 0, ""},    {"10-loss1", 10, 1, "10"},    {"50", 50, 0, ""},         {"50-loss1", 50, 1, "50"},
    {"100", 100, 0, ""},  {"100-loss1", 100, 1, "100"}, {"20", 20, 0, ""},         {"20-loss5", 20, 5, "20"},
    {"20-loss20", 20, 20, "20"},
};

struct Settings {
    // Kept in the order given, and a path named twice runs twice. Empty means not chosen;
    // read_options then fills in the defaults.
    std::vector<std::string> paths, modes;
    int size_mb = 64;
    double cap_s = 30;
    bool one_way_loss = false;      // loss only towards the tool (the data's direction)
    bool pages = false;             // also time a small page alone and beside the download
};

// The loads beside the download start at 1.5 s and have 0.3 s between them, so the download must
// last some seconds for them to overlap. At 100 Mbit/s, 64 MiB takes at least 5.4 s; 8 MiB would
// be through after 0.7 s, before the first load.
enum {
    PAGE_LOADS = 5,                 // page loads alone and beside the download, each
    PAGE_START_MS = 1500,           // the first load beside waits this long into the download
    PAGE_GAP_MS = 300,
    PAGE_CAP_S = 10,
};

const char kUsage[] =
    "Usage: wan_bench [--path NAME]... [--mode MODE]... [--size-mb N] [--cap S]\n"
    "                 [--one-way-loss] [--pages] [--quick]\n"
    "\n"
    "A big download across paths emulated by tessel-wanem (100 Mbit/s each way):\n"
    "plain TCP, ssh -L and the tunnel per gateway mode across the same path, in\n"
    "one run. Needs root (network namespaces) and /usr/sbin/sshd.\n"
    "\n"
    "  --path NAME   repeatable; 10, 50, 100 (ms round trip) with -loss1 (1 %\n"
    "                each way), and 20, 20-loss5, 20-loss20 (default: all)\n"
    "  --mode MODE   gateway mode, repeatable: ours, no-fast, no-extensions\n"
    "                (default: ours and no-extensions)\n"
    "  --size-mb N   size of the download, MiB (default 64)\n"
    "  --cap S       seconds a download may take before it is cut (default 30)\n"
    "  --one-way-loss  loss only on the way to the tool (the data's way), not\n"
    "                on the acknowledgements' and requests' way\n"
    "  --pages       also time a small page, alone and while the download runs\n"
    "                (the median of 5 loads each)\n"
    "  --quick       paths 10, 100-loss1, 20, 20-loss5 with a 10 s cap\n"
    "  --help        this text\n";

// Null for an unknown name. read_options turns such names away, which is why main can dereference
// the result unchecked; names added to the --quick list must be in kPaths too.
const Path* find_path(const std::string& name) {
    for (const Path& p : kPaths) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

// 0 means run, 2 a usage error, and -1 that the help was printed, which main turns into exit
// status 0.
int read_options(int argc, char** argv, Settings* s) {
    enum { OPT_HELP, OPT_PATH, OPT_MODE, OPT_SIZE, OPT_CAP, OPT_QUICK, OPT_ONE_WAY, OPT_PAGES };
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP}, {"path", 0, true, OPT_PATH}, {"mode", 0, true, OPT_MODE},
        {"size-mb", 0, true, OPT_SIZE}, {"cap", 0, true, OPT_CAP},   {"quick", 0, false, OPT_QUICK},
        {"one-way-loss", 0, false, OPT_ONE_WAY}, {"pages", 0, false, OPT_PAGES},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    // 0 stands for "no --cap given"; read_count takes nothing below 1, so a real cap can't be
    // mistaken for it.
    int cap = 0;
    bool quick = false;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        bool ok = true;
        switch (id) {
        case OPTION_ERROR: print_usage_error("wan_bench", reader.error()); return 2;
        case OPT_HELP: std::fputs(kUsage, stdout); return -1;
        case OPT_PATH:
            if (find_path(value) == nullptr) {
                print_usage_error("wan_bench", "no path " + value);
                return 2;
            }
            s->paths.push_back(value);
            break;
        case OPT_MODE:
            if (!routes_take_mode("wan_bench", value, &s->modes)) return 2;
            break;
        case OPT_SIZE: ok = read_count(value, 1, 4096, &s->size_mb); break;
        // cap_s is set even when the number is refused, but then the check below returns 2 and the
        // settings go unused.
        case OPT_CAP: ok = read_count(value, 1, 600, &cap); s->cap_s = cap; break;
        case OPT_QUICK: quick = true; break;
        case OPT_ONE_WAY: s->one_way_loss = true; break;
        case OPT_PAGES: s->pages = true; break;
        }
        if (!ok) {
            print_usage_error("wan_bench", reader.option_name() + " takes a number in its range, not " + value);
            return 2;
        }
    }
    // Decided after the loop so that the order of the options doesn't matter: --quick with --cap
    // 20 keeps 20 s either way round.
    if (quick && cap == 0) s->cap_s = 10;
    if (s->paths.empty()) {
        // --quick picks paths only when none were named: --quick --path 50 runs path 50 alone,
        // with the 10 s cap.
        if (quick) s->paths = {"10", "100-loss1", "20", "20-loss5"};
        for (const Path& p : kPaths) {
            if (!quick) s->paths.push_back(p.name);
        }
    }
    if (s->modes.empty()) s->modes = {"ours", "no-extensions"};
    return 0;
}

// A download, with the page's times in milliseconds alone and beside it
// when they were asked for (a failed load counts as the cap).
struct Route {
    // The default stands for a route that never carried a download: main keeps such a Route when
    // ssh or a tunnel doesn't come up, so the route still gets its line in the report.
    Transfer download{0, 0, false, true};
    // -1 means not measured. With --pages it is also what gets printed for a route that didn't
    // come up.
    double page_alone_ms = -1;
    double page_beside_ms = -1;
};

// A load that failed or was cut counts as 10000 ms, so it pushes the median up instead of passing
// for a fast one; a load of 0.25 s gives 250.
double page_ms(const std::vector<std::string>& prefix, const std::string& url) {
    Transfer t = fetch_all(prefix, {url}, PAGE_CAP_S);
    return t.failed || t.cut ? double(PAGE_CAP_S) * 1000 : t.seconds * 1000;
}

// The lone page loads come first, while the route carries nothing else. Then a second thread loads
// the page while this one runs the download, so both share the route.
Route run_route(const Settings& s, const std::vector<std::string>& prefix, const std::string& base) {
    Route r;
    std::vector<double> alone, beside;
    for (int i = 0; s.pages && i < PAGE_LOADS; ++i) alone.push_back(page_ms(prefix, base + "index.html"));
    std::thread pages;
    if (s.pages) {
        // The thread uses this function's locals by reference, and beside belongs to it until the
        // join below.
        pages = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(PAGE_START_MS));
            for (int i = 0; i < PAGE_LOADS; ++i) {
                beside.push_back(page_ms(prefix, base + "index.html"));
                std::this_thread::sleep_for(std::chrono::milliseconds(PAGE_GAP_MS));
            }
        });
    }
    r.download = fetch_all(prefix, {base + "big.bin"}, s.cap_s);
    // Must come before beside is read and before the function returns: destroying a thread that is
    // still joinable ends the program. The page loads may outlast the download, so this can wait.
    if (pages.joinable()) pages.join();
    if (s.pages) {
        r.page_alone_ms = percentile(alone, 50);
        r.page_beside_ms = percentile(beside, 50);
    }
    return r;
}

// nginx in the namespace on SERVER_ADDR:WEB_PORT, its folder of its own.
bool nginx_start(ChildProcess* nginx, const std::string& ns, const std::string& dir) {
    // Both folders must exist before nginx starts: it makes the last part of a temp path such as
    // tmp/body itself, but not the parents. main later puts the files to serve into site.
    mkdir((dir + "/site").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before nginx reads it.
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log stderr warn;\nuser root;\n"
        << "events { worker_connections 256; }\nhttp {\n  access_log off;\n  client_body_temp_path " << dir
        << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n  fastcgi_temp_path " << dir
        << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n  scgi_temp_path " << dir
        << "/tmp/scgi;\n  default_type application/octet-stream;\n  sendfile on;\n  server { listen " << SERVER_ADDR
        << ":" << WEB_PORT << "; root " << dir << "/site; }\n}\n";
    std::vector<std::string> argv = netns_prefix(ns);
    // "daemon off;" keeps nginx in the foreground, so the pid from child_start stays that of the
    // running master and signals reach it.
    for (std::string a : {std::string("/usr/sbin/nginx"), std::string("-p"), dir, std::string("-c"),
                          dir + "/nginx.conf", std::string("-e"), std::string("stderr"), std::string("-g"),
                          std::string("daemon off;")}) {
        argv.push_back(a);
    }
    if (!child_start(nginx, argv)) return false;
    cleanup_track(nginx->pid);
    return true;
}

// The two namespaces and what runs in the server's for the whole run.
struct Lab {
    // Empty until main has made both namespaces; the destructor skips an empty name.
    std::string tool_ns, server_ns;
    std::string dir;
    ChildProcess nginx, rendezvous, wanem;
    SshRoute ssh;
    // Held by pointer so that a TunnelRoute keeps its address when the vector grows.
    std::vector<std::unique_ptr<TunnelRoute>> tunnels;
    // Runs on each return from main once the Lab exists, so after an early failure it also gets
    // children that were never started. The processes go first and the namespaces they live in
    // last.
    ~Lab() {
        for (auto& t : tunnels) tunnel_stop(t.get());
        ssh_route_stop(&ssh);
        stop_child(&wanem);
        stop_child(&rendezvous);
        // SIGQUIT is nginx's graceful shutdown.
        stop_child(&nginx, SIGQUIT);
        if (!tool_ns.empty()) netns_remove(tool_ns);
        if (!server_ns.empty()) netns_remove(server_ns);
    }
};

// The namespace's addresses on a device of its own (one end of a veth pair
// whose ends both stay inside), so that they outlive the emulator's TUN and
// the programs take them for a real interface's.
bool add_addresses(const std::string& ns, const std::vector<std::string>& addrs) {
    // Both ends are brought up because a veth end has a carrier only while its peer is up too.
    if (!run_quiet("ip -n " + ns + " link add d0 type veth peer name d1") ||
        !run_quiet("ip -n " + ns + " link set d0 up") || !run_quiet("ip -n " + ns + " link set d1 up")) {
        return false;
    }
    for (const std::string& a : addrs) {
        if (!run_quiet("ip -n " + ns + " addr add " + a + "/32 dev d0")) return false;
    }
    return true;
}

// The emulator for the path, and each namespace's default route through it.
bool wanem_start(Lab* lab, const Path& p, bool one_way_loss) {
    // Dividing by 2.0 keeps half milliseconds: a round trip of 25 would give "12.5", where integer
    // division would give 12.
    char delay[32], loss[32];
    std::snprintf(delay, sizeof delay, "%g", p.rtt_ms / 2.0);
    std::snprintf(loss, sizeof loss, "%g", p.loss);
    std::string tool_end = lab->tool_ns + ":wan0:" + TOOL_ADDR;
    // The general --loss is then "0" and only the tool's end carries the figure: path 20-loss5
    // gives --loss 0 and a tool end finishing in "@loss=5".
    if (one_way_loss) tool_end += std::string("@loss=") + loss;
    std::vector<std::string> argv = {TESSEL_WANEM_BIN, "--delay", delay, "--loss", one_way_loss ? "0" : loss,
                                     "--rate", std::to_string(RATE_MBIT), "--seed", "1", tool_end,
                                     lab->server_ns + ":wan0:" + SERVER_ADDR + "," + SERVER_ADDR2};
    std::string line;
    if (!child_start(&lab->wanem, argv, true)) return false;
    cleanup_track(lab->wanem.pid);
    // wan0 comes from the emulator, so the ip commands below have to wait for its "ready".
    if (!child_wait_for(&lab->wanem, "ready", &line, 5000)) return false;
    // The link must be up before a route can go through it. src makes connections leave with the
    // address held by d0, as none is put on wan0 here. All this is repeated for each path, since
    // wan0 goes away with its emulator.
    return run_quiet("ip -n " + lab->tool_ns + " link set wan0 up") &&
           run_quiet("ip -n " + lab->tool_ns + " route add default dev wan0 src " + TOOL_ADDR) &&
           run_quiet("ip -n " + lab->server_ns + " link set wan0 up") &&
           run_quiet("ip -n " + lab->server_ns + " route add default dev wan0 src " + SERVER_ADDR);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    int status = read_options(argc, argv, &s);
    if (status != 0) return status < 0 ? 0 : status;
    if (!routes_prepare("wan_bench")) return 1;
    auto t_run = Clock::now();
    double load_start = load_average();
    Lab lab;
    // The process id in the names keeps runs at the same time from clashing.
    std::string tag = std::to_string(getpid());
    lab.dir = temp_dir();
    if (!netns_add("wbt-" + tag) || !netns_add("wbs-" + tag)) {
        std::fprintf(stderr, "wan_bench: cannot make the network namespaces\n");
        return 1;
    }
    lab.tool_ns = "wbt-" + tag;
    lab.server_ns = "wbs-" + tag;
    // The addresses have to be there before nginx and the rendezvous service start, as both listen
    // on them; the emulator isn't needed for that.
    if (!add_addresses(lab.tool_ns, {TOOL_ADDR}) || !add_addresses(lab.server_ns, {SERVER_ADDR, SERVER_ADDR2})) {
        std::fprintf(stderr, "wan_bench: cannot address the namespaces\n");
        return 1;
    }
    if (!nginx_start(&lab.nginx, lab.server_ns, lab.dir)) return 1;
    // After nginx_start, which makes the site folder; nginx looks files up per request, so they
    // may appear while it runs. Random bytes don't compress, so no layer on the way can shrink the
    // download.
    run_quiet("dd if=/dev/urandom of=" + lab.dir + "/site/big.bin bs=1M count=" + std::to_string(s.size_mb));
    std::ofstream(lab.dir + "/site/index.html") << "bench\n";
    std::vector<std::string> rv_argv = netns_prefix(lab.server_ns);
    rv_argv.insert(rv_argv.end(), {TESSEL_RENDEZVOUS_BIN, "--listen", std::string(SERVER_ADDR) + "," + SERVER_ADDR2});
    std::string line;
    if (!child_start(&lab.rendezvous, rv_argv, true)) return 1;
    cleanup_track(lab.rendezvous.pid);
    // The gateways started below use this service, so it must be listening first.
    if (!child_wait_for(&lab.rendezvous, "listening", &line, 5000)) {
        std::fprintf(stderr, "wan_bench: the rendezvous service did not start\n");
        return 1;
    }
    TunnelSetup setup;
    setup.gateway_ns = lab.server_ns;
    setup.tool_ns = lab.tool_ns;
    setup.server = SERVER_ADDR;
    setup.password_file = routes_password_file();
    setup.url = "http://" + std::string(SERVER_ADDR) + ":" + std::to_string(WEB_PORT) + "/";
    setup.allow = std::string(SERVER_ADDR) + "/32";
    setup.tool_args = {"--connect-timeout", "60"};
    // 65 s, a little more than the 60 given to the tool, so that a tool that gives up does so
    // before this wait ends.
    setup.ready_timeout_ms = 65000;
    // One gateway per mode, started once and kept for all paths; only the tool's side is restarted
    // on each path. The route is added before its serial is made, so the serials run from WAN-1,
    // and each gateway has its own at the shared rendezvous service.
    for (const std::string& mode : s.modes) {
        lab.tunnels.push_back(std::make_unique<TunnelRoute>());
        if (!tunnel_gateway_start(lab.tunnels.back().get(), setup, mode, "WAN-" + std::to_string(lab.tunnels.size()))) {
            return 1;
        }
    }
    std::printf("wan_bench: %d MiB download per route, cap %.0f s, %d Mbit/s each way, loss %s; load "
                "average %.2f at the start\n",
                s.size_mb, s.cap_s, RATE_MBIT, s.one_way_loss ? "towards the tool only" : "each way", load_start);
    std::fflush(stdout);

    // Each route's rate per path, for the lossy paths' baselines.
    std::map<std::string, std::map<std::string, double>> rates;
    for (const std::string& name : s.paths) {
        const Path& p = *find_path(name);
        auto t_path = Clock::now();
        if (!wanem_start(&lab, p, s.one_way_loss)) {
            std::fprintf(stderr, "wan_bench: tessel-wanem did not come up\n");
            return 1;
        }
        std::vector<std::string> prefix = netns_prefix(lab.tool_ns);
        // tcp must be entry 0 and ssh entry 1, since the rates below are read by position. That is
        // why a failed ssh start still adds an empty Route.
        std::vector<std::pair<std::string, Route>> got;
        std::string direct = "http://" + std::string(SERVER_ADDR) + ":" + std::to_string(WEB_PORT) + "/";
        got.emplace_back("tcp", run_route(s, prefix, direct));
        if (ssh_route_start(&lab.ssh, lab.server_ns, SERVER_ADDR, SSH_PORT, lab.tool_ns, SSH_LOCAL_PORT, SERVER_ADDR,
                            WEB_PORT)) {
            got.emplace_back("ssh", run_route(s, prefix, "http://127.0.0.1:" + std::to_string(SSH_LOCAL_PORT) + "/"));
        } else {
            got.emplace_back("ssh", Route{});
        }
        ssh_route_stop(&lab.ssh);
        for (auto& t : lab.tunnels) {
            Route tr;
            // Under heavy loss the link request can fail; one more try.
            bool up = tunnel_tool_start(t.get(), setup);
            if (!up) {
                // Clears away what is left of the first attempt before the same TunnelRoute is
                // used again.
                tunnel_tool_stop(t.get());
                std::printf("  (the tool for %s did not come up; starting it once more)\n", t->mode.c_str());
                up = tunnel_tool_start(t.get(), setup);
            }
            if (up) {
                tr = run_route(s, prefix, "http://127.0.0.1:" + std::to_string(t->local_port) + "/");
            }
            // Stopped before the next tunnel's turn, so that two tools never share the path.
            tunnel_tool_stop(t.get());
            got.emplace_back("tunnel (" + t->mode + ")", tr);
        }
        // The next path needs an emulator with its own delay and loss; the figures are already in
        // got.
        stop_child(&lab.wanem);
        double tcp = got[0].second.download.rate(), ssh = got[1].second.download.rate();
        std::printf("path %-9s (%3d ms, loss %g %%): tcp %s, ssh -L %s  [%.0f s]\n", p.name, p.rtt_ms, p.loss,
                    rate_text(got[0].second.download).c_str(), rate_text(got[1].second.download).c_str(),
                    seconds_since(t_path));
        for (auto& [route, r] : got) {
            const Transfer& tr = r.download;
            // Stored ahead of the skip below, because the rates of tcp and ssh serve as baselines
            // too.
            rates[route][p.name] = tr.rate();
            if (route == "tcp" || route == "ssh") continue;
            std::printf("  %-24s %s  tunnel/tcp %s  tunnel/ssh %s", route.c_str(), rate_text(tr).c_str(),
                        ratio(tr.rate(), tcp).c_str(), ratio(tr.rate(), ssh).c_str());
            // count() comes first because operator[] would add a zero entry for a path that hasn't
            // run. A baseline counts only if it ran earlier: with --path 10-loss1 --path 10, or
            // 100-loss1 under --quick, no comparison is printed.
            if (*p.baseline != '\0' && rates[route].count(p.baseline) != 0) {
                std::printf("  against loss-free %s", ratio(tr.rate(), rates[route][p.baseline]).c_str());
            }
            std::printf("\n");
        }
        // A loop of its own because the page figures cover tcp and ssh as well, which the loop
        // above skips.
        for (auto& [route, r] : got) {
            if (s.pages) {
                std::printf("  page beside the download, %-10s %.0f ms against %.0f ms alone: %s x\n",
                            route.c_str(), r.page_beside_ms, r.page_alone_ms,
                            ratio(r.page_beside_ms, r.page_alone_ms).c_str());
            }
        }
        // Looking up tcp is enough: each finished path records a rate for both tcp and ssh, even
        // when ssh didn't start.
        if (*p.baseline != '\0' && rates["tcp"].count(p.baseline) != 0) {
            std::printf("  (against loss-free: tcp %s, ssh -L %s)\n", ratio(tcp, rates["tcp"][p.baseline]).c_str(),
                        ratio(ssh, rates["ssh"][p.baseline]).c_str());
        }
        // Output to a pipe or file is buffered in blocks; flushing shows each path's results as
        // soon as it is done.
        std::fflush(stdout);
    }
    std::printf("wan_bench: %.0f s in all; load average %.2f at the start, %.2f at the end\n", seconds_since(t_run),
                load_start, load_average());
    return 0;
}
