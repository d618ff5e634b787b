// The rendezvous server's address as --server gives it.
#include "program/program.h"

#include <cstdlib>

namespace {

// Splits HOST[:PORT] at its one colon and checks the port, then the host, before handing back the
// host. A host of digits and dots alone has to pass as a dotted quad and gets no second try as a
// name, so 1.2.3 is refused; any other host goes through the label check. The character test is
// false for empty text, and that is what refuses empty parts, labels and ports.
bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// Four dotted numbers 0..255, the first not 0.
bool dotted_quad(const std::string& host) {
    int parts = 0;
    size_t start = 0;
    // At start == size() the loop still runs, so the empty part after a final dot, as in
    // "1.2.3.4.", is seen and refused.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The length is tested before the value, so atoi sees at most 999 and cannot overflow.
        if (!all_of(part, "0123456789") || part.size() > 3 || std::atoi(part.c_str()) > 255) return false;
        if (parts == 0 && std::atoi(part.c_str()) == 0) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// Labels of letters, digits, "-" and "_", not empty and not beginning or
// ending with "-", joined by dots; one dot may end the name.
bool host_name(const std::string& host) {
    std::string name = host;
    // Just one dot goes: "a.." becomes "a.", whose empty last label is refused.
    if (!name.empty() && name.back() == '.') name.pop_back();
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!all_of(label, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

bool parse_server_address(const std::string& text, std::string* host, uint16_t* port, std::string* error) {
    size_t colon = text.find(':');
    if (text.find('[') != std::string::npos || (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)) {
        *error = "--server: IPv6 is not supported; give an IPv4 address or a host name";
        return false;
    }
    std::string name = text.substr(0, colon);
    // With no colon *port keeps the caller's value.
    if (colon != std::string::npos) {
        std::string p = text.substr(colon + 1);
        // Five digits at most fit a long; other text becomes 0, which the range check refuses.
        long v = all_of(p, "0123456789") && p.size() <= 5 ? std::strtol(p.c_str(), nullptr, 10) : 0;
        if (v < 1 || v > 65535) {
            *error = "--server: the port must be a number 1..65535, not \"" + p + "\"";
            return false;
        }
        *port = uint16_t(v);
    }
    if (name.empty()) {
        *error = "--server takes HOST[:PORT]; the host is missing";
        return false;
    }
    if (name.size() > SERVER_HOST_MAX) {
        *error = "--server: the host name is longer than " + std::to_string(int(SERVER_HOST_MAX)) + " characters";
        return false;
    }
    bool numeric = all_of(name, "0123456789.");
    if (numeric ? !dotted_quad(name) : !host_name(name)) {
        *error = "--server: \"" + name + "\" is neither an IPv4 address nor a host name";
        return false;
    }
    *host = name;
    return true;
}
