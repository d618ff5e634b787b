// tessel-rendezvous as a child process of a test.
#include "tests/rendezvous/service_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the service binary as a child process and follows it through one pipe. Both service_start
// and service_run_once launch it with spawn and read the pipe with read_until_line, the first
// until the service reports that it listens, the second until its output ends. A started service
// lives in the ServiceProcess, whose output buffer service_wait_log keeps extending. The child is
// reaped by wait_exit or by the destructor, and pid and out_fd go back to -1 once service_stop is
// done, so nothing is signalled or closed twice.
const int kWaitMs = 5000;

// Starts the binary with stdout (and, when merge_stderr, stderr) on a pipe.
pid_t spawn(const std::vector<std::string>& args, bool merge_stderr, int* out_fd) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the children; only the copies that dup2 makes on
    // stdout and stderr survive the exec. A stray write end in another child would hold back the
    // end of output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> full = {TESSEL_RENDEZVOUS_BIN};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of full, so full must not change until posix_spawn has
    // returned.
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the signal mask. With SIGTERM blocked there, service_stop would run into
    // its time limit.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never report the end of output after the
    // child exits.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return -1;
    }
    *out_fd = pipe_fds[0];
    return pid;
}

// Reads what the child writes until a full line starting with prefix arrives
// (true) or the output ends or time runs out (false). Everything read is
// appended to *seen.
bool read_until_line(int fd, const std::string& prefix, std::string* seen, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Offset just past the last complete line. A line that arrives in pieces stays unscanned until
    // its newline comes: after "ab\ncd" it is 3, and "cd" waits.
    size_t scanned = 0;
    for (;;) {
        size_t end;
        while ((end = seen->find('\n', scanned)) != std::string::npos) {
            std::string candidate = seen->substr(scanned, end - scanned);
            scanned = end + 1;
            if (candidate.rfind(prefix, 0) == 0) {
                *line = candidate;
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, size_t(n));
    }
}

int wait_exit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking waitpid that follows ends and leaves no
            // zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t random_port() {
    static std::mt19937 gen(std::random_device{}());
    // Even ports from 20000 to 39998: the service also takes port + 1, so two different picks
    // never share a port.
    return uint16_t(20000 + 2 * std::uniform_int_distribution<int>(0, 9999)(gen));
}

}  // namespace

ServiceProcess::~ServiceProcess() {
    // The check matters because kill with pid -1 would signal every process it may reach.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
}

bool service_start(ServiceProcess* service, const std::string& listen, const std::vector<std::string>& extra,
                   uint16_t port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t tried = port != 0 ? port : random_port();
        std::vector<std::string> args = {"--listen", listen, "--port", std::to_string(tried)};
        args.insert(args.end(), extra.begin(), extra.end());
        int fd = -1;
        pid_t pid = spawn(args, service->with_log, &fd);
        if (pid < 0) return false;
        std::string seen, line;
        // The fields of service are filled only on success; a failed attempt is closed, killed and
        // reaped before the next.
        if (read_until_line(fd, "listening on", &seen, &line)) {
            service->pid = pid;
            service->out_fd = fd;
            service->port = tried;
            service->listening = line;
            service->output = seen;
            return true;
        }
        close(fd);
        kill(pid, SIGKILL);
        wait_exit(pid);
        if (port != 0) {
            // A fixed port may still be held for a moment by the process before.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

bool service_wait_log(ServiceProcess* service, const std::string& text, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string& seen = service->output;
    for (;;) {
        // Searches everything read so far, so text that came earlier succeeds at once, even with
        // ms 0, and text split over two reads is still found.
        if (seen.find(text) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {service->out_fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = read(service->out_fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, size_t(n));
    }
}

int service_stop(ServiceProcess* service, int signal_number) {
    if (service->pid <= 0) return -1;
    kill(service->pid, signal_number);
    int status = wait_exit(service->pid);
    service->pid = -1;
    close(service->out_fd);
    service->out_fd = -1;
    return status;
}

int service_run_once(const std::vector<std::string>& args, std::string* output) {
    int fd = -1;
    pid_t pid = spawn(args, true, &fd);
    if (pid < 0) return -1;
    std::string line;
    read_until_line(fd, "\x01never", output, &line);  // reads until the output ends
    close(fd);
    return wait_exit(pid);
}
