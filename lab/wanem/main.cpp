// tessel-wanem: the lab's WAN between network namespaces. One TUN device per
// endpoint; IPv4 packets read from any of them go to the endpoint holding the
// destination address, delayed, lost, duplicated, reordered and paced on the
// way as the options say.
#include "lab/wanem/forward.h"
#include "program/program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// These values are the exit codes promised at the end of USAGE, so the two have to change
// together.
enum {
    EXIT_STOPPED = 0,               // stopped by a signal, or --help, --version
    EXIT_FAILED = 1,                // a TUN could not be made, or polling failed
    EXIT_BAD_ARGS = 2,
};

// The ids tie a row of OPTIONS to a case in parse_options. They must stay distinct from OPTION_END
// and OPTION_ERROR, which the same reader.next() call returns.
enum {
    OPT_DELAY,
    OPT_JITTER,
    OPT_LOSS,
    OPT_DUPLICATE,
    OPT_REORDER,
    OPT_RATE,
    OPT_QUEUE_MS,
    OPT_SEED,
    OPT_STATS,
    OPT_VERBOSE,
    OPT_HELP,
    OPT_VERSION,
};

// Each row gives the long name, the short letter or 0, whether a value follows, and the id. The
// long names of the impairments must equal the keys impairment_set knows, since parse_options
// passes them on as they are.
constexpr OptionSpec OPTIONS[] = {
    {"delay", 0, true, OPT_DELAY},       {"jitter", 0, true, OPT_JITTER},   {"loss", 0, true, OPT_LOSS},
    {"duplicate", 0, true, OPT_DUPLICATE}, {"reorder", 0, true, OPT_REORDER}, {"rate", 0, true, OPT_RATE},
    {"queue-ms", 0, true, OPT_QUEUE_MS}, {"seed", 0, true, OPT_SEED},       {"stats", 0, false, OPT_STATS},
    {"verbose", 'v', false, OPT_VERBOSE}, {"help", 'h', false, OPT_HELP},  {"version", 0, false, OPT_VERSION},
};

const char USAGE[] =
    "Usage: tessel-wanem [OPTION...] ENDPOINT...\n"
    "A WAN between network namespaces, for the lab and the benchmarks.\n"
    "\n"
    "ENDPOINT is NETNS:IFNAME:ADDR[,ADDR...][@KEY=VALUE[,KEY=VALUE...]]: a TUN\n"
    "device IFNAME (no packet info) is made in the network namespace NETNS\n"
    "(/run/netns/NETNS, as `ip netns` names it), and IPv4 packets for any ADDR\n"
    "are written to it. Addresses and routes are left to the caller, to be set\n"
    "once \"ready\" is printed. Packets for no endpoint's address, IPv6 and\n"
    "malformed packets are dropped. KEY=VALUE overrides an impairment below for\n"
    "the packets sent to that endpoint: delay, jitter, loss, duplicate,\n"
    "reorder, rate, queue-ms (e.g. ns-a:wan0:198.51.100.2@delay=80,loss=1).\n"
    "\n"
    "Impairments act on each endpoint's incoming direction, in this order:\n"
    "      --loss PCT       drop this share of packets (0..100, decimals allowed)\n"
    "      --duplicate PCT  send this share twice; the copy is impaired on its own\n"
    "      --rate MBIT      token bucket of MBIT Mbit/s (bursts of 1 ms of rate, at\n"
    "                       least two full packets); packets wait their turn\n"
    "      --queue-ms MS    a packet that would wait more than MS ms for the rate\n"
    "                       is dropped (tail drop; default 100)\n"
    "      --delay MS       hold every packet MS ms (decimals allowed)\n"
    "      --jitter MS      add a uniform -MS..+MS to the delay; a packet still\n"
    "                       never leaves before the one queued ahead of it, so\n"
    "                       jitter alone keeps the order\n"
    "      --reorder PCT    this share of packets skips the delay line and leaves\n"
    "                       as soon as the rate lets it, ahead of the packets\n"
    "                       still waiting out their delay (needs --delay)\n"
    "      --seed N         seed of the generator behind every draw (default 1);\n"
    "                       the same seed and the same packets give the same run\n"
    "\n"
    "      --stats          counters of each endpoint on standard error at exit\n"
    "  -v, --verbose        log more\n"
    "  -h, --help           this text\n"
    "      --version        the version\n"
    "\n"
    "Prints \"ready\" on standard output once every TUN exists; SIGTERM or SIGINT\n"
    "stop it (exit 0) and the TUN devices go away with it. Exit 1: a TUN could\n"
    "not be made; 2: bad arguments.\n";

// What the command line asked for, before any device exists. imp holds the impairments given as
// options; main copies it into each endpoint and applies that endpoint's overrides on top.
struct Config {
    Impairment imp;
    uint64_t seed = 1;
    bool stats = false;
    bool verbose = false;
    std::vector<EndpointSpec> endpoints;
};

enum ParseResult { PARSE_OK, PARSE_HELP, PARSE_VERSION, PARSE_ERROR };

// Handles the options first and the endpoints after them. Help and version return at once, so they
// work without an ENDPOINT, but an error in an earlier option is reported first. *error is set
// only for PARSE_ERROR.
ParseResult parse_options(int argc, char** argv, Config* config, std::string* error) {
    OptionReader reader(argc, argv, OPTIONS, true);
    std::string value;
    for (;;) {
        int id = reader.next(&value);
        if (id == OPTION_END) break;
        if (id == OPTION_ERROR) {
            *error = reader.error();
            return PARSE_ERROR;
        }
        switch (id) {
        case OPT_HELP: return PARSE_HELP;
        case OPT_VERSION: return PARSE_VERSION;
        case OPT_STATS: config->stats = true; break;
        case OPT_VERBOSE: config->verbose = true; break;
        case OPT_SEED: {
            char* end = nullptr;
            // strtoull reports overflow only through errno and leaves it alone on success, so an
            // old value has to be cleared first.
            errno = 0;
            unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
            // An empty value needs its own test because strtoull turns it into 0 with nothing left
            // over. Base 10 stops at the x of "0x10", which the check on *end then rejects.
            if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0) {
                *error = "option --seed needs a whole number, not " + value;
                return PARSE_ERROR;
            }
            config->seed = seed;
            break;
        }
        // Takes every option without a case of its own to be an impairment. A new option of
        // another kind needs a case above, or it ends here as an unknown impairment.
        default: {
            // Drops the leading "--", so "--queue-ms" becomes the key "queue-ms".
            std::string key = reader.option_name().substr(2);
            std::string why;
            if (!impairment_set(&config->imp, key, value, &why)) {
                *error = "option --" + why;
                return PARSE_ERROR;
            }
        }
        }
    }
    if (reader.index() >= argc) {
        *error = "no ENDPOINT given";
        return PARSE_ERROR;
    }
    for (int i = reader.index(); i < argc; ++i) {
        EndpointSpec spec;
        if (!parse_endpoint(argv[i], &spec, error)) return PARSE_ERROR;
        config->endpoints.push_back(std::move(spec));
    }
    return PARSE_OK;
}

// Every address belongs to one endpoint, every device name to one namespace.
bool check_endpoints(const std::vector<Endpoint>& endpoints, std::string* error) {
    // Compares each pair once, the later endpoint against those before it. This matters to the
    // forwarder, whose sorted route table yields a single endpoint per address. An address
    // repeated within one endpoint is not reported, and both entries lead to the same place.
    for (size_t i = 0; i < endpoints.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const EndpointSpec& a = endpoints[i].spec;
            const EndpointSpec& b = endpoints[j].spec;
            if (a.netns == b.netns && a.ifname == b.ifname) {
                *error = "endpoint " + a.netns + ":" + a.ifname + " is given twice";
                return false;
            }
            for (uint32_t x : a.addresses) {
                for (uint32_t y : b.addresses) {
                    if (x == y) {
                        *error = "an address of " + a.netns + ":" + a.ifname + " is also " + b.netns + ":" +
                                 b.ifname + "'s";
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace

// Checks all arguments before opening a device, so a bad argument exits with 2 and leaves no TUN
// behind.
int main(int argc, char** argv) {
    Config config;
    std::string error;
    switch (parse_options(argc, argv, &config, &error)) {
    case PARSE_HELP: std::fputs(USAGE, stdout); return EXIT_STOPPED;
    case PARSE_VERSION: print_version("tessel-wanem"); return EXIT_STOPPED;
    case PARSE_ERROR: print_usage_error("tessel-wanem", error); return EXIT_BAD_ARGS;
    case PARSE_OK: break;
    }
    std::vector<Endpoint> endpoints;
    for (EndpointSpec& spec : config.endpoints) {
        Endpoint ep;
        // Starts from the impairments given as options and replaces only the overridden keys:
        // --loss 1 with @delay=80 gives that endpoint both. Parsing is complete by now, so the
        // copy holds the final option values.
        ep.imp = config.imp;
        for (const auto& [key, value] : spec.overrides) {
            if (!impairment_set(&ep.imp, key, value, &error)) {
                print_usage_error("tessel-wanem", "endpoint " + spec.netns + ":" + spec.ifname + ": " + error);
                return EXIT_BAD_ARGS;
            }
        }
        // The move has to follow the loop, which reads the overrides and names from spec.
        ep.spec = std::move(spec);
        endpoints.push_back(std::move(ep));
    }
    if (!check_endpoints(endpoints, &error)) {
        print_usage_error("tessel-wanem", error);
        return EXIT_BAD_ARGS;
    }
    log_setup("tessel-wanem", config.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_NOTICE);
    // Done before the first TUN is made and before "ready" is printed, so a caller may send the
    // stop signal as soon as it sees that line.
    if (!stop_signals_install()) {
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    int status = EXIT_STOPPED;
    for (Endpoint& ep : endpoints) {
        ep.fd = tun_open_in_netns(ep.spec.netns, ep.spec.ifname, &error);
        if (ep.fd < 0) {
            log_write(LOG_LEVEL_ERROR, "%s", error.c_str());
            status = EXIT_FAILED;
            // Endpoints after the failed one keep fd at -1, which the cleanup at the end tests
            // for.
            break;
        }
        log_write(LOG_LEVEL_INFO, "%s:%s made; impairments on the way in: %s", ep.spec.netns.c_str(),
                  ep.spec.ifname.c_str(), impairment_describe(ep.imp).c_str());
    }
    if (status == EXIT_STOPPED) {
        log_write(LOG_LEVEL_NOTICE, "seed %llu, %zu endpoints, impairments: %s", (unsigned long long)config.seed,
                  endpoints.size(), impairment_describe(config.imp).c_str());
        std::fputs("ready\n", stdout);
        // Standard output to a pipe is buffered, so without the flush a script waiting for "ready"
        // would not see it while the loop runs.
        std::fflush(stdout);
        if (!forward_run(&endpoints, config.seed, &error)) {
            log_write(LOG_LEVEL_ERROR, "%s", error.c_str());
            status = EXIT_FAILED;
        }
    }
    // Reached after a failure as well as after a stop. The TUNs are not made persistent, so
    // closing the descriptor removes the device.
    for (Endpoint& ep : endpoints) {
        if (ep.fd >= 0) close(ep.fd);
        if (config.stats) log_write(LOG_LEVEL_NOTICE, "%s", forward_counters_line(ep).c_str());
    }
    return status;
}
