// Command line of tessel-rendezvous.
#include "rendezvous/options.h"

#include "program/program.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace rendezvous {

namespace {

// Turns the command line into an RvOptions. parse_options resets the result, pulls one option id
// at a time from OptionReader, which works from the kOptions table, and passes the value to a
// small reader that checks it before storing it. Plain numbers share one table of bounds and
// targets; the other options have a case of their own. Defaults that depend on other options are
// filled in after the loop, so the order on the command line does not affect them. The first bad
// value ends the parse with a message in *error.
enum {
    OPT_HELP,
    OPT_VERSION,
    OPT_VERBOSE,
    OPT_FORCE_RELAY,
    OPT_LISTEN,
    OPT_PORT,
    OPT_KEEPALIVE_INTERVAL,
    OPT_RTT_LIMIT,
    OPT_RELOGIN_INTERVAL,
    OPT_LINK_ALLOWANCE,
    OPT_MAX_CLIENTS,
    OPT_RELAY_ADDRESS,
    OPT_RELAY_PORTS,
    OPT_MAX_RELAYS,
    OPT_RELAY_IDLE,
    OPT_RELAY_LIFETIME,
    OPT_RELAY_LISTS,
    OPT_ROUND_CONSTANT,
    OPT_STATE_DIR,
    OPT_NO_EXTENSIONS,
    OPT_FORGET,
};

// The last column is the id parse_options switches on, and true marks the options whose value it
// reads. A new row needs a case there or a row in its numbers table; with neither, the id reaches
// the default branch, matches nothing and is accepted without effect.
const OptionSpec kOptions[] = {
    {"help", 'h', false, OPT_HELP},
    {"version", 0, false, OPT_VERSION},
    {"verbose", 0, false, OPT_VERBOSE},
    {"force-relay", 0, false, OPT_FORCE_RELAY},
    {"listen", 0, true, OPT_LISTEN},
    {"port", 0, true, OPT_PORT},
    {"keepalive-interval", 0, true, OPT_KEEPALIVE_INTERVAL},
    {"rtt-limit", 0, true, OPT_RTT_LIMIT},
    {"relogin-interval", 0, true, OPT_RELOGIN_INTERVAL},
    {"link-allowance", 0, true, OPT_LINK_ALLOWANCE},
    {"max-clients", 0, true, OPT_MAX_CLIENTS},
    {"relay-address", 0, true, OPT_RELAY_ADDRESS},
    {"relay-ports", 0, true, OPT_RELAY_PORTS},
    {"max-relays", 0, true, OPT_MAX_RELAYS},
    {"relay-idle", 0, true, OPT_RELAY_IDLE},
    {"relay-lifetime", 0, true, OPT_RELAY_LIFETIME},
    {"relay-lists", 0, true, OPT_RELAY_LISTS},
    {"round-constant", 0, true, OPT_ROUND_CONSTANT},
    {"state-dir", 0, true, OPT_STATE_DIR},
    {"no-extensions", 0, false, OPT_NO_EXTENSIONS},
    {"forget", 0, true, OPT_FORGET},
};

// The defaults and bounds in this text are typed by hand, not built from the RV_ constants: 8888
// repeats RV_DEFAULT_PORT, 6..60 the keep-alive bounds, 14400 RV_DEFAULT_RELAY_LIFETIME_S. Change
// both together.
const char kUsage[] =
    "Usage: tessel-rendezvous --listen ADDR[,ADDR...] [options]\n"
    "       tessel-rendezvous --forget SERIAL [--state-dir DIR]\n"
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
    "  --keepalive-interval S     keep-alive interval told to clients, 6..60 s (default 20)\n"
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
    "  --relay-lifetime S         and S seconds after it last passed a datagram between\n"
    "                             the sides (default 14400)\n"
    "  --relay-lists WHICH        first, second or both: the relay lists offered\n"
    "                             (fields 9 and 10 of a forwarded request; default both)\n"
    "  --force-relay              forward link requests without the requester's public\n"
    "                             address, so that peers meet through relays (diagnosis)\n"
    "  --round-constant HEX       the datagram cipher's round constant, when not the default\n"
    "  --state-dir DIR            keep the registry of who is online and of the keys\n"
    "                             serials are bound to in DIR/registry, so that both\n"
    "                             outlive a restart (default:\n"
    "                             $STATE_DIRECTORY when systemd sets it, else not kept)\n"
    "  --no-extensions         speak only the original protocol (no secure login)\n"
    "  --forget SERIAL            drop the key SERIAL is bound to from DIR/registry and\n"
    "                             exit; the service must be stopped (a gateway that\n"
    "                             proves a key under SERIAL then binds it anew)\n"
    "  --verbose                  one line per event on standard error\n"
    "  --help                     this text\n"
    "  --version                  the version of tessel-rendezvous\n"
    "\n"
    "Prints \"listening on ...\" once the sockets are bound. Exit status: 0 after\n"
    "a signal, 1 when a socket cannot be bound, 2 for bad arguments.\n";

// Reads a whole decimal number within low..high, both included. *out is written only on success,
// so the target keeps its default after a bad value.
bool read_int(const std::string& text, int low, int high, int* out) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so p != end catches trailing text:
    // "20s" yields 20 with p at the s and is refused. It skips no leading space, and a number too
    // big for int sets ec.
    if (ec != std::errc() || p != end || text.empty() || value < low || value > high) return false;
    *out = value;
    return true;
}

bool read_hex32(std::string text, uint32_t* out) {
    // from_chars knows no 0x prefix, so it is cut off first. A bare "0x" is left alone; it then
    // parses as 0, stops at the x and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value, 16);
    // A value over 32 bits, such as 1ffffffff, sets ec, and so does a minus sign, which from_chars
    // rejects for unsigned types.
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
    // Comparing with the text inet_ntop makes leaves one spelling per address, which
    // read_addresses relies on when it looks for duplicates by comparing strings. The all-zero
    // address parses but is refused, as it names no host a client could reach.
    return text == canonical && addr.s_addr != 0;
}

// Appends to out->addresses, so several --listen options add up, and the duplicate check and the
// cap span all of them. On failure the addresses before the bad one stay in *out.
bool read_addresses(const std::string& list, RvOptions* out, std::string* error) {
    size_t start = 0;
    // The <= lets an empty last item be seen: after a trailing comma start equals list.size(), the
    // item is empty and is refused. With < the comma would pass unnoticed.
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
    // The first dash splits the text, so in "9000--5" the second half is "-5", which read_int
    // refuses as below 1.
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
    // Only port 65534 gets here, the highest that --port accepts: 65536 is no port, so the range
    // becomes 65434..65533. That ends just below the server port and leaves port + 1 to the NAT
    // test helper.
    if (low > 65535) low = out->port - RV_RELAY_PORTS_COUNT;
    int high = low + RV_RELAY_PORTS_COUNT - 1;
    // Near the top the range is cut short: port 65500 gives 65502..65535, which is 34 ports rather
    // than 100.
    if (high > 65535) high = 65535;
    out->relay_port_low = uint16_t(low);
    out->relay_port_high = uint16_t(high);
}

}  // namespace

const char* options_usage() {
    return kUsage;
}

// *out is complete only with OPTIONS_OK; with the other results it holds whatever was read before
// the return. *error is set for OPTIONS_BAD alone.
int parse_options(int argc, const char* const* argv, RvOptions* out, std::string* error) {
    *out = RvOptions();
    bool ports_given = false;
    // The table's targets are int pointers while out->port is 16 bits wide, so --port is read into
    // this int and copied over in the default branch.
    int port = out->port;
    struct NumberOption {
        int id;
        int low, high;
        int* target;
    } const numbers[] = {
        {OPT_PORT, 1, 65534, &port},  // port + 1 must be a port too
        {OPT_KEEPALIVE_INTERVAL, RV_MIN_KEEPALIVE_S, RV_MAX_KEEPALIVE_S, &out->keepalive_s},
        {OPT_RTT_LIMIT, 0, RV_MAX_RTT_LIMIT_MS, &out->rtt_limit_ms},
        {OPT_RELOGIN_INTERVAL, RV_MIN_RELOGIN_S, RV_MAX_RELOGIN_S, &out->relogin_s},
        {OPT_LINK_ALLOWANCE, 0, RV_MAX_LINK_ALLOWANCE, &out->link_allowance},
        {OPT_MAX_CLIENTS, 1, RV_MAX_MAX_CLIENTS, &out->max_clients},
        {OPT_MAX_RELAYS, 0, RV_MAX_MAX_RELAYS, &out->max_relays},
        {OPT_RELAY_IDLE, RV_MIN_RELAY_IDLE_S, RV_MAX_RELAY_IDLE_S, &out->relay_idle_s},
        {OPT_RELAY_LIFETIME, RV_MIN_RELAY_LIFETIME_S, RV_MAX_RELAY_LIFETIME_S, &out->relay_lifetime_s},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    // --help and --version return at once, so a mistake after them goes unreported, while one
    // before them ends the parse first.
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        switch (id) {
        case OPTION_ERROR:
            *error = reader.error();
            return OPTIONS_BAD;
        case OPT_HELP: return OPTIONS_HELP;
        case OPT_VERSION: return OPTIONS_VERSION;
        case OPT_VERBOSE: out->verbose = true; break;
        case OPT_NO_EXTENSIONS: out->extensions = false; break;
        case OPT_FORGET:
            if (value.empty()) {
                *error = "--forget needs a serial";
                return OPTIONS_BAD;
            }
            out->forget = value;
            break;
        case OPT_FORCE_RELAY: out->force_relay = true; break;
        case OPT_LISTEN:
            if (!read_addresses(value, out, error)) return OPTIONS_BAD;
            break;
        case OPT_RELAY_ADDRESS:
            if (!is_dotted_ipv4(value)) {
                *error = "--relay-address: \"" + value + "\" is not a dotted IPv4 address";
                return OPTIONS_BAD;
            }
            out->relay_address = value;
            break;
        case OPT_RELAY_PORTS:
            if (!read_port_range(value, out)) {
                *error = "--relay-ports: \"" + value + "\" is not LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
                return OPTIONS_BAD;
            }
            ports_given = true;
            break;
        case OPT_RELAY_LISTS:
            if (!read_relay_lists(value, &out->relay_lists)) {
                *error = "--relay-lists: \"" + value + "\" is not first, second or both";
                return OPTIONS_BAD;
            }
            break;
        case OPT_STATE_DIR:
            if (value.empty()) {
                *error = "--state-dir needs a directory";
                return OPTIONS_BAD;
            }
            out->state_dir = value;
            break;
        case OPT_ROUND_CONSTANT:
            if (!read_hex32(value, &out->round_constant)) {
                *error = "--round-constant: \"" + value + "\" is not a 32-bit hexadecimal number";
                return OPTIONS_BAD;
            }
            // The flag marks the option as given, since 0 is a value that can be passed too.
            out->round_constant_set = true;
            break;
        default:                        // the number options
            for (const NumberOption& n : numbers) {
                if (id != n.id) continue;
                if (!read_int(value, n.low, n.high, n.target)) {
                    *error = reader.option_name() + ": \"" + value + "\" is not a number from " +
                             std::to_string(n.low) + " to " + std::to_string(n.high);
                    return OPTIONS_BAD;
                }
            }
            // Runs after every number option. Unless that was --port, port is unchanged and so is
            // the result. The cast is exact because the table caps port at 65534.
            out->port = uint16_t(port);
            break;
        }
    }
    // --forget is the one way to get by without --listen. The test waits for the end of the loop
    // because either may come first.
    if (out->addresses.empty() && out->forget.empty()) {
        *error = "--listen is required";
        return OPTIONS_BAD;
    }
    // A later --listen may still add addresses, so this too waits for the loop to end; with three
    // listed, the third is taken. With --forget alone the field stays empty.
    if (out->relay_address.empty() && !out->addresses.empty()) out->relay_address = out->addresses.back();
    // systemd names the unit's StateDirectory= here.
    if (out->state_dir.empty()) {
        const char* dir = std::getenv("STATE_DIRECTORY");
        if (dir != nullptr && dir[0] != '\0') {
            out->state_dir = dir;
            // Several directories come ":"-separated; the first is ours.
            size_t colon = out->state_dir.find(':');
            if (colon != std::string::npos) out->state_dir.resize(colon);
        }
    }
    // Needs the final out->port: --port 9000 gives 9002..9101 wherever it stood on the command
    // line. An explicit range is kept as given.
    if (!ports_given) default_relay_ports(out);
    return OPTIONS_OK;
}

}  // namespace rendezvous
