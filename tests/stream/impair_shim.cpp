/*
 * Relays datagrams between two UDP endpoints on a background thread, losing, doubling and delaying
 * some of them by chance. shim_start opens the sockets and fills in the plain fields before it
 * launches the thread, which then reads them without a lock. Each pass of the thread waits a
 * little, copies arrivals into a list sorted by due time and sends those that have come due. The
 * chances are atomics that shim_set may change meanwhile, and the counts are guarded by a mutex.
 * shim_stop joins the thread before closing the sockets it uses.
 */
#include "core/base/net.h"
#include "impair_shim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    uint64_t order;                 // keeps equal due times first in, first out
    int direction;
    std::vector<uint8_t> bytes;
};

sockaddr_in bound_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

void run(ImpairShim* shim) {
    std::mt19937_64 gen(shim->seed);
    // A million equally likely values, 0 to 999999: a chance of 0 never hits, 1000000 always does,
    // and 250000 hits for a quarter of the draws.
    std::uniform_int_distribution<uint32_t> ppm(0, 999999);
    std::uniform_int_distribution<int> extra_us(1000, 3000);
    std::vector<Held> held;         // ascending (due, order)
    uint64_t order = 0;
    uint8_t buf[65536];

    auto hold = [&](int direction, const uint8_t* data, int len, Clock::time_point due) {
        Held h{due, order++, direction, std::vector<uint8_t>(data, data + len)};
        // Finds the first entry that must leave later. The new order number is the highest so far,
        // so among equal due times the datagram goes last.
        auto at = std::upper_bound(held.begin(), held.end(), h, [](const Held& a, const Held& b) {
            return a.due < b.due || (a.due == b.due && a.order < b.order);
        });
        held.insert(at, std::move(h));
    };

    while (shim->running.load()) {
        int64_t wait_us = 5000;
        if (!held.empty()) {
            auto until = std::chrono::duration_cast<std::chrono::microseconds>(held.front().due - Clock::now());
            // An overdue datagram gives a negative time, raised to 0 for no wait; the 5 ms ceiling
            // bounds how long a cleared running flag goes unnoticed in the wait.
            wait_us = std::clamp<int64_t>(until.count(), 0, 5000);
        }
        timespec timeout{0, long(wait_us) * 1000};
        pollfd fds[2] = {{shim->side_a, POLLIN, 0}, {shim->side_b, POLLIN, 0}};
        ppoll(fds, 2, &timeout, nullptr);

        for (int direction = 0; direction < 2; ++direction) {
            int sock = direction == SHIM_A_TO_B ? shim->side_a : shim->side_b;
            // A bounded batch per pass, so that a sender that never pauses
            // cannot keep held datagrams from leaving.
            for (int batch = 0; batch < 64; ++batch) {
                ssize_t got = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
                // Negative means nothing is left to read or the call failed; a result of 0 is an
                // empty datagram and is handled like the others.
                if (got < 0) break;
                bool refused = shim->observer != nullptr &&
                               shim->observer(shim->observer_ctx, direction, buf, int(got));
                ShimCounts delta;
                Clock::time_point due = Clock::now() + std::chrono::microseconds(shim->delay_us);
                if (ppm(gen) < shim->loss_ppm[direction].load() || refused) {
                    delta.dropped = 1;
                } else {
                    Clock::time_point when = due;
                    if (ppm(gen) < shim->reorder_ppm[direction].load()) {
                        when += std::chrono::microseconds(extra_us(gen));
                        delta.reordered = 1;
                    }
                    hold(direction, buf, int(got), when);
                    if (ppm(gen) < shim->dup_ppm[direction].load()) {
                        // The copy is late relative to the first one: with a delay of 500 us, 2000
                        // extra for reordering and 1500 here, they leave 2500 and 4000 us after
                        // arrival at the earliest.
                        hold(direction, buf, int(got), when + std::chrono::microseconds(extra_us(gen)));
                        delta.duplicated = 1;
                    }
                }
                std::lock_guard<std::mutex> guard(shim->counts_mutex);
                ShimCounts& c = shim->counts[direction];
                c.dropped += delta.dropped;
                c.duplicated += delta.duplicated;
                c.reordered += delta.reordered;
            }
        }

        Clock::time_point now = Clock::now();
        size_t released = 0;
        while (released < held.size() && held[released].due <= now) {
            const Held& h = held[released++];
            // A->B leaves from side_b towards B; B->A from side_a towards A.
            bool to_b = h.direction == SHIM_A_TO_B;
            int out = to_b ? shim->side_b : shim->side_a;
            const sockaddr_in& dest = to_b ? shim->endpoint_b : shim->endpoint_a;
            udp_send_raw(out, h.bytes.data(), int(h.bytes.size()), reinterpret_cast<const sockaddr*>(&dest),
                         sizeof dest);
            // A duplicated datagram passes here twice, so it adds 2 to forwarded but 1 to
            // duplicated.
            std::lock_guard<std::mutex> guard(shim->counts_mutex);
            ++shim->counts[h.direction].forwarded;
        }
        held.erase(held.begin(), held.begin() + long(released));
    }
}

}  // namespace

int shim_start(ImpairShim* shim, const sockaddr_in& endpoint_a, const sockaddr_in& endpoint_b,
               uint64_t seed, uint32_t delay_us, ShimDirection a_to_b, ShimDirection b_to_a) {
    shim->side_a = open_udp_socket(0, "127.0.0.1");
    shim->side_b = open_udp_socket(0, "127.0.0.1");
    if (shim->side_a <= 0 || shim->side_b <= 0) {
        close_socket(&shim->side_a);
        close_socket(&shim->side_b);
        return -1;
    }
    // Room for bursts while the thread is busy: the endpoints are faster
    // than one forwarding thread under a sanitizer.
    set_socket_buffers(shim->side_a, 1 << 21, 1 << 21);
    set_socket_buffers(shim->side_b, 1 << 21, 1 << 21);
    shim->side_a_addr = bound_address(shim->side_a);
    shim->side_b_addr = bound_address(shim->side_b);
    shim->endpoint_a = endpoint_a;
    shim->endpoint_b = endpoint_b;
    shim->seed = seed;
    shim->delay_us = delay_us;
    shim_set(shim, SHIM_A_TO_B, a_to_b);
    shim_set(shim, SHIM_B_TO_A, b_to_a);
    // Must precede the thread, which would otherwise find the flag false and return at once.
    shim->running.store(true);
    shim->thread = std::thread(run, shim);
    return 0;
}

// Three separate stores: a datagram handled meanwhile may meet the new loss chance with the old
// duplication chance.
void shim_set(ImpairShim* shim, int direction, ShimDirection impairments) {
    shim->loss_ppm[direction].store(impairments.loss_ppm);
    shim->dup_ppm[direction].store(impairments.dup_ppm);
    shim->reorder_ppm[direction].store(impairments.reorder_ppm);
}

void shim_stop(ImpairShim* shim) {
    if (shim->running.exchange(false) && shim->thread.joinable()) shim->thread.join();
    close_socket(&shim->side_a);
    close_socket(&shim->side_b);
}

ShimCounts shim_counts(ImpairShim* shim, int direction) {
    std::lock_guard<std::mutex> guard(shim->counts_mutex);
    return shim->counts[direction];
}

// Meaningful only between shim_start and shim_stop, since a joined std::thread no longer stands
// for a running thread.
pthread_t shim_thread_handle(ImpairShim* shim) {
    return shim->thread.native_handle();
}
