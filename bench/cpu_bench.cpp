// The checksum and the cipher's buffer forms against the plain forms they
// replaced, in one run: MB/s of input for each, over the sizes the tunnel
// uses (a stream segment's payload, a datagram's payload, a whole data frame).
// Usage: cpu_bench [--rounds N] [--ms N]
#include "bench/cpu_reference.h"
#include "core/wire/tea.h"
#include "program/program.h"
#include "stream/stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool read_count(const std::string& text, int low, int high, int* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high) return false;
    *out = int(v);
    return true;
}

const char kUsage[] =
    "Usage: cpu_bench [--rounds N] [--ms N]\n"
    "\n"
    "CRC-16 and TEA-8 buffer scrambling: MB/s of the current code against the\n"
    "plain byte-wise and block-by-block forms it replaced, best of N rounds,\n"
    "the two taking turns. Checks first that both give the same bytes.\n"
    "\n"
    "  --rounds N  rounds per figure (default 5)\n"
    "  --ms N      length of one round, milliseconds (default 200)\n"
    "  --help      this text\n";

int read_options(int argc, char** argv, int* rounds, int* ms) {
    enum { OPT_HELP, OPT_ROUNDS, OPT_MS };
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP},
        {"rounds", 0, true, OPT_ROUNDS},
        {"ms", 0, true, OPT_MS},
    };
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        bool ok = true;
        switch (id) {
        case OPTION_ERROR: print_usage_error("cpu_bench", reader.error()); return 2;
        case OPT_HELP: std::fputs(kUsage, stdout); return -1;
        case OPT_ROUNDS: ok = read_count(value, 1, 1000, rounds); break;
        case OPT_MS: ok = read_count(value, 10, 60000, ms); break;
        }
        if (!ok) {
            print_usage_error("cpu_bench", reader.option_name() + " takes a number in its range, not " + value);
            return 2;
        }
    }
    return 0;
}

// One way of doing the work on a buffer of the given length.
struct Way {
    const char* name;
    void (*run)(uint8_t* buf, int len, const uint8_t* key);
};

volatile uint16_t g_sink;    // keeps the checksums from being optimised away

const Way kCrc[2] = {
    {"byte table", [](uint8_t* b, int n, const uint8_t*) { g_sink = uint16_t(g_sink ^ reference_crc16(b, size_t(n))); }},
    {"sliced", [](uint8_t* b, int n, const uint8_t*) { g_sink = uint16_t(g_sink ^ crc16(b, size_t(n))); }},
};
const Way kEncrypt[2] = {
    {"per block", [](uint8_t* b, int n, const uint8_t* k) { reference_tea8_encrypt_buffer(b, n, k); }},
    {"batched", [](uint8_t* b, int n, const uint8_t* k) { tea8_encrypt_buffer(b, n, k); }},
};
const Way kDecrypt[2] = {
    {"per block", reference_tea8_decrypt_buffer},
    {"batched", tea8_decrypt_buffer},
};

// MB/s of one round: as many calls as fit in ms milliseconds.
double round_rate(const Way& way, Bytes* buf, int len, const uint8_t* key, int ms) {
    auto t0 = Clock::now();
    long calls = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 64; ++i) way.run(buf->data() + 1, len, key);   // odd address, as in a frame
        calls += 64;
        elapsed = seconds_since(t0);
    } while (elapsed * 1000 < ms);
    return double(calls) * len / elapsed / 1e6;
}

void report(const char* what, const Way ways[2], int len, const uint8_t* key, int rounds, int ms) {
    Bytes buf(size_t(len) + 16, 0x5a);
    double best[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
        for (int w = 0; w < 2; ++w) {
            double rate = round_rate(ways[w], &buf, len, key, ms);
            if (rate > best[w]) best[w] = rate;
        }
    }
    std::printf("%-14s %5d bytes   %-10s %8.1f MB/s   %-8s %8.1f MB/s   x%.2f\n", what, len, ways[0].name, best[0],
                ways[1].name, best[1], best[0] > 0 ? best[1] / best[0] : 0);
}

// Both forms on the same random bytes, every length up to a frame's worth
// in odd steps: false (and a line saying where) at the first difference.
bool same_results(const uint8_t* key) {
    std::mt19937 gen(7);
    Bytes data(20480 + 16);
    for (auto& b : data) b = uint8_t(gen());
    for (int len = 0; len <= 20480; len += len < 300 ? 1 : 97) {
        if (reference_crc16(data.data() + 1, size_t(len)) != crc16(data.data() + 1, size_t(len))) {
            std::fprintf(stderr, "cpu_bench: crc16 differs at %d bytes\n", len);
            return false;
        }
        Bytes a = data, b = data;
        reference_tea8_encrypt_buffer(a.data() + 1, len, key);
        tea8_encrypt_buffer(b.data() + 1, len, key);
        reference_tea8_decrypt_buffer(a.data() + 3, len, key);
        tea8_decrypt_buffer(b.data() + 3, len, key);
        if (a != b) {
            std::fprintf(stderr, "cpu_bench: tea8 buffers differ at %d bytes\n", len);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, ms = 200;
    int status = read_options(argc, argv, &rounds, &ms);
    if (status != 0) return status < 0 ? 0 : status;
    const uint8_t key[TEA_KEY_SIZE] = {0x56, 0x01, 0x20, 0x02, 0x65, 0x53, 0xf1, 0x00,
                                       0x00, 0x01, 0xe2, 0x40, 0x00, 0x00, 0x00, 0x2a};
    if (!same_results(key)) return 1;
    std::printf("cpu_bench: best of %d rounds of %d ms, MB/s of input, the two ways taking turns\n", rounds, ms);
    report("crc16", kCrc, 1400, key, rounds, ms);
    report("tea8 encrypt", kEncrypt, 1480, key, rounds, ms);
    report("tea8 decrypt", kDecrypt, 1480, key, rounds, ms);
    report("tea8 encrypt", kEncrypt, 20480, key, rounds, ms);
    report("tea8 decrypt", kDecrypt, 20480, key, rounds, ms);
    return 0;
}
