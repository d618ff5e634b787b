// The cost of the secure login and sealed frames, on loopback: the same
// gateway serves `tesselweb connect` with and without --no-extensions, in
// turns, and each tool's time to its first "Port:" line and one download
// are measured; direct TCP to the web server is the baseline of the run.
//
//   secure_bench [--rounds N] [--size-mb N]
//
// Starts our rendezvous service, nginx with its own config and our gateway
// (which takes both logins and logs which one each used), then per round
// one tool of each kind, one after the other.
#include "bench/measure.h"
#include "program/program.h"
#include "tests/support/child_process.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: secure_bench [--rounds N] [--size-mb N]\n"
    "\n"
    "Time to ready and download throughput through the tunnel with the secure\n"
    "login (sealed frames) and with the original login, same gateway, same run.\n"
    "\n"
    "  --rounds N   tools started per kind, taking turns (default 5)\n"
    "  --size-mb N  size of each download, MiB (default 64)\n"
    "  --help       this text\n";

int read_options(int argc, char** argv, int* rounds, int* size_mb) {
    enum { OPT_HELP, OPT_ROUNDS, OPT_SIZE };
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP},
        {"rounds", 0, true, OPT_ROUNDS},
        {"size-mb", 0, true, OPT_SIZE},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        bool ok = true;
        switch (id) {
        case OPTION_ERROR: print_usage_error("secure_bench", reader.error()); return 2;
        case OPT_HELP: std::fputs(kUsage, stdout); return -1;
        case OPT_ROUNDS: ok = read_count(value, 1, 100, rounds); break;
        case OPT_SIZE: ok = read_count(value, 1, 4096, size_mb); break;
        }
        if (!ok) {
            print_usage_error("secure_bench", reader.option_name() + " takes a number in its range, not " + value);
            return 2;
        }
    }
    return 0;
}

struct Kind {
    const char* name;
    bool secure;
    std::vector<double> ready_s;
    std::vector<double> rate;
};

struct Setup {
    int rv_port;
    int web_port;
    std::string password;
    size_t bytes;
};

// One tool of the kind: time to "Port:", one download, stop. False when it
// did not come up, the download failed, or the gateway logged the other login.
bool one_round(const Setup& s, ChildProcess* gw, Kind* kind) {
    std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--serial", "BENCH", "--url",
                                     "http://127.0.0.1:" + std::to_string(s.web_port) + "/", "--server",
                                     "127.0.0.1:" + std::to_string(s.rv_port), "--password-file", s.password,
                                     "--local-addresses", ""};
    if (!kind->secure) argv.push_back("--no-extensions");
    // A settings folder of its own, so that no tool finds the serial
    // remembered by an earlier one.
    setenv("XDG_CONFIG_HOME", temp_dir().c_str(), 1);
    ChildProcess cli;
    auto t0 = Clock::now();
    child_start(&cli, argv);
    std::string url, line;
    if (!child_read_line(&cli, &url, 10000) || !child_wait_for(&cli, "Port:", &line, 30000)) {
        std::fprintf(stderr, "secure_bench: a %s tool did not come up\n", kind->name);
        return false;
    }
    kind->ready_s.push_back(seconds_since(t0));
    std::string login;
    bool logged = false;
    while (!logged && child_read_line(gw, &login, 5000)) logged = login.find("login accepted") != std::string::npos;
    const char* want = kind->secure ? "(secure)" : "(plain)";
    if (login.find(want) == std::string::npos) {
        std::fprintf(stderr, "secure_bench: the gateway did not log a %s login: \"%s\"\n", want, login.c_str());
        return false;
    }
    int port = std::atoi(url.c_str() + 17);     // after "http://127.0.0.1:"
    double rate = download_rate("http://127.0.0.1:" + std::to_string(port) + "/big.bin", s.bytes, 1);
    child_signal(&cli, SIGTERM);
    child_wait(&cli, 5000);
    if (rate <= 0) {
        std::fprintf(stderr, "secure_bench: a download through a %s tool failed\n", kind->name);
        return false;
    }
    kind->rate.push_back(rate);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, size_mb = 64;
    int status = read_options(argc, argv, &rounds, &size_mb);
    if (status != 0) return status < 0 ? 0 : status;
    signal(SIGPIPE, SIG_IGN);
    Rendezvous rv;
    WebServer web;
    if (!rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN) || !web_start(&web)) {
        std::fprintf(stderr, "secure_bench: the rendezvous service or nginx did not start\n");
        return 1;
    }
    Setup s = {rv.port, web.port, temp_file("password", "bench password\n"), size_t(size_mb) << 20};
    chmod(s.password.c_str(), 0600);
    web_add_file(&web, "big.bin", s.bytes, 1);
    // Without --verbose: only state changes and logins are logged.
    ChildProcess gw;
    if (!child_start(&gw, {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(rv.port), "--serial",
                           "BENCH", "--password-file", s.password, "--allow", "127.0.0.0/8", "--local-addresses", ""},
                     true) ||
        !child_wait_for(&gw, "online", nullptr, 15000)) {
        std::fprintf(stderr, "secure_bench: the gateway did not come online\n");
        return 1;
    }

    Kind kinds[2] = {{"secure", true, {}, {}}, {"plain", false, {}, {}}};
    std::vector<double> direct;
    for (int r = 0; r < rounds; ++r) {
        direct.push_back(download_rate("http://127.0.0.1:" + std::to_string(web.port) + "/big.bin", s.bytes, 1));
        // The kinds take turns, each round starting with the other one.
        for (int k = 0; k < 2; ++k) {
            if (!one_round(s, &gw, &kinds[(r + k) % 2])) return 1;
        }
    }
    double d = percentile(direct, 50);
    std::printf("secure_bench: %d rounds, %d MiB downloads, medians\n", rounds, size_mb);
    std::printf("direct TCP (baseline)   %8.1f MB/s\n", d);
    for (const Kind& k : kinds) {
        std::printf("%-6s login: ready %.3f s (min %.3f, max %.3f)  download %8.1f MB/s  ratio to direct %.3f\n",
                    k.name, percentile(k.ready_s, 50), percentile(k.ready_s, 0), percentile(k.ready_s, 100),
                    percentile(k.rate, 50), d > 0 ? percentile(k.rate, 50) / d : 0);
    }
    double plain_rate = percentile(kinds[1].rate, 50);
    std::printf("secure against plain: throughput %.3f, time to ready %+.3f s\n",
                plain_rate > 0 ? percentile(kinds[0].rate, 50) / plain_rate : 0,
                percentile(kinds[0].ready_s, 50) - percentile(kinds[1].ready_s, 50));
    child_signal(&gw, SIGTERM);
    child_wait(&gw, 5000);
    web_stop(&web);
    rendezvous_stop(&rv);
    return 0;
}
