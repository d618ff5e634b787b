// The endpoint argument: NETNS:IFNAME:ADDR[,ADDR...][@KEY=VALUE,...].
#include "lab/wanem/wanem.h"

#include <arpa/inet.h>

namespace {

// Turns an endpoint argument into an EndpointSpec. parse_endpoint cuts off the overrides at the
// first '@', splits the rest at ':' into exactly three parts, and then checks the two names and
// each address. split keeps empty parts, so a doubled or trailing separator gives an empty item,
// which those checks refuse. *out is written only after everything has passed; on failure only
// *error changes.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Names that stay inside their folder and are not options.
bool plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused along with the control characters.
        if (c == '/' || c == ':' || c == '@' || c == ',' || c == '=' || static_cast<unsigned char>(c) <= ' ' ||
            c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_endpoint(const std::string& text, EndpointSpec* out, std::string* error) {
    EndpointSpec spec;
    std::string base = text;
    // Cutting here before splitting at ':' lets an override's value contain ':' or a further '@',
    // though not a comma.
    size_t at = text.find('@');
    if (at != std::string::npos) {
        base = text.substr(0, at);
        for (const std::string& item : split(text.substr(at + 1), ',')) {
            // Only the first '=' divides: "a=b=c" gives key "a" and value "b=c". "a=" is an empty
            // value and is accepted, while "=b" has no key and is refused.
            size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "endpoint " + text + ": override '" + item + "' is not KEY=VALUE";
                return false;
            }
            spec.overrides.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    std::vector<std::string> parts = split(base, ':');
    if (parts.size() != 3) {
        *error = "endpoint " + text + " is not NETNS:IFNAME:ADDR[,ADDR...]";
        return false;
    }
    if (!plain_name(parts[0])) {
        *error = "endpoint " + text + ": bad namespace name '" + parts[0] + "'";
        return false;
    }
    if (!plain_name(parts[1]) || parts[1].size() > WANEM_IFNAME_MAX) {
        *error = "endpoint " + text + ": bad interface name '" + parts[1] + "' (1 to 15 characters)";
        return false;
    }
    spec.netns = parts[0];
    spec.ifname = parts[1];
    for (const std::string& addr : split(parts[2], ',')) {
        in_addr a{};
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
            *error = "endpoint " + text + ": '" + addr + "' is not an IPv4 address";
            return false;
        }
        // Addresses are kept in host byte order, so code that puts one into a packet or socket
        // address must convert it back.
        spec.addresses.push_back(ntohl(a.s_addr));
    }
    *out = std::move(spec);
    return true;
}
