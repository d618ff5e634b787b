// Measuring helpers shared by the loopback benchmarks.
#include "bench/measure.h"

#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int connect_port(int port) {
    int s = connect_local(port);
    if (s < 0) return -1;
    int one = 1;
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
            want = head_end + 4 + size_t(std::atol(got.c_str() + cl + 16));
        }
        if (got.size() >= want) return true;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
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
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

bool read_count(const std::string& text, int low, int high, int* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high) return false;
    *out = int(v);
    return true;
}

