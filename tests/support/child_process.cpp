/*
 * Runs a helper program for a test over two pipes and talks to it line by line. child_start forks,
 * execs and fills the record with the pid and the test's pipe ends. child_read_line moves bytes
 * from the output pipe into the record's buffer and cuts lines from it; child_wait_for loops over
 * it, so lines it passes over are gone for later reads. child_signal and child_wait act on the
 * pid, which turns -1 once the child is reaped, so later calls and the destructor leave it alone.
 * free_udp_port_pair stands apart and probes with sockets of its own.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ChildProcess::~ChildProcess() {
    // Still positive when child_wait has not reaped the child; the wait after SIGKILL keeps a
    // zombie from staying behind.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (to_child >= 0) close(to_child);
    if (from_child >= 0) close(from_child);
}

bool child_start(ChildProcess* child, const std::vector<std::string>& argv, bool with_stderr) {
    int in[2], out[2];
    // Close-on-exec keeps the raw pipe ends out of executed programs; the dup2 copies below do not
    // carry the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A test killed by its time limit must not leave its services behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (with_stderr) dup2(out[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails. child_start has returned true by then, so a missing program
        // shows as ended output and exit status 127. _exit skips the test's own exit handlers and
        // stdio buffers, which fork copied.
        _exit(127);
    }
    close(in[0]);
    // While the test held this write end too, reading would never see the end of the child's
    // output.
    close(out[1]);
    // A record used again starts clean: output its last program left unread
    // must not pass for this one's.
    child->buffered.clear();
    child->pid = pid;
    child->to_child = in[1];
    child->from_child = out[0];
    return true;
}

bool child_read_line(ChildProcess* child, std::string* line, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Lines already buffered go out first, even with a timeout of 0. From "a\nb" this returns
        // "a" and keeps "b" for the next read to complete.
        size_t end = child->buffered.find('\n');
        if (end != std::string::npos) {
            *line = child->buffered.substr(0, end);
            child->buffered.erase(0, end + 1);
            return true;
        }
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) return false;
        pollfd p = {child->from_child, POLLIN, 0};
        // A time-out or an interrupting signal goes round again, and the deadline check above ends
        // the loop.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(child->from_child, buf, sizeof buf);
        if (n <= 0) return false;
        child->buffered.append(buf, size_t(n));
    }
}

bool child_wait_for(ChildProcess* child, const std::string& prefix, std::string* line, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    for (;;) {
        // One deadline covers all the lines: each read gets just the time left, so a chatty child
        // cannot stretch the wait.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0 || !child_read_line(child, &got, left)) return false;
        if (got.compare(0, prefix.size(), prefix) == 0) {
            if (line != nullptr) *line = got;
            return true;
        }
    }
}

void child_write_line(ChildProcess* child, const std::string& line) {
    std::string text = line + "\n";
    ssize_t n = write(child->to_child, text.data(), text.size());
    (void)n;
}

void child_signal(ChildProcess* child, int sig) {
    // kill with -1 would signal every process the test may signal, so a reaped child must be
    // skipped.
    if (child->pid > 0) kill(child->pid, sig);
}

int child_wait(ChildProcess* child, int timeout_ms) {
    if (child->pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            // The system may give a reaped pid to another process, so it is forgotten at once.
            child->pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
    child->pid = -1;
    return -1;
}

int free_udp_port_pair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            close(a);
            continue;
        }
        int port = ntohs(sa.sin_port);
        close(a);
        // 65535 has no port + 1.
        if (port >= 65535) continue;
        bool free_pair = true;
        for (int p = port; p <= port + 1 && free_pair; ++p) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in probe = {};
            probe.sin_family = AF_INET;
            probe.sin_port = htons(uint16_t(p));
            // Binding to all addresses also fails when the port is taken on just one of them. The
            // probes are closed again, so the pair is free but not reserved.
            probe.sin_addr.s_addr = htonl(INADDR_ANY);
            free_pair = bind(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0;
            close(s);
        }
        if (free_pair) return port;
    }
    return 0;
}
