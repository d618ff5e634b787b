// tesselweb: the command-line front end. Checks its input, opens one tunnel
// session and shows its status until stopped.
#include "cli/options.h"
#include "cli/password.h"
#include "cli/saved_server.h"
#include "cli/status.h"
#include "core/base/net.h"
#include "program/program.h"
#include "tunnel/tunnel.h"
#include "tunnel/url.h"

#include <cerrno>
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

int bad_input(const char* text) {
    print_line(stderr, text);
    return EXIT_BAD_INPUT;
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

}  // namespace

}  // namespace cli

using namespace cli;

int main(int argc, char** argv) {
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
        return EXIT_BAD_INPUT;
    }
    log_setup("tesselweb", LOG_LEVEL_NOTICE);
    std::string saved;
    if (!options.server_set && saved_server(&saved) &&
        !parse_server(saved, &options.server_host, &options.server_port)) {
        print_usage_error("tesselweb", "the saved server \"" + saved + "\" in " + saved_settings_path() +
                                           " is not HOST[:PORT]; give --server");
        return EXIT_BAD_INPUT;
    }

    // Input is checked in one order, serial, password, URL, each refusal with
    // its own message; a desktop front end, when there is one, keeps it. A
    // password asked for on the terminal comes after the URL check, so that
    // nobody types it for an input that is refused anyway.
    if (options.serial.empty()) return bad_input(TEXT_NO_SERIAL);
    static char password[PASSWORD_BUF_SIZE];
    UrlParts url = {};
    // The proxy has no URL: its browser names each target.
    int url_ok = options.proxy ? URL_OK : ParseUrl(options.url.c_str(), &url);
    if (!options.password_file.empty()) {
        if (password_from_file(options.password_file, password, sizeof password, &error) != PASSWORD_OK) {
            print_line(stderr, "tesselweb: " + error);
            return EXIT_BAD_INPUT;
        }
    } else if (isatty(STDIN_FILENO)) {
        if (url_ok != URL_OK) return bad_input(TEXT_BAD_URL);
        password_from_terminal(TEXT_PASSWORD_PROMPT, password, sizeof password);
    }
    if (password[0] == 0) return bad_input(TEXT_NO_PASSWORD);
    if (url_ok != URL_OK) {
        explicit_bzero(password, sizeof password);
        return bad_input(TEXT_BAD_URL);
    }

    // Only now: Ctrl-C at the password prompt ends the program at once. The
    // tunnel's threads start after this and inherit the blocked signals.
    if (!stop_signals_install()) {
        explicit_bzero(password, sizeof password);
        log_write(LOG_LEVEL_ERROR, "cannot take the stop signals: %s", std::strerror(errno));
        return EXIT_FAILED;
    }

    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    tunnel_init(options.server_host.c_str(), options.server_port);
    uint16_t local_port = options.proxy ? options.local_port : options.fixed_port ? uint16_t(url.port) : uint16_t(0);
    int port = tunnel_open(options.serial.c_str(), password, CLI_SCRAMBLE_DATA, url.host, uint16_t(url.port), local_port);
    explicit_bzero(password, sizeof password);
    if (port < 1) {
        tunnel_exit();
        return bad_input(TEXT_PORT_CONFLICT);
    }

    char local[1200];
    if (options.proxy) {
        std::snprintf(local, sizeof local, "127.0.0.1:%d", port);
    } else {
        std::snprintf(local, sizeof local, "http://127.0.0.1:%d/%.1023s", port, url.path);
    }
    print_line(stdout, local);

    StatusPrinter printer;
    bool browser_opened = false;
    int exit_status = EXIT_STOPPED;
    while (!stop_requested()) {
        LinkInfo info = {};
        int r = tunnel_status(uint16_t(port), &info);
        std::string text = status_text(r, port, info);
        if (status_should_print(&printer, text, r > 0, std::chrono::steady_clock::now())) print_line(stdout, text);
        if (r > 0 && options.open_browser && !browser_opened) {
            browser_opened = true;
            open_browser(local);
        }
        if (r < 0 && !options.auto_connect) {
            exit_status = EXIT_FAILED;
            break;
        }
        stop_wait_ms(STATUS_PERIOD_MS);
    }
    tunnel_close(uint16_t(port));
    tunnel_exit();
    return exit_status;
}
