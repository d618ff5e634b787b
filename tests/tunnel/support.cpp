/*
 * Gives tests real loopback sockets, child programs with captured output, and temporary files.
 * Socket helpers let the kernel choose a port by binding to port 0 and reading the choice back.
 * run_program forks, collects both output pipes under one deadline and then reaps the child.
 * Temporary folders are recorded in one process-wide list, which an exit handler registered with
 * the first folder walks to delete them.
 */
#include "tests/tunnel/support.h"


#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// One thread can make both ends: with a listening backlog, the kernel completes the connect before
// accept is called. The accepted end is non-blocking, while the connecting end blocks.
bool tcp_pair(int* a, int* b) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(l);
        return false;
    }
    *a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(*a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    *b = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : -1;
    // The listener is needed only for this one accept; closing it leaves the accepted connection
    // open.
    close(l);
    return ok && *b > 0;
}

int connect_local(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Returns 0 when binding fails. The port is released again before returning, so another process
// can take it before the caller binds it.
int free_tcp_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    close(s);
    return port;
}

// The timeout starts afresh before each read, so a peer that keeps sending can hold this longer
// than timeout_ms in total. Quiet, end of stream and a socket error all end it alike, with
// whatever was gathered so far.
std::string read_available(int sock, int timeout_ms, size_t max) {
    std::string got;
    char buf[65536];
    while (got.size() < max) {
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// argv[0] must be a path, as execv does not search PATH. Each env entry has the form NAME=value
// and replaces an inherited variable of that name.
RunResult run_program(const std::vector<std::string>& argv, int timeout_ms, const std::vector<std::string>& env) {
    RunResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        // No terminal either: a program that would ask on /dev/tty must not
        // ask on the developer's.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // dup2 clears close-on-exec on the copy, so the program keeps its standard streams while
        // the original pipe ends close at exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails, which the caller sees as status 127. _exit skips the exit
        // handlers inherited from the parent; plain exit would run remove_made here and delete
        // folders the parent still uses.
        _exit(127);
    }
    // While the parent holds a write end, its reads would never see end of file and the loop would
    // last until the deadline.
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to kill.
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone and which is empty reports POLLHUP without POLLIN, so
            // both must lead to the read that finds the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe no longer wakes it while
                // the other one is still read.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, including the SIGKILL at the deadline, has no exit code and gives
    // -1. Output read before that is kept.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Folders made by temp_folder go when the process ends.
std::vector<std::string>* g_made = nullptr;

void remove_made() {
    for (const std::string& dir : *g_made) {
        std::string cmd = "rm -rf '" + dir + "'";
        int r = std::system(cmd.c_str());
        (void)r;
    }
}

}  // namespace

std::string temp_folder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/tessel-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    if (g_made == nullptr) {
        // Never freed, so the list is still there when the exit handler runs, whatever the order
        // of static destruction. The handler is registered only with the first folder, so it runs
        // once.
        g_made = new std::vector<std::string>;
        std::atexit(remove_made);
    }
    g_made->push_back(dir);
    return dir;
}

std::string temp_file(const std::string& name, const std::string& text) {
    std::string dir = temp_folder();
    if (dir.empty()) return "";
    std::string path = std::string(dir) + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the path is returned.
    std::ofstream(path) << text;
    return path;
}
