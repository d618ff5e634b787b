// Command line of tessel-rendezvous.
#include "rendezvous/options.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: tessel-rendezvous --listen ADDR[,ADDR...] [options]\n"
    "\n"
    "Runs a family of rendezvous servers in one process: every listed IPv4\n"
    "address gets a server on the UDP port and a NAT test helper on port + 1.\n"
    "Clients learn the list of servers, their public address, their NAT type,\n"
    "log in and keep their session alive, and are introduced to the peers they\n"
    "ask for. Every introduction is offered relay endpoints: UDP ports on the\n"
    "relay address that pass datagrams between the two sides of that link only.\n"
    "Runs in the foreground; SIGINT or SIGTERM stop it.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR[,ADDR...]    IPv4 addresses to serve on (required, at most 16)\n"
    "  --port N                   UDP port of the servers (default 8888)\n"
    "  --keepalive-interval S     keep-alive interval told to clients, 6..60 s (default 30)\n"
    "  --rtt-limit MS             round-trip limit told to clients, ms, 0 = none (default 0)\n"
    "  --relogin-interval S       seconds after which clients log in again (default 300)\n"
    "  --link-allowance N         links a client accepts beyond its base (default 5)\n"
    "  --max-clients N            clients kept online at once (default 10000)\n"
    "  --relay-address ADDR       IPv4 address of the relay endpoints (default: the\n"
    "                             last --listen address); peers must reach it, and its\n"
    "                             text must not contain a peer's address text, since\n"
    "                             peers tell relays from other candidates by substring\n"
    "  --relay-ports LOW-HIGH     UDP ports of the relay endpoints (default port + 2 to\n"
    "                             port + 101; ports another program holds are skipped)\n"
    "  --max-relays N             relay endpoints open at once, 0 = none (default 100)\n"
    "  --relay-idle S             a relay endpoint ends after S seconds without a\n"
    "                             datagram from either side (default 60)\n"
    "  --relay-lifetime S         and S seconds after it opened (default 14400)\n"
    "  --relay-lists WHICH        first, second or both: the relay lists offered\n"
    "                             (fields 9 and 10 of a forwarded request; default both)\n"
    "  --force-relay              forward link requests without the requester's public\n"
    "                             address, so that peers meet through relays (diagnosis)\n"
    "  --round-constant HEX       the datagram cipher's round constant, when not the default\n"
    "  --verbose                  one line per event on standard error\n"
    "  --help                     this text\n"
    "\n"
    "Prints \"listening on ...\" once the sockets are bound. Exit status: 0 after\n"
    "a signal, 1 when a socket cannot be bound, 2 for bad arguments.\n";

bool read_int(const std::string& text, int low, int high, int* out) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || p != end || text.empty() || value < low || value > high) return false;
    *out = value;
    return true;
}

bool read_hex32(std::string text, uint32_t* out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value, 16);
    if (ec != std::errc() || p != end || text.empty()) return false;
    *out = value;
    return true;
}

// A strict dotted IPv4 text, as the server list hands it to clients.
bool is_dotted_ipv4(const std::string& text) {
    in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    char canonical[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, canonical, sizeof canonical);
    return text == canonical && addr.s_addr != 0;
}

bool read_addresses(const std::string& list, RvOptions* out, std::string* error) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        start = end + 1;
        if (!is_dotted_ipv4(item)) {
            *error = "--listen: \"" + item + "\" is not a dotted IPv4 address";
            return false;
        }
        for (const std::string& known : out->addresses) {
            if (known == item) {
                *error = "--listen: " + item + " is listed twice";
                return false;
            }
        }
        if (out->addresses.size() >= RV_MAX_ADDRESSES) {
            *error = "--listen: at most " + std::to_string(RV_MAX_ADDRESSES) + " addresses";
            return false;
        }
        out->addresses.push_back(item);
    }
    return true;
}

// "LOW-HIGH", two ports with LOW <= HIGH.
bool read_port_range(const std::string& text, RvOptions* out) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    int low = 0, high = 0;
    if (!read_int(text.substr(0, dash), 1, 65535, &low) || !read_int(text.substr(dash + 1), 1, 65535, &high) ||
        low > high) {
        return false;
    }
    out->relay_port_low = uint16_t(low);
    out->relay_port_high = uint16_t(high);
    return true;
}

bool read_relay_lists(const std::string& text, int* out) {
    const struct {
        const char* name;
        int lists;
    } kNames[] = {{"first", RELAY_LIST_FIRST}, {"second", RELAY_LIST_SECOND}, {"both", RELAY_LISTS_BOTH}};
    for (const auto& n : kNames) {
        if (text == n.name) {
            *out = n.lists;
            return true;
        }
    }
    return false;
}

// The relay ports follow the server port, so that services on different
// ports of one host do not share a range. At the very top of the port space
// the range lies below the port instead.
void default_relay_ports(RvOptions* out) {
    int low = out->port + RV_RELAY_PORTS_OFFSET;
    if (low > 65535) low = out->port - RV_RELAY_PORTS_COUNT;
    int high = low + RV_RELAY_PORTS_COUNT - 1;
    if (high > 65535) high = 65535;
    out->relay_port_low = uint16_t(low);
    out->relay_port_high = uint16_t(high);
}

}  // namespace

const char* options_usage() {
    return kUsage;
}

int parse_options(int argc, const char* const* argv, RvOptions* out, std::string* error) {
    *out = RvOptions();
    bool ports_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") return OPTIONS_HELP;
        const struct {
            const char* name;
            bool* target;
        } flags[] = {{"--verbose", &out->verbose}, {"--force-relay", &out->force_relay}};
        bool* flag = nullptr;
        for (const auto& f : flags) {
            if (arg == f.name) flag = f.target;
        }
        if (flag != nullptr) {
            if (has_value) {
                *error = arg + " takes no value";
                return OPTIONS_BAD;
            }
            *flag = true;
            continue;
        }
        int port = out->port;
        struct NumberOption {
            const char* name;
            int low, high;
            int* target;
        } numbers[] = {
            {"--port", 1, 65534, &port},  // port + 1 must be a port too
            {"--keepalive-interval", RV_MIN_KEEPALIVE_S, RV_MAX_KEEPALIVE_S, &out->keepalive_s},
            {"--rtt-limit", 0, RV_MAX_RTT_LIMIT_MS, &out->rtt_limit_ms},
            {"--relogin-interval", RV_MIN_RELOGIN_S, RV_MAX_RELOGIN_S, &out->relogin_s},
            {"--link-allowance", 0, RV_MAX_LINK_ALLOWANCE, &out->link_allowance},
            {"--max-clients", 1, RV_MAX_MAX_CLIENTS, &out->max_clients},
            {"--max-relays", 0, RV_MAX_MAX_RELAYS, &out->max_relays},
            {"--relay-idle", RV_MIN_RELAY_IDLE_S, RV_MAX_RELAY_IDLE_S, &out->relay_idle_s},
            {"--relay-lifetime", RV_MIN_RELAY_LIFETIME_S, RV_MAX_RELAY_LIFETIME_S, &out->relay_lifetime_s},
        };
        const NumberOption* number = nullptr;
        for (const NumberOption& n : numbers) {
            if (arg == n.name) number = &n;
        }
        const char* const texts[] = {"--listen", "--round-constant", "--relay-address", "--relay-ports",
                                     "--relay-lists"};
        bool is_text = false;
        for (const char* t : texts) is_text = is_text || arg == t;
        if (number == nullptr && !is_text) {
            *error = "unknown option \"" + arg + "\" (see --help)";
            return OPTIONS_BAD;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return OPTIONS_BAD;
            }
            value = argv[++i];
        }
        if (number != nullptr) {
            if (!read_int(value, number->low, number->high, number->target)) {
                *error = arg + ": \"" + value + "\" is not a number from " + std::to_string(number->low) + " to " +
                         std::to_string(number->high);
                return OPTIONS_BAD;
            }
            out->port = uint16_t(port);
        } else if (arg == "--listen") {
            if (!read_addresses(value, out, error)) return OPTIONS_BAD;
        } else if (arg == "--relay-address") {
            if (!is_dotted_ipv4(value)) {
                *error = "--relay-address: \"" + value + "\" is not a dotted IPv4 address";
                return OPTIONS_BAD;
            }
            out->relay_address = value;
        } else if (arg == "--relay-ports") {
            if (!read_port_range(value, out)) {
                *error = "--relay-ports: \"" + value + "\" is not LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
                return OPTIONS_BAD;
            }
            ports_given = true;
        } else if (arg == "--relay-lists") {
            if (!read_relay_lists(value, &out->relay_lists)) {
                *error = "--relay-lists: \"" + value + "\" is not first, second or both";
                return OPTIONS_BAD;
            }
        } else {
            if (!read_hex32(value, &out->round_constant)) {
                *error = arg + ": \"" + value + "\" is not a 32-bit hexadecimal number";
                return OPTIONS_BAD;
            }
            out->round_constant_set = true;
        }
    }
    if (out->addresses.empty()) {
        *error = "--listen is required (see --help)";
        return OPTIONS_BAD;
    }
    if (out->relay_address.empty()) out->relay_address = out->addresses.back();
    if (!ports_given) default_relay_ports(out);
    return OPTIONS_OK;
}
