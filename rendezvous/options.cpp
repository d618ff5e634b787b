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
    "log in and keep their session alive. Runs in the foreground; SIGINT or\n"
    "SIGTERM stop it.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR[,ADDR...]    IPv4 addresses to serve on (required, at most 16)\n"
    "  --port N                   UDP port of the servers (default 8888)\n"
    "  --keepalive-interval S     keep-alive interval told to clients, 6..60 s (default 30)\n"
    "  --rtt-limit MS             round-trip limit told to clients, ms, 0 = none (default 0)\n"
    "  --relogin-interval S       seconds after which clients log in again (default 300)\n"
    "  --link-allowance N         links a client accepts beyond its base (default 5)\n"
    "  --max-clients N            clients kept online at once (default 10000)\n"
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

}  // namespace

const char* options_usage() {
    return kUsage;
}

int parse_options(int argc, const char* const* argv, RvOptions* out, std::string* error) {
    *out = RvOptions();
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
        if (arg == "--verbose") {
            if (has_value) {
                *error = "--verbose takes no value";
                return OPTIONS_BAD;
            }
            out->verbose = true;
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
        };
        const NumberOption* number = nullptr;
        for (const NumberOption& n : numbers) {
            if (arg == n.name) number = &n;
        }
        if (number == nullptr && arg != "--listen" && arg != "--round-constant") {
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
    return OPTIONS_OK;
}
