// Measuring helpers shared by the loopback benchmarks: timed GETs over
// TCP, curl downloads, percentiles and a process's CPU time.
// Single-threaded; each call blocks until its measure is taken.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);

// A TCP connection to 127.0.0.1:port with Nagle off; -1 when refused.
int connect_port(int port);

// One GET; false when the answer did not come whole. The target is the path,
// or the whole URL for a proxy.
bool get_once(int s, const std::string& target, bool last = false);

// The p-th percentile (0..100) of the values; 0 for none.
double percentile(std::vector<double> v, double p);

// MB/s of downloading the URL with curl (best of `tries`); 0 when one failed.
double download_rate(const std::string& url, size_t bytes, int tries = 3);

// Clock ticks of user and system time the process has used.
long cpu_ticks(pid_t pid);

// The same for the process and every descendant alive now (sshd's session
// processes, nginx's workers); children already reaped are not counted.
long tree_cpu_ticks(pid_t pid);

// Seconds of CPU in clock ticks.
double ticks_to_seconds(long ticks);

// One download (or several side by side) with curl, capped in time: the
// bytes that arrived, over how long, and whether the cap cut it.
struct Transfer {
    double bytes = 0;
    double seconds = 0;
    bool cut = false;       // the cap ended it before the whole file came
    bool failed = false;    // curl failed otherwise, or did not report
    double rate() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }  // MB/s
};

// Downloads each URL with its own curl, all at once, each capped at cap_s
// seconds; prefix goes before curl's own argv (e.g. "ip netns exec NS").
// The sum of the bytes over the longest transfer's time; cut or failed
// when any was.
Transfer fetch_all(const std::vector<std::string>& prefix, const std::vector<std::string>& urls, double cap_s);

// "12.3 MB/s", "0.28 MB/s (cut)" or "... (failed)".
std::string rate_text(const Transfer& t);

// A figure against a baseline as "%.3f" of their ratio; "-" when either is
// missing (a below 0, b not above 0).
std::string ratio(double a, double b);

// The one-minute load average of the machine; -1 when unknown.
double load_average();

// A whole decimal number in low..high.
bool read_count(const std::string& text, int low, int high, int* out);
