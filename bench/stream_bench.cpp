// Stream benchmark: one direction of bulk messages over loopback UDP through
// the impairment shim, on paths with and without a fixed delay and random
// loss, each in the original mode and in the fast mode (both ends extended).
//
// For each run it reports the payload rate, the retransmission percent, the
// CPU seconds per GB moved (the whole process less the shim's own thread and
// the benchmark's writer and reader) and the sender's window at the end.
// Rates are put against baselines measured in the same run: the shim's raw
// datagram rate on plain loopback, the original window limit (20 segments x
// segment_size per measured round trip), and the same mode's loss-free rate
// on the same delay.
//
// Usage: stream_bench [seed]
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "stream/stream.h"
#include "stream_pair.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSegment = 1400;
constexpr int32_t kMessage = 20480;
constexpr double kMega = 1e6;
constexpr uint32_t kReadPauseUs = 10;      // reader's pause when nothing is ready
constexpr int kWarmUpMs = 1500;            // before each measurement: the window opens
constexpr double kMeasureSeconds = 3.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_of(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of the process without the shim's thread.
double cpu_without(ImpairShim* shim) {
    clockid_t shim_clock;
    double shim_cpu = 0;
    if (pthread_getcpuclockid(shim_thread_handle(shim), &shim_clock) == 0) shim_cpu = cpu_of(shim_clock);
    return cpu_of(CLOCK_PROCESS_CPUTIME_ID) - shim_cpu;
}

sockaddr_in bound_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

// ---- baselines -----------------------------------------------------------------

struct RawFigures {
    double mb_per_s;
    double cpu_per_gb;
};

// Datagrams of a full segment sent as fast as the sockets take them, through
// the shim; the rate at which they come out the other side.
RawFigures raw_baseline(uint64_t seed, double seconds) {
    int a = open_udp_socket(0, "127.0.0.1");
    int b = open_udp_socket(0, "127.0.0.1");
    set_socket_buffers(a, 1 << 21, 1 << 21);
    set_socket_buffers(b, 1 << 21, 1 << 21);
    ImpairShim shim;
    shim_start(&shim, bound_address(a), bound_address(b), seed, 0, {}, {});
    sockaddr_in to = shim.side_a_addr;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0};
    std::thread sink([&] {
        uint8_t buf[2048];
        while (running.load()) {
            uint8_t ready;
            if (wait_readable(&b, 1, 20, &ready) <= 0) continue;
            while (recv(b, buf, sizeof buf, MSG_DONTWAIT) > 0) received += kSegment;
        }
    });
    uint8_t dgram[SEG_DATA_HEADER_SIZE + kSegment] = {0x50, 1};
    double cpu0 = cpu_without(&shim);
    auto start = Clock::now();
    uint64_t at_start = received.load();
    while (seconds_since(start) < seconds) {
        udp_send_raw(a, dgram, sizeof dgram, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    double elapsed = seconds_since(start);
    uint64_t moved = received.load() - at_start;
    double cpu = cpu_without(&shim) - cpu0;
    running.store(false);
    sink.join();
    shim_stop(&shim);
    close_socket(&a);
    close_socket(&b);
    return {double(moved) / kMega / elapsed, cpu / (double(moved) / 1e9)};
}

// Median round trip of small datagrams through a shim with the given one-way
// delay, in microseconds.
double measured_rtt_us(uint64_t seed, uint32_t delay_us) {
    int a = open_udp_socket(0, "127.0.0.1");
    int b = open_udp_socket(0, "127.0.0.1");
    ImpairShim shim;
    shim_start(&shim, bound_address(a), bound_address(b), seed, delay_us, {}, {});
    std::vector<double> samples;
    uint8_t buf[64] = {0x50, 1};
    for (int i = 0; i < 21; ++i) {
        auto start = Clock::now();
        udp_send_raw(a, buf, 20, reinterpret_cast<const sockaddr*>(&shim.side_a_addr), sizeof(sockaddr_in));
        uint8_t ready;
        if (wait_readable(&b, 1, 1000, &ready) <= 0) continue;
        recv(b, buf, sizeof buf, 0);
        udp_send_raw(b, buf, 20, reinterpret_cast<const sockaddr*>(&shim.side_b_addr), sizeof(sockaddr_in));
        if (wait_readable(&a, 1, 1000, &ready) <= 0) continue;
        recv(a, buf, sizeof buf, 0);
        samples.push_back(seconds_since(start) * 1e6);
    }
    shim_stop(&shim);
    close_socket(&a);
    close_socket(&b);
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// What crosses the shim, by kind.
struct Traffic {
    std::atomic<uint64_t> data{0};
    std::atomic<uint64_t> probes{0};
    std::atomic<uint64_t> acks{0};
    std::atomic<uint64_t> lossy_acks{0};
};

bool count_traffic(void* ctx, int, const uint8_t* dgram, int len) {
    auto* t = static_cast<Traffic*>(ctx);
    switch (seg_type(dgram, len)) {
    case SEG_DATA: ++t->data; break;
    case SEG_PROBE: ++t->probes; break;
    case SEG_ACK: {
        ++t->acks;
        AckSegment ack;
        if (seg_parse_ack(dgram, len, &ack) == SEG_CHECK_OK && ack.missing_count > 0) ++t->lossy_acks;
        break;
    }
    default: break;
    }
    return false;
}

// ---- the stream --------------------------------------------------------------------

// Writes bulk messages into A on one thread and reads them out of B on
// another. Each pauses when it could move nothing: the writer for the core's
// 1 ms wait, the reader for read_pause_us.
struct BulkApp {
    StreamPair* pair;
    uint32_t read_pause_us;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> read_bytes{0};
    std::thread writer;
    std::thread reader;

    void start() {
        writer = std::thread([this] { write_loop(); });
        reader = std::thread([this] { read_loop(); });
    }
    // CPU seconds of the writer and reader so far.
    double cpu() {
        double total = 0;
        for (std::thread* t : {&writer, &reader}) {
            clockid_t clock;
            if (pthread_getcpuclockid(t->native_handle(), &clock) == 0) total += cpu_of(clock);
        }
        return total;
    }
    void stop() {
        running.store(false);
        writer.join();
        reader.join();
    }
    void write_loop() {
        std::vector<uint8_t> message(kMessage, 0x5a);
        size_t offset = 0;
        while (running.load()) {
            int32_t taken = send_stream_write(pair->a.tx, 0, message.data() + offset,
                                              int32_t(message.size() - offset));
            if (taken > 0) offset = (offset + size_t(taken)) % message.size();
            else timed_wait_us(1000);
        }
    }
    void read_loop() {
        std::vector<uint8_t> buffer(65536);
        while (running.load()) {
            int32_t got = recv_stream_read(pair->b.rx, nullptr, buffer.data(), int32_t(buffer.size()));
            if (got > 0) read_bytes.fetch_add(uint64_t(got));
            else std::this_thread::sleep_for(std::chrono::microseconds(read_pause_us));
        }
    }
};

struct StreamFigures {
    uint64_t data, probes, acks, lossy_acks;
    double mb_per_s;
    double retrans_percent;
    double cpu_per_gb;          // the stream's threads: timers, receive loops, main
    double app_cpu_per_gb;      // the benchmark's writer and reader
    uint16_t window;
};

StreamFigures measure(StreamPair* pair, BulkApp* app, Traffic* traffic, double seconds) {
    uint64_t d0 = traffic->data, p0 = traffic->probes, a0 = traffic->acks, l0 = traffic->lossy_acks;
    double cpu0 = cpu_without(&pair->shim);
    double app_cpu0 = app->cpu();
    uint64_t bytes0 = app->read_bytes.load();
    uint32_t tx0 = atomic_get(&pair->a.tx->stats.transmissions);
    uint32_t rtx0 = atomic_get(&pair->a.tx->stats.retransmissions);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = seconds_since(start);
    uint64_t moved = app->read_bytes.load() - bytes0;
    double app_cpu = app->cpu() - app_cpu0;
    double cpu = cpu_without(&pair->shim) - cpu0 - app_cpu;
    uint32_t tx = atomic_get(&pair->a.tx->stats.transmissions) - tx0;
    uint32_t rtx = atomic_get(&pair->a.tx->stats.retransmissions) - rtx0;
    return {traffic->data - d0, traffic->probes - p0, traffic->acks - a0, traffic->lossy_acks - l0,
            double(moved) / kMega / elapsed, tx > 0 ? 100.0 * rtx / tx : 0.0,
            moved > 0 ? cpu / (double(moved) / 1e9) : 0.0, moved > 0 ? app_cpu / (double(moved) / 1e9) : 0.0,
            atomic_get(&pair->a.tx->window)};
}

uint32_t ppm(double percent) {
    return uint32_t(percent * 10000.0);
}

void print_row(const char* name, const StreamFigures& f) {
    std::printf("%-30s %8.2f MB/s  retrans %5.2f %%  cpu %6.2f s/GB (app %6.2f)  window %4u\n", name,
                f.mb_per_s, f.retrans_percent, f.cpu_per_gb, f.app_cpu_per_gb, f.window);
    std::printf("%-30s data %llu  probes %llu  acks %llu (%llu with missing entries)\n", "",
                static_cast<unsigned long long>(f.data), static_cast<unsigned long long>(f.probes),
                static_cast<unsigned long long>(f.acks), static_cast<unsigned long long>(f.lossy_acks));
}

struct Path {
    const char* name;
    uint32_t delay_us;          // one way
    double loss_percent;        // each way
};

// One bulk run on a path: a fresh pair, extended for the fast mode, a
// warm-up, then the measurement.
StreamFigures run_path(uint64_t seed, const Path& path, uint32_t rtt_us, bool fast) {
    StreamPair pair;
    PairConfig config;
    config.seed = seed;
    config.segment_size = kSegment;
    config.delay_us = path.delay_us;
    config.rtt_us = rtt_us;                 // what the heartbeat would measure
    config.a_to_b = {ppm(path.loss_percent), 0, 0};
    config.b_to_a = {ppm(path.loss_percent), 0, 0};
    Traffic traffic;
    pair.shim.observer = count_traffic;
    pair.shim.observer_ctx = &traffic;
    if (pair_start(&pair, config) != 0) {
        std::fprintf(stderr, "stream_bench: could not start a stream pair\n");
        std::exit(1);
    }
    if (fast) {
        pair_extend(&pair.a);
        pair_extend(&pair.b);
    }
    BulkApp app{&pair, kReadPauseUs, {true}, {0}, {}, {}};
    app.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
    StreamFigures f = measure(&pair, &app, &traffic, kMeasureSeconds);
    app.stop();
    pair_stop(&pair);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    if (argc > 1) {
        std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: stream_bench [SEED]\n\n"
                        "Bulk messages over loopback UDP through the impairment shim, with and\n"
                        "without delay and loss, in the original and the fast mode. SEED\n"
                        "(default 1) drives the shim's losses.\n");
            return 0;
        }
        char* end = nullptr;
        errno = 0;
        seed = std::strtoull(arg.c_str(), &end, 0);
        if (argc > 2 || arg.empty() || arg[0] == '-' || *end != '\0' || errno != 0) {
            std::fprintf(stderr, "stream_bench: %s: the only argument is a seed, a number (see --help)\n",
                         argc > 2 ? argv[2] : argv[1]);
            return 2;
        }
    }
    std::printf("stream_bench: seed %llu, segment %u bytes, message %d bytes, original window limit %d segments, "
                "warm-up %d ms, %.0f s per run\n",
                static_cast<unsigned long long>(seed), kSegment, kMessage, STREAM_MAX_WINDOW, kWarmUpMs,
                kMeasureSeconds);

    RawFigures raw = raw_baseline(seed, 1.0);
    std::printf("%-30s %8.2f MB/s  cpu %6.2f s/GB   (baseline: full-size datagrams through the shim)\n",
                "raw datagrams, loopback", raw.mb_per_s, raw.cpu_per_gb);

    const Path paths[] = {
        {"loopback", 0, 0},
        {"10 ms", 5000, 0},
        {"10 ms, 1% loss", 5000, 1},
        {"20 ms", 10000, 0},
        {"20 ms, 5% loss", 10000, 5},
        {"20 ms, 20% loss", 10000, 20},
    };
    double clean_rate[2] = {0, 0};          // each mode's loss-free rate at the current delay
    uint32_t clean_delay = UINT32_MAX;
    std::printf("\n%-30s %10s %10s %8s %10s %10s %10s\n", "path", "original", "fast", "fast/orig",
                "orig/limit", "orig/clean", "fast/clean");
    for (const Path& path : paths) {
        double rtt_us = path.delay_us > 0 ? measured_rtt_us(seed, path.delay_us) : 0;
        StreamFigures f[2];
        for (int fast = 0; fast < 2; ++fast) f[fast] = run_path(seed, path, uint32_t(rtt_us), fast == 1);
        if (path.loss_percent == 0) {
            clean_delay = path.delay_us;
            clean_rate[0] = f[0].mb_per_s;
            clean_rate[1] = f[1].mb_per_s;
        }
        char limit[16] = "-", orig_clean[16] = "-", fast_clean[16] = "-";
        if (rtt_us > 0) {
            double limit_mb = double(STREAM_MAX_WINDOW) * kSegment / (rtt_us / 1e6) / kMega;
            std::snprintf(limit, sizeof limit, "%.3f", f[0].mb_per_s / limit_mb);
        }
        if (path.loss_percent > 0 && clean_delay == path.delay_us && clean_rate[0] > 0 && clean_rate[1] > 0) {
            std::snprintf(orig_clean, sizeof orig_clean, "%.3f", f[0].mb_per_s / clean_rate[0]);
            std::snprintf(fast_clean, sizeof fast_clean, "%.3f", f[1].mb_per_s / clean_rate[1]);
        }
        std::printf("%-30s %10.2f %10.2f %8.2f %10s %10s %10s\n", path.name, f[0].mb_per_s, f[1].mb_per_s,
                    f[0].mb_per_s > 0 ? f[1].mb_per_s / f[0].mb_per_s : 0.0, limit, orig_clean, fast_clean);
        std::fflush(stdout);
        for (int fast = 0; fast < 2; ++fast) {
            char name[64];
            std::snprintf(name, sizeof name, "%s, %s", path.name, fast == 1 ? "fast" : "original");
            if (rtt_us > 0 && fast == 0) {
                std::printf("  (measured round trip %.0f us)\n", rtt_us);
            }
            print_row(name, f[fast]);
        }
    }
    return 0;
}
