// Reading the password without showing or keeping more of it than needed.
#include "cli/password.h"

#include "program/program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

termios g_saved_tty;
volatile sig_atomic_t g_tty_changed = 0;
volatile sig_atomic_t g_tty_fd = -1;

// Ctrl-C at the prompt must not leave the terminal without echo.
void restore_and_exit(int sig) {
    if (g_tty_changed) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

void cut_line_end(char* buf) {
    buf[std::strcspn(buf, "\r\n")] = 0;
}

}  // namespace

int password_from_file(const std::string& path, char* buf, size_t size, std::string* error, std::string* warning) {
    buf[0] = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return PASSWORD_UNREADABLE;
    }
    // Unbuffered, so that no copy of the line stays in a stdio buffer.
    if (warning != nullptr) *warning = password_file_exposure(fileno(f), path);
    setvbuf(f, nullptr, _IONBF, 0);
    if (std::fgets(buf, int(size), f) == nullptr) buf[0] = 0;
    std::fclose(f);
    cut_line_end(buf);
    return PASSWORD_OK;
}

int password_from_terminal(const char* prompt, char* buf, size_t size) {
    buf[0] = 0;
    // Standard input may carry something else (a pipe, /dev/null under a
    // service); the terminal is asked directly then, as ssh and sudo do.
    int fd = STDIN_FILENO;
    int own_fd = -1;
    if (!isatty(fd)) {
        own_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (own_fd < 0) return PASSWORD_NO_TERMINAL;
        fd = own_fd;
    }
    if (tcgetattr(fd, &g_saved_tty) != 0) {
        if (own_fd >= 0) close(own_fd);
        return PASSWORD_NO_TERMINAL;
    }
    g_tty_fd = fd;
    struct sigaction sa = {}, old_int = {}, old_term = {};
    sa.sa_handler = restore_and_exit;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    termios quiet = g_saved_tty;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so that nothing typed after
    // the prompt is flushed or shown. The prompt goes where the answer is typed.
    if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0) g_tty_changed = 1;
    if (own_fd >= 0) {
        ssize_t w = write(own_fd, prompt, std::strlen(prompt));
        (void)w;
    } else {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    size_t n = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n' || c == '\r') break;
        if (n + 1 < size) buf[n++] = c;
    }
    buf[n] = 0;
    if (g_tty_changed) tcsetattr(fd, TCSAFLUSH, &g_saved_tty);
    g_tty_changed = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_tty_fd = -1;
    if (own_fd >= 0) close(own_fd);
    return PASSWORD_OK;
}

}  // namespace cli
