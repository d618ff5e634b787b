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

// A whole decimal number in low..high.
bool read_count(const std::string& text, int low, int high, int* out);
