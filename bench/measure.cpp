// Measuring helpers shared by the loopback benchmarks.
#include "bench/measure.h"

#include "tests/support/child_process.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

// Takes the figures the loopback benchmarks report: elapsed time on a steady clock, HTTP answers
// read off a raw socket, curl downloads run singly or side by side, and CPU time read from /proc.
// Failures come back as values, such as false, 0, -1 or a flag in Transfer, so callers must check
// them. CPU figures are ticks since a process started, so the cost of a piece of work is the
// difference of two readings, which ticks_to_seconds converts.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int connect_port(int port) {
    int s = connect_local(port);
    if (s < 0) return -1;
    int one = 1;
    // With Nagle on, a small request could wait for earlier data to be acknowledged, and that wait
    // would be counted in the timing.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool get_once(int s, const std::string& target, bool last) {
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: bench\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    std::string got;
    char buf[8192];
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, size_t(n));
        if (head_end == std::string::npos) {
            head_end = got.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            size_t cl = got.find("Content-Length: ");
            if (cl == std::string::npos) return false;
            // The head up to its blank line, then the body: a head ending at offset 100 with
            // "Content-Length: 50" needs 100 + 4 + 50 = 154 bytes. The 16 skips the header's name,
            // colon and space.
            want = head_end + 4 + size_t(std::atol(got.c_str() + cl + 16));
        }
        if (got.size() >= want) return true;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank over indexes 0 to n-1: for 10 values and p 95, 0.95 * 9 + 0.5 = 9.05 is cut to
    // index 9.
    size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[i];
}

double download_rate(const std::string& url, size_t bytes, int tries) {
    double best = 0;
    for (int i = 0; i < tries; ++i) {
        auto t0 = Clock::now();
        if (curl({"-sf", "-o", "/dev/null", url}, nullptr, 300000) != 0) return 0;
        best = std::max(best, double(bytes) / 1e6 / seconds_since(t0));
    }
    return best;
}

long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The text after the name starts at field 3, the state; user and system time are fields 14 and
    // 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

bool read_count(const std::string& text, int low, int high, int* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol gives 0 for it and stops at the terminator, which
    // would pass when low is 0.
    if (text.empty() || *end != '\0' || v < low || v > high) return false;
    *out = int(v);
    return true;
}


long tree_cpu_ticks(pid_t pid) {
    // Parent of every process now alive, from /proc/N/stat's fourth field.
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return cpu_ticks(pid);
    while (dirent* e = readdir(proc)) {
        pid_t p = pid_t(std::atol(e->d_name));
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 here.
        if (p <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) continue;
        // The 4 skips the ')', a space, the one-letter state and another space, landing on the
        // parent's pid.
        children[pid_t(std::atol(stat.c_str() + close_paren + 4))].push_back(p);
    }
    closedir(proc);
    long total = 0;
    std::vector<pid_t> todo = {pid};
    // Breadth first, by index because push_back may move the vector while it is walked; the cap
    // bounds the walk.
    for (size_t i = 0; i < todo.size() && i < 10000; ++i) {
        long t = cpu_ticks(todo[i]);
        // A process that ended since the scan gives -1, which must not lower the sum.
        if (t > 0) total += t;
        for (pid_t c : children[todo[i]]) todo.push_back(c);
    }
    return total;
}

double ticks_to_seconds(long ticks) {
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Starts every curl before reading from the first, so that the transfers overlap. Two that bring
// 10 MB each in 2 s and 4 s give 20 MB over 4 s, a rate of 5 MB/s.
Transfer fetch_all(const std::vector<std::string>& prefix, const std::vector<std::string>& urls, double cap_s) {
    std::vector<ChildProcess> curls(urls.size());
    Transfer sum;
    char cap[32];
    std::snprintf(cap, sizeof cap, "%.1f", cap_s);
    for (size_t i = 0; i < urls.size(); ++i) {
        std::vector<std::string> argv = prefix;
        for (const char* a : {"/usr/bin/curl", "--noproxy", "*", "-sf", "-o", "/dev/null", "--max-time"}) argv.push_back(a);
        argv.push_back(cap);
        argv.push_back("-w");
        argv.push_back("%{size_download} %{time_total} %{exitcode}\n");
        argv.push_back(urls[i]);
        if (!child_start(&curls[i], argv)) sum.failed = true;
    }
    for (ChildProcess& c : curls) {
        std::string line;
        double bytes = 0, seconds = 0;
        int code = -1;
        // curl ends within its cap; a few seconds more for it to start.
        if (c.pid <= 0 || !child_read_line(&c, &line, int(cap_s * 1000) + 10000) ||
            std::sscanf(line.c_str(), "%lf %lf %d", &bytes, &seconds, &code) != 3) {
            sum.failed = true;
            continue;
        }
        sum.bytes += bytes;
        sum.seconds = std::max(sum.seconds, seconds);
        // 28 is curl's exit code for a timeout; the bytes that came before it still count.
        if (code == 28) sum.cut = true;
        else if (code != 0) sum.failed = true;
        child_wait(&c, 5000);
    }
    return sum;
}

std::string rate_text(const Transfer& t) {
    char text[64];
    std::snprintf(text, sizeof text, t.rate() < 10 ? "%.2f MB/s%s" : "%.1f MB/s%s", t.rate(),
                  t.failed ? " (failed)" : t.cut ? " (cut)" : "");
    return text;
}

std::string ratio(double a, double b) {
    char text[32];
    if (a < 0 || b <= 0) return "-";
    std::snprintf(text, sizeof text, "%.3f", a / b);
    return text;
}

double load_average() {
    double load = -1;
    // If the file cannot be opened, the extraction leaves load at -1.
    std::ifstream("/proc/loadavg") >> load;
    return load;
}
