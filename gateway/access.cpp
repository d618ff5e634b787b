// Target rules, the password and the pace of login attempts.
#include "gateway/access.h"

#include "program/program.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace gateway {

namespace {

// Gives the address in host byte order, which the masks and the constants in private_ranges use;
// on failure *out is left unset.
bool parse_ipv4(const std::string& text, uint32_t* out) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

bool parse_rule(const std::string& text, CidrRule* rule) {
    // Without a slash, find gives npos and substr(0, npos) is the whole text, so a bare address is
    // parsed the same way and keeps 32 bits.
    size_t slash = text.find('/');
    uint32_t addr;
    if (!parse_ipv4(text.substr(0, slash), &addr)) return false;
    int bits = 32;
    if (slash != std::string::npos) {
        std::string b = text.substr(slash + 1);
        // Checked before std::stoi, which throws on text without digits: one or two digits always
        // convert, and the test below then refuses 33 to 99.
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos) return false;
        bits = std::stoi(b);
        if (bits > 32) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; /12 shifts by 20
    // and gives 0xFFF00000.
    rule->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    rule->net = addr & rule->mask;
    return true;
}

}  // namespace

bool parse_cidr_list(const std::string& text, std::vector<CidrRule>* rules, std::string* error) {
    rules->clear();
    size_t start = 0;
    // The <= lets an empty last item reach parse_rule: an empty text, or one ending in a comma,
    // fails there instead of passing unnoticed.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        CidrRule rule;
        if (!parse_rule(item, &rule)) {
            *error = "not a network (A.B.C.D/N): \"" + item + "\"";
            return false;
        }
        rules->push_back(rule);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

std::vector<CidrRule> private_ranges() {
    return {{0x0A000000u, 0xFF000000u}, {0xAC100000u, 0xFFF00000u}, {0xC0A80000u, 0xFFFF0000u}};
}

bool target_allowed(const char* host, const std::vector<CidrRule>& rules) {
    uint32_t addr;
    // Only address literals pass; a host name is refused without being looked up.
    if (!parse_ipv4(host, &addr)) return false;
    for (const CidrRule& r : rules) {
        if ((addr & r.mask) == r.net) return true;
    }
    return false;
}

bool load_password_file(const std::string& path, GatewayPassword* out, std::string* error, std::string* warning) {
    std::memset(out->field, 0, sizeof out->field);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (warning != nullptr) *warning = password_file_exposure(fileno(f), path);
    // Unbuffered, so that no copy of the password stays in a stdio buffer.
    setvbuf(f, nullptr, _IONBF, 0);
    // Larger than the longest password, so one that is too long shows as such in n instead of
    // being cut to fit.
    char line[256] = "";
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    size_t n = got ? std::strcspn(line, "\r\n") : 0;
    bool ok = false;
    if (n == 0) {
        *error = "the password file " + path + " holds no password on its first line";
    } else if (n > LOGIN_PASSWORD_MAX) {
        *error = "the password in " + path + " is longer than the 31 bytes a login carries";
    } else {
        std::memcpy(out->field, line, n);
        ok = true;
    }
    explicit_bzero(line, sizeof line);
    return ok;
}

bool password_matches(const GatewayPassword& mine, const uint8_t* field) {
    // The login's text ends at its first zero byte (at most 31 characters);
    // what follows it is not part of the password.
    uint8_t theirs[32] = {};
    // Copying stops at the zero byte, so the rest of theirs stays zero like the padding in
    // mine.field and all 32 bytes can be compared.
    for (int i = 0; i < LOGIN_PASSWORD_MAX && field[i] != 0; ++i) theirs[i] = field[i];
    // Differences are gathered with OR and no early exit; volatile keeps the compiler from
    // shortening the loop.
    volatile uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) diff = uint8_t(diff | (mine.field[i] ^ theirs[i]));
    explicit_bzero(theirs, sizeof theirs);
    return diff == 0;
}

SteadyTime login_allowed_at(const LoginGuard& guard, const std::string& source) {
    auto it = guard.sources.find(source);
    // An unknown source gets the clock's epoch, a time already past.
    return it == guard.sources.end() ? SteadyTime() : it->second.allowed_at;
}

void login_failed(LoginGuard* guard, const std::string& source, SteadyTime now) {
    // Only a new source needs a place; one already in the map keeps its count.
    if (guard->sources.size() >= LOGIN_SOURCES_MAX && guard->sources.count(source) == 0) {
        // Forget the source that became allowed longest ago.
        auto oldest = guard->sources.begin();
        for (auto it = guard->sources.begin(); it != guard->sources.end(); ++it) {
            if (it->second.allowed_at < oldest->second.allowed_at) oldest = it;
        }
        guard->sources.erase(oldest);
    }
    LoginGuard::Entry& e = guard->sources[source];
    ++e.failures;
    long wait = LOGIN_BACKOFF_FIRST_MS;
    // The first failure waits 1000 ms, the sixth 32000; the seventh reaches 64000 and is cut to
    // 60000. Stopping at the maximum also keeps wait from overflowing, however many failures there
    // are.
    for (int i = 1; i < e.failures && wait < LOGIN_BACKOFF_MAX_MS; ++i) wait *= 2;
    if (wait > LOGIN_BACKOFF_MAX_MS) wait = LOGIN_BACKOFF_MAX_MS;
    e.allowed_at = now + std::chrono::milliseconds(wait);
}

void login_succeeded(LoginGuard* guard, const std::string& source) {
    guard->sources.erase(source);
}

}  // namespace gateway
