// The forwarding loop: read every TUN until it is empty, route and impair
// each IPv4 packet, hold it in its egress's lines and write it out when its
// time comes. Packet buffers come from a pool that grows in chunks and is
// never given back, so the steady state allocates nothing.
#include "lab/wanem/forward.h"

#include "program/program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr uint32_t NIL = UINT32_MAX;

struct Slot {
    int64_t release_ns;
    uint32_t next;
    uint32_t len;
    uint8_t data[WANEM_PACKET_MAX];
};

class SlotPool {
public:
    Slot& at(uint32_t i) { return chunks_[i / FORWARD_SLOTS_PER_CHUNK][i % FORWARD_SLOTS_PER_CHUNK]; }
    const Slot& at(uint32_t i) const { return chunks_[i / FORWARD_SLOTS_PER_CHUNK][i % FORWARD_SLOTS_PER_CHUNK]; }

    // A free slot's index, or NIL when all FORWARD_SLOTS_MAX are in use.
    uint32_t take() {
        if (free_ == NIL && !grow()) return NIL;
        uint32_t i = free_;
        free_ = at(i).next;
        return i;
    }

    void give(uint32_t i) {
        at(i).next = free_;
        free_ = i;
    }

private:
    bool grow() {
        size_t first = chunks_.size() * FORWARD_SLOTS_PER_CHUNK;
        if (first + FORWARD_SLOTS_PER_CHUNK > FORWARD_SLOTS_MAX) return false;
        chunks_.push_back(std::make_unique<Slot[]>(FORWARD_SLOTS_PER_CHUNK));
        for (size_t k = FORWARD_SLOTS_PER_CHUNK; k-- > 0;) give(uint32_t(first + k));
        return true;
    }

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    uint32_t free_ = NIL;
};

// A line of packets in release order, linked through the slots.
struct Line {
    uint32_t head = NIL;
    uint32_t tail = NIL;
};

void line_push(Line* line, SlotPool* pool, uint32_t i) {
    pool->at(i).next = NIL;
    if (line->tail == NIL) line->head = i;
    else pool->at(line->tail).next = i;
    line->tail = i;
}

uint32_t line_pop(Line* line, SlotPool* pool) {
    uint32_t i = line->head;
    line->head = pool->at(i).next;
    if (line->head == NIL) line->tail = NIL;
    return i;
}

// Both lines of an egress keep their release times in order (the delay line
// clamps jitter, the express line holds reordered packets at their bucket
// departure), so their heads are the next packets due.
struct Egress {
    EgressState state;
    Line delay_line;
    Line express;
};

struct Route {
    uint32_t address;
    size_t endpoint;
};

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Forwarder {
public:
    Forwarder(std::vector<Endpoint>* endpoints, uint64_t seed) : endpoints_(*endpoints), egress_(endpoints->size()) {
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            rng_seed(&egress_[i].state.rng, seed + 0x9e3779b97f4a7c15ull * i);
            for (uint32_t a : endpoints_[i].spec.addresses) routes_.push_back({a, i});
        }
        std::sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) { return a.address < b.address; });
    }

    bool run(std::string* error);

private:
    size_t route(uint32_t address) const {
        auto it = std::lower_bound(routes_.begin(), routes_.end(), address,
                                   [](const Route& r, uint32_t a) { return r.address < a; });
        return it != routes_.end() && it->address == address ? it->endpoint : SIZE_MAX;
    }

    bool read_all(size_t from);
    void admit(size_t to, uint32_t slot, int64_t now);
    void enqueue(size_t to, uint32_t slot, int64_t now);
    void flush(int64_t now);
    int64_t next_release() const;

    std::vector<Endpoint>& endpoints_;
    std::vector<Egress> egress_;
    std::vector<Route> routes_;
    SlotPool pool_;
    uint8_t spare_[WANEM_PACKET_MAX];   // where arrivals go when the pool is exhausted
};

// False when the TUN is gone (its namespace was deleted under us): reading
// it again would only fail again.
// Each packet is stamped when its read returns, not when poll woke us: a
// batch can take long enough (a pool chunk to fault in, a slow machine) that
// a packet arriving during it would otherwise leave early by that much.
bool Forwarder::read_all(size_t from) {
    Endpoint& ep = endpoints_[from];
    for (int n = 0; n < FORWARD_READ_BATCH; ++n) {
        uint32_t slot = pool_.take();
        uint8_t* buffer = slot == NIL ? spare_ : pool_.at(slot).data;
        ssize_t got = read(ep.fd, buffer, WANEM_PACKET_MAX);
        if (got < 0) {
            if (slot != NIL) pool_.give(slot);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            log_write(LOG_LEVEL_WARNING, "%s:%s: %s; no longer read", ep.spec.netns.c_str(), ep.spec.ifname.c_str(),
                      std::strerror(errno));
            return false;
        }
        ep.counters.in++;
        // A packet that fills the buffer may have been cut short.
        PacketClass what = got < WANEM_PACKET_MAX ? classify_packet(buffer, size_t(got)) : PacketClass{PACKET_SHORT, 0};
        size_t to = what.kind == PACKET_IPV4 ? route(what.destination) : SIZE_MAX;
        if (what.kind != PACKET_IPV4) ep.counters.not_ipv4++;
        else if (to == SIZE_MAX) ep.counters.unroutable++;
        else if (slot == NIL) endpoints_[to].counters.queue_dropped++;
        if (slot == NIL) continue;
        if (to == SIZE_MAX) {
            pool_.give(slot);
            continue;
        }
        pool_.at(slot).len = uint32_t(got);
        admit(to, slot, now_ns());
    }
    return true;
}

void Forwarder::admit(size_t to, uint32_t slot, int64_t now) {
    EndpointCounters& c = endpoints_[to].counters;
    Admission a = impair_admit(&egress_[to].state, endpoints_[to].imp);
    if (a.lost) {
        c.lost++;
        pool_.give(slot);
        return;
    }
    if (a.duplicated) {
        c.duplicated++;
        uint32_t copy = pool_.take();
        if (copy == NIL) {
            c.queue_dropped++;
        } else {
            Slot& s = pool_.at(slot);
            Slot& d = pool_.at(copy);
            d.len = s.len;
            std::memcpy(d.data, s.data, s.len);
            enqueue(to, copy, now);
        }
    }
    enqueue(to, slot, now);
}

void Forwarder::enqueue(size_t to, uint32_t slot, int64_t now) {
    Egress& e = egress_[to];
    Schedule s = impair_schedule(&e.state, endpoints_[to].imp, now, pool_.at(slot).len);
    if (s.queue_full) {
        endpoints_[to].counters.queue_dropped++;
        pool_.give(slot);
        return;
    }
    if (s.reordered) endpoints_[to].counters.reordered++;
    pool_.at(slot).release_ns = s.release_ns;
    line_push(s.reordered ? &e.express : &e.delay_line, &pool_, slot);
}

void Forwarder::flush(int64_t now) {
    for (size_t i = 0; i < egress_.size(); ++i) {
        Egress& e = egress_[i];
        Endpoint& ep = endpoints_[i];
        for (;;) {
            Line* line = nullptr;
            for (Line* l : {&e.express, &e.delay_line}) {
                if (l->head == NIL || pool_.at(l->head).release_ns > now) continue;
                if (line == nullptr || pool_.at(l->head).release_ns < pool_.at(line->head).release_ns) line = l;
            }
            if (line == nullptr) break;
            uint32_t slot = line_pop(line, &pool_);
            Slot& s = pool_.at(slot);
            if (write(ep.fd, s.data, s.len) == ssize_t(s.len)) ep.counters.out++;
            else ep.counters.write_failed++;
            pool_.give(slot);
        }
    }
}

int64_t Forwarder::next_release() const {
    int64_t next = INT64_MAX;
    const SlotPool& pool = pool_;
    for (const Egress& e : egress_) {
        if (e.express.head != NIL) next = std::min(next, pool.at(e.express.head).release_ns);
        if (e.delay_line.head != NIL) next = std::min(next, pool.at(e.delay_line.head).release_ns);
    }
    return next;
}

bool Forwarder::run(std::string* error) {
    std::vector<pollfd> fds(endpoints_.size() + 1);
    for (size_t i = 0; i < endpoints_.size(); ++i) fds[i] = {endpoints_[i].fd, POLLIN, 0};
    fds.back() = {stop_fd(), POLLIN, 0};
    while (!stop_requested()) {
        int64_t now = now_ns();
        flush(now);
        int64_t next = next_release();
        timespec wait{};
        timespec* timeout = nullptr;
        if (next != INT64_MAX) {
            int64_t ns = std::max<int64_t>(0, next - now);
            wait.tv_sec = time_t(ns / 1000000000);
            wait.tv_nsec = long(ns % 1000000000);
            timeout = &wait;
        }
        int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (ready == 0) continue;
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            // POLLERR and POLLHUP say the device is gone; the read says why.
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) && !read_all(i)) fds[i].fd = -1;
            // Packets due at once (no delay) leave before the next TUN's batch.
            flush(now_ns());
        }
    }
    return true;
}

}  // namespace

bool forward_run(std::vector<Endpoint>* endpoints, uint64_t seed, std::string* error) {
    // Large: the pool's chunk list and the spare buffer; keep it off the stack.
    auto forwarder = std::make_unique<Forwarder>(endpoints, seed);
    return forwarder->run(error);
}

std::string forward_counters_line(const Endpoint& ep) {
    const EndpointCounters& c = ep.counters;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s:%s in=%llu out=%llu lost=%llu duplicated=%llu reordered=%llu queue-dropped=%llu "
                  "unroutable=%llu not-ipv4=%llu write-failed=%llu",
                  ep.spec.netns.c_str(), ep.spec.ifname.c_str(), (unsigned long long)c.in, (unsigned long long)c.out,
                  (unsigned long long)c.lost, (unsigned long long)c.duplicated, (unsigned long long)c.reordered,
                  (unsigned long long)c.queue_dropped, (unsigned long long)c.unroutable,
                  (unsigned long long)c.not_ipv4, (unsigned long long)c.write_failed);
    return text;
}
