// Browsers that misbehave, for the benchmarks: connections that ask for a
// big file and then never read (stalled) or read it slowly, kept on a
// thread of their own until stopped; and a small page timed with a cap.
// Start and stop from one thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct BadReaders {
    std::vector<int> stalled;       // sockets never read
    std::vector<int> slow;          // sockets read at bytes_per_s each
    int bytes_per_s = 16384;
    std::atomic<bool> stop{false};
    std::atomic<long> slow_bytes{0};   // read by the slow ones so far
    std::thread reader;
};

// Opens the connections to 127.0.0.1:port, each sending a GET for path, and
// starts the slow ones' reader. False when a connection failed.
bool bad_readers_start(BadReaders* b, int port, const std::string& path, int stalled, int slow, int bytes_per_s);
void bad_readers_stop(BadReaders* b);

// Seconds from connect() to the whole answer of a GET of path on a
// connection of its own; cap_s when it had not come whole by then, -1 when
// it failed.
double timed_get(int port, const std::string& path, double cap_s);
