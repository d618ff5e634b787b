// Stalled and slow browsers, and a page load timed with a cap.
#include "bench/readers.h"

#include "bench/measure.h"

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Loads a server with connections that request a file and then leave it unread or drain it slowly,
// while timed_get can measure one page beside them. bad_readers_start opens the sockets and hands
// the slow ones to a thread, which shares the atomic stop flag and byte count with the caller.
// bad_readers_stop joins that thread before closing the sockets it reads.
bool send_get(int s, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    return send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
}

// Every 100 ms each slow socket may read a tenth of its rate.
void read_slowly(BadReaders* b) {
    // At 16384 bytes/s a turn reads up to 1639 bytes; the + 1 keeps the buffer from being empty at
    // rates below 10.
    std::vector<char> buf(size_t(b->bytes_per_s / 10 + 1));
    while (!b->stop.load()) {
        auto next = Clock::now() + std::chrono::milliseconds(100);
        for (int s : b->slow) {
            ssize_t n = recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) b->slow_bytes += n;
        }
        while (Clock::now() < next && !b->stop.load()) usleep(10000);
    }
}

}  // namespace

bool bad_readers_start(BadReaders* b, int port, const std::string& path, int stalled, int slow, int bytes_per_s) {
    b->bytes_per_s = bytes_per_s;
    for (int i = 0; i < stalled + slow; ++i) {
        int s = connect_port(port);
        // The sockets opened so far stay in the lists, so bad_readers_stop can close them even
        // though no thread was started.
        if (s < 0) return false;
        // Small receive buffers, as a browser that has stopped reading
        // leaves little room.
        int size = 65536;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        (i < stalled ? b->stalled : b->slow).push_back(s);
        if (!send_get(s, path)) return false;
    }
    // Reset before the thread starts, or a start after an earlier stop would end the reader at
    // once.
    b->stop = false;
    b->reader = std::thread(read_slowly, b);
    return true;
}

void bad_readers_stop(BadReaders* b) {
    b->stop = true;
    if (b->reader.joinable()) b->reader.join();
    for (int s : b->stalled) close(s);
    for (int s : b->slow) close(s);
    b->stalled.clear();
    b->slow.clear();
}

double timed_get(int port, const std::string& path, double cap_s) {
    auto t0 = Clock::now();
    int s = connect_port(port);
    if (s < 0 || !send_get(s, path)) {
        if (s >= 0) close(s);
        return -1;
    }
    std::string got;
    char buf[8192];
    // Stays at the largest value until the head is parsed, so the size test below cannot succeed
    // early.
    size_t want = std::string::npos;
    double result = cap_s;
    for (;;) {
        // Worked out again on each turn, so a trickle of bytes cannot stretch the cap.
        int left = int((cap_s - seconds_since(t0)) * 1000);
        pollfd p = {s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            result = -1;
            break;
        }
        got.append(buf, size_t(n));
        size_t head_end = got.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
            size_t cl = got.find("Content-Length: ");
            if (cl == std::string::npos) {
                result = -1;
                break;
            }
            want = head_end + 4 + size_t(std::atol(got.c_str() + cl + 16));
        }
        if (got.size() >= want) {
            result = seconds_since(t0);
            break;
        }
    }
    close(s);
    return result;
}
