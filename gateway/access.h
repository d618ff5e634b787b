// Who may do what at the gateway: the networks TF_OPEN may reach, the
// password check, and the pace of login attempts per source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gateway {

enum {
    LOGIN_PASSWORD_MAX = 31,        // characters the tool can send
    LOGIN_FAILURES_PER_LINK = 3,    // a link that fails this often is closed
    LOGIN_BACKOFF_FIRST_MS = 1000,  // wait after a source's first failure, doubled per failure
    LOGIN_BACKOFF_MAX_MS = 60000,
    LOGIN_SOURCES_MAX = 4096,       // sources remembered; the oldest are forgotten
};

struct CidrRule {
    uint32_t net;                   // host byte order, already masked
    uint32_t mask;
};

// "A.B.C.D/N" or "A.B.C.D" (a single address), comma-separated. False, with
// *error, on anything else; an empty text is an error too.
bool parse_cidr_list(const std::string& text, std::vector<CidrRule>* rules, std::string* error);

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
std::vector<CidrRule> private_ranges();

// True when the text is a dotted IPv4 address inside one of the rules.
bool target_allowed(const char* host, const std::vector<CidrRule>& rules);

// The gateway's password, kept as the zero-padded field the tool sends.
struct GatewayPassword {
    uint8_t field[32];
};

// First line of the file (without its line end). False, with *error, when
// it cannot be read, is empty or is longer than the tool can send. *warning
// (when given) says whether others may read the file, empty when not.
bool load_password_file(const std::string& path, GatewayPassword* out, std::string* error,
                        std::string* warning = nullptr);

// Compares the 32-byte password field of a login with the gateway's, in a
// time that does not depend on where they differ.
bool password_matches(const GatewayPassword& mine, const uint8_t* field);

// Spaces out the login attempts of each source (the peer's address and port): after
// a failure, the next attempt from there is answered only once the wait has
// passed, so guessing costs time; a success forgets the source.
struct LoginGuard {
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point allowed_at;
    };
    std::map<std::string, Entry> sources;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// When the source may be answered next (now or earlier: at once).
SteadyTime login_allowed_at(const LoginGuard& guard, const std::string& source);
void login_failed(LoginGuard* guard, const std::string& source, SteadyTime now);
void login_succeeded(LoginGuard* guard, const std::string& source);

}  // namespace gateway
