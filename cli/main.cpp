// tesselweb: the command-line front end. Checks its input, opens one tunnel
// session and shows its status until stopped.
#include "cli/netcheck.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/saved_server.h"
#include "cli/status.h"
#include "core/base/net.h"
#include "core/base/secret.h"
#include "program/exit_status.h"
#include "program/program.h"
#include "program/secure_pins.h"
#include "tunnel/tunnel.h"
#include "tunnel/url.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace cli {

namespace {

// One whole line, flushed at once, so that a reader on a pipe sees it now.
void print_line(FILE* to, const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
}

// A refused input: the text a desktop front end shows, then why.
int bad_input(const char* text, const std::string& reason) {
    print_line(stderr, std::string(text) + " (" + reason + ")");
    return EXIT_USAGE;
}

// A note of the tool's own on standard error.
void print_note(const std::string& text) {
    print_line(stderr, "tesselweb: " + text);
}

void open_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    // The browser must not inherit our blocked stop signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    stop_signals_spawn_defaults(&attr);
    pid_t pid;
    int r = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) log_write(LOG_LEVEL_WARNING, "cannot start xdg-open (%s); open %s", std::strerror(r), url.c_str());
}

// Lines about the rendezvous server: when it does not resolve or answer
// (again after a change of cause), and when it answers again.
struct ReachReport {
    int32_t last_state = SERVER_REACH_WAITING;
    bool failing = false;
};

void report_reach(ReachReport* rr) {
    ServerReach reach;
    tunnel_server_reach(&reach);
    if (reach.state == rr->last_state) return;
    rr->last_state = reach.state;
    char text[SERVER_CAUSE_SIZE + 200];
    p2p_server_reach_text(&reach, text, sizeof text);
    if (reach.state < 0) {
        rr->failing = true;
        print_note(std::string(text) + "; still trying");
    } else if (reach.state == SERVER_REACH_ANSWERS && rr->failing) {
        rr->failing = false;
        print_note(std::string(text) + " again");
    }
}

// Connections the gateway closed before any data came back, one line each,
// as ssh -L reports a failed open; a burst is cut to a few lines a second
// and the rest are counted.
void report_refused(LineBudget* budget) {
    using Clock = std::chrono::steady_clock;
    TunnelRefusedOpen refused[TUNNEL_REFUSED_KEPT];
    uint32_t missed = 0;
    int n = tunnel_take_refused(refused, TUNNEL_REFUSED_KEPT, &missed);
    budget->held += missed;
    for (int i = 0; i < n; ++i) {
        if (!line_budget_take(budget, Clock::now())) {
            ++budget->held;
            continue;
        }
        print_line(stderr, "connection to " + std::string(refused[i].host) + ":" + std::to_string(refused[i].port) +
                               " closed by the gateway before any data");
    }
    if (budget->held > 0 && line_budget_take(budget, Clock::now())) {
        print_line(stderr, std::to_string(budget->held) + " more connection" + (budget->held == 1 ? "" : "s") +
                               " closed by the gateway before any data");
        budget->held = 0;
    }
}

constexpr int RESTING_NOTE_S = 10;

// Browser connections the service turned away since the last look: one line
// for those closed over the limit, one while it is out of descriptors.
void report_turned_away() {
    TunnelTurnedAway away = {};
    tunnel_take_turned_away(&away);
    if (away.over_limit > 0) {
        print_line(stderr, std::to_string(away.over_limit) + " browser connection" + (away.over_limit == 1 ? "" : "s") +
                               " closed at once: " + std::to_string(int(TUNNEL_CONNS_MAX)) + " are open");
    }
    // While it lasts, said every RESTING_NOTE_S at most.
    static std::chrono::steady_clock::time_point said_at;
    auto now = std::chrono::steady_clock::now();
    if (away.no_descriptor_pauses > 0 && (said_at == std::chrono::steady_clock::time_point{} ||
                                          now - said_at >= std::chrono::seconds(RESTING_NOTE_S))) {
        said_at = now;
        print_line(stderr, "out of file descriptors: new browser connections wait (the open-files limit, ulimit -n, "
                           "is too low)");
    }
}

// Under --auto-connect, what comes after a failure: when the next attempt
// is due, or why none comes for a day.
void report_retry(int port) {
    int left = tunnel_retry_in(uint16_t(port));
    if (left > RETRY_NOTE_LONG_S) {
        print_note("no new attempt for " + std::to_string((left + 1800) / 3600) +
                   " h after a refused password; correct the password (file) and start tesselweb again");
    } else if (left > 0) {
        print_note("retrying in " + std::to_string(left) + " s");
    }
}

}  // namespace

}  // namespace cli

using namespace cli;

int main(int argc, char** argv) {
    process_keep_secrets();
    CliOptions options;
    std::string error;
    int parsed = parse_cli_options(argc, argv, &options, &error);
    if (parsed == CLI_OPTIONS_HELP) {
        std::fputs(cli_usage(), stdout);
        return EXIT_STOPPED;
    }
    if (parsed == CLI_OPTIONS_VERSION) {
        print_version("tesselweb");
        return EXIT_STOPPED;
    }
    if (parsed != CLI_OPTIONS_OK) {
        print_usage_error("tesselweb", error);
        return EXIT_USAGE;
    }
    log_setup("tesselweb", LOG_LEVEL_NOTICE);
    std::string saved;
    if (!options.server_set && saved_server(&saved) &&
        !parse_server(saved, &options.server_host, &options.server_port)) {
        print_usage_error("tesselweb", "the saved server \"" + saved + "\" in " + saved_settings_path() +
                                           " is not HOST[:PORT]; give --server");
        return EXIT_USAGE;
    }

    if (options.netcheck) {
        if (!stop_signals_install()) {
            log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
            return EXIT_FAILED;
        }
        return run_netcheck(options);
    }

    // Input is checked in one order, serial, password, URL, each refusal with
    // its own message; a desktop front end, when there is one, keeps it. A
    // password asked for on the terminal comes after the URL check, so that
    // nobody types it for an input that is refused anyway.
    if (options.serial.empty()) return bad_input(TEXT_NO_SERIAL, "--serial is missing");
    static char password[PASSWORD_BUF_SIZE];
    secret_lock(password, sizeof password);
    UrlParts url = {};
    // The proxy has no URL: its browser names each target.
    int url_ok = options.proxy ? URL_OK : ParseUrl(options.url.c_str(), &url);
    const char* url_reason = "--url takes SCHEME://A.B.C.D[:PORT][/PATH]";
    std::string password_origin;
    if (!options.password_file.empty()) {
        std::string warning;
        if (password_from_file(options.password_file, password, sizeof password, &error, &warning) != PASSWORD_OK) {
            print_note(error);
            return EXIT_USAGE;
        }
        if (!warning.empty()) print_note("warning: " + warning);
        password_origin = "in " + options.password_file;
        if (password[0] == 0) return bad_input(TEXT_NO_PASSWORD, "the first line of " + options.password_file + " is empty");
    } else {
        if (url_ok != URL_OK) return bad_input(TEXT_BAD_URL, url_reason);
        if (password_from_terminal(TEXT_PASSWORD_PROMPT, password, sizeof password) == PASSWORD_NO_TERMINAL) {
            return bad_input(TEXT_NO_PASSWORD, "no --password-file, and no terminal to ask on");
        }
        password_origin = "typed";
        if (password[0] == 0) return bad_input(TEXT_NO_PASSWORD, "the password typed is empty");
    }
    // The login carries 31 bytes; a longer password would be cut and then
    // refused by the gateway as wrong.
    if (std::strlen(password) > TUNNEL_PASSWORD_MAX) {
        explicit_bzero(password, sizeof password);
        print_note("the password " + password_origin + " is longer than the 31 bytes a login carries");
        return EXIT_USAGE;
    }
    if (url_ok != URL_OK) {
        explicit_bzero(password, sizeof password);
        return bad_input(TEXT_BAD_URL, url_reason);
    }

    // Only now: Ctrl-C at the password prompt ends the program at once. The
    // tunnel's threads start after this and inherit the blocked signals.
    if (!stop_signals_install()) {
        explicit_bzero(password, sizeof password);
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    p2p_set_nat_keepalive(options.nat_keepalive_s);
    tunnel_set_extensions(options.extensions);
    tunnel_set_fast(options.fast);
    tunnel_init(options.server_host.c_str(), options.server_port);
    uint16_t local_port = options.proxy ? options.local_port : options.fixed_port ? uint16_t(url.port) : uint16_t(0);
    int port = tunnel_open(options.serial.c_str(), password, CLI_SCRAMBLE_DATA, url.host, uint16_t(url.port), local_port);
    explicit_bzero(password, sizeof password);
    if (port < 1) {
        tunnel_exit();
        return bad_input(TEXT_PORT_CONFLICT, local_port != 0 ? "local port " + std::to_string(local_port) + " is in use"
                                                             : std::string("no free local port was found"));
    }

    // A serial that has logged in securely before never gets the password
    // in the original login again: that would be a downgrade.
    bool pinned = options.extensions && secure_pin_known(options.serial);
    if (options.require_secure || pinned) tunnel_set_security(uint16_t(port), TUNNEL_SECURITY_REQUIRE);

    char local[1200];
    bool https = !options.proxy && std::strcmp(url.scheme, "https") == 0;
    if (options.proxy) {
        std::snprintf(local, sizeof local, "127.0.0.1:%d", port);
    } else {
        std::snprintf(local, sizeof local, "%s://127.0.0.1:%d/%.1023s", https ? "https" : "http", port, url.path);
    }
    print_line(stdout, local);
    if (https) {
        print_note("note: the browser speaks TLS through this port to " + std::string(url.host) + ":" +
                   std::to_string(url.port) + "; the server's certificate names that server, not 127.0.0.1, "
                   "so expect a warning about the certificate's name");
    }

    using Clock = std::chrono::steady_clock;
    auto started = Clock::now();
    StatusPrinter printer;
    ReachReport reach_report;
    LineBudget refused_budget;
    bool browser_opened = false;
    bool was_ready = false;
    int last_r = TUNNEL_STATUS_CONNECTING;
    int exit_status = EXIT_STOPPED;
    while (!stop_requested()) {
        LinkInfo info = {};
        int r = tunnel_status(uint16_t(port), &info);
        report_reach(&reach_report);
        // Said once, before the first "Port:" line, so that what follows
        // that line stays the status alone.
        if (r > 0 && !pinned && tunnel_secure_login(uint16_t(port)) == 1) {
            pinned = true;
            if (secure_pin_add(options.serial)) {
                print_note("the gateway " + options.serial + " is now pinned to the secure login: its password is "
                           "never sent in the original login again");
            } else {
                print_note("warning: cannot record in " + secure_pins_path() + " that " + options.serial +
                           " speaks the secure login");
            }
        }
        std::string text = status_text(r, port, info);
        if (status_should_print(&printer, text, r > 0, Clock::now())) {
            if (r < 0) print_line(stderr, failure_line(r));
            else print_line(stdout, text);
            if (r < 0 && options.auto_connect) report_retry(port);
            if (r >= 0 && last_r < 0 && options.auto_connect) print_note("retrying now");
        }
        last_r = r;
        report_refused(&refused_budget);
        report_turned_away();
        if (r > 0) was_ready = true;

        if (r > 0 && options.open_browser && !browser_opened) {
            browser_opened = true;
            open_browser(local);
        }
        if (r < 0 && !options.auto_connect) {
            exit_status = failure_exit_status(r, was_ready);
            break;
        }
        if (!options.auto_connect && !was_ready && options.connect_timeout_s > 0 &&
            Clock::now() - started >= std::chrono::seconds(options.connect_timeout_s)) {
            ServerReach reach;
            tunnel_server_reach(&reach);
            std::string after = "gave up after " + std::to_string(options.connect_timeout_s) + " s (--connect-timeout): ";
            if (reach.state == SERVER_REACH_ANSWERS) {
                print_note(after + "no link to the gateway yet");
                exit_status = EXIT_FAILED;
            } else {
                char why[SERVER_CAUSE_SIZE + 200];
                p2p_server_reach_text(&reach, why, sizeof why);
                print_note(after + why);
                exit_status = EXIT_SERVER_UNREACHABLE;
            }
            break;
        }
        stop_wait_ms(STATUS_PERIOD_MS);
    }
    tunnel_close(uint16_t(port));
    tunnel_exit();
    return exit_status;
}
