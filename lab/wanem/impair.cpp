// The impairment decisions: loss, duplication, the token bucket, delay,
// jitter and reordering, over a seeded generator and a time passed in.
#include "lab/wanem/wanem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Succeeds only when strtod consumes the whole text, so "5ms" fails, and so do "inf" and "nan",
// which strtod itself would take. On failure *value keeps its old content.
bool parse_number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Certain outcomes cost no random number: at 0 or below and at 1 or above the generator does not
// move. Giving an impairment a share strictly between the two therefore shifts the numbers that
// later draws get from the same seed.
bool draw(EgressState* st, double probability) {
    if (probability <= 0) return false;
    if (probability >= 1) return true;
    return rng_unit(&st->rng) < probability;
}

enum {
    DELAY_MS_MAX = 60000,           // a minute: beyond any WAN, and far from int64 overflow
    RATE_MBIT_MAX = 1000000,
};

}  // namespace

// Sets one field on success and none on failure, so calling it again for the same key replaces the
// earlier value. For a known key the error text starts with that key, which lets parse_options put
// "option --" in front of it.
bool impairment_set(Impairment* imp, const std::string& key, const std::string& value, std::string* error) {
    double v = 0;
    if (!parse_number(value, &v) || v < 0) {
        *error = key + " needs a number of at least 0, not '" + value + "'";
        return false;
    }
    if (key == "delay" || key == "jitter" || key == "queue-ms") {
        if (v > double(DELAY_MS_MAX)) {
            *error = key + " is at most " + std::to_string(DELAY_MS_MAX) + " ms";
            return false;
        }
        // Rounded to whole nanoseconds, so 0.5 ms is stored as 500000. The limit above keeps the
        // product well inside int64.
        int64_t ns = int64_t(std::llround(v * 1e6));
        if (key == "delay") imp->delay_ns = ns;
        else if (key == "jitter") imp->jitter_ns = ns;
        else imp->queue_ns = ns;
        return true;
    }
    if (key == "loss" || key == "duplicate" || key == "reorder") {
        if (v > 100) {
            *error = key + " is a percentage, 0 to 100";
            return false;
        }
        // Stored as the share that draw() compares against: 2.5 becomes 0.025, and 100 becomes
        // exactly 1, which hits without a draw.
        if (key == "loss") imp->loss = v / 100;
        else if (key == "duplicate") imp->duplicate = v / 100;
        else imp->reorder = v / 100;
        return true;
    }
    if (key == "rate") {
        if (v > double(RATE_MBIT_MAX)) {
            *error = "rate is at most " + std::to_string(RATE_MBIT_MAX) + " Mbit/s";
            return false;
        }
        imp->rate_mbit = v;
        return true;
    }
    *error = "unknown impairment '" + key + "'";
    return false;
}

std::string impairment_describe(const Impairment& imp) {
    std::string text;
    char part[64];
    auto add = [&](const char* format, double v) {
        std::snprintf(part, sizeof part, format, v);
        text += text.empty() ? "" : ", ";
        text += part;
    };
    if (imp.delay_ns) add("delay %g ms", double(imp.delay_ns) / 1e6);
    if (imp.jitter_ns) add("jitter %g ms", double(imp.jitter_ns) / 1e6);
    if (imp.loss > 0) add("loss %g%%", imp.loss * 100);
    if (imp.duplicate > 0) add("duplicate %g%%", imp.duplicate * 100);
    if (imp.reorder > 0) add("reorder %g%%", imp.reorder * 100);
    // The queue limit is shown only with a rate, because impair_schedule reads queue_ns only when
    // there is one.
    if (imp.rate_mbit > 0) {
        add("rate %g Mbit/s", imp.rate_mbit);
        add("queue %g ms", double(imp.queue_ns) / 1e6);
    }
    return text.empty() ? "none" : text;
}

void rng_seed(Rng* rng, uint64_t seed) {
    // splitmix64 spreads nearby seeds apart; xorshift needs a non-zero state.
    uint64_t z = seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    rng->state = z ? z : 1;
}

uint64_t rng_next(Rng* rng) {
    uint64_t x = rng->state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng->state = x;
    // The multiplication scrambles the result only; the state keeps the plain xorshift value,
    // which stays non-zero once seeded non-zero.
    return x * 0x2545f4914f6cdd1dull;
}

double rng_unit(Rng* rng) {
    // The top 53 bits fit a double exactly, so the result runs from 0 to just below 1. The jitter
    // formula relies on 1 being out of reach.
    return double(rng_next(rng) >> 11) * 0x1.0p-53;
}

Admission impair_admit(EgressState* st, const Impairment& imp) {
    Admission a{false, false};
    // Loss is settled first, so a lost packet is never duplicated and uses up no duplicate draw.
    if (draw(st, imp.loss)) {
        a.lost = true;
        return a;
    }
    a.duplicated = draw(st, imp.duplicate);
    return a;
}

Schedule impair_schedule(EgressState* st, const Impairment& imp, int64_t now_ns, size_t len) {
    Schedule s{false, false, now_ns};
    int64_t depart = now_ns;
    if (imp.rate_mbit > 0) {
        // GCRA form of the token bucket: tat is when the bucket would be full
        // again; a packet may leave once tat - burst is behind it.
        double ns_per_byte = 8e3 / imp.rate_mbit;
        // At 100 Mbit/s a byte takes 80 ns, so a 1500-byte packet costs 120000 ns.
        int64_t cost = int64_t(double(len) * ns_per_byte);
        int64_t burst = std::max<int64_t>(WANEM_BURST_NS, int64_t(double(WANEM_BURST_MIN_BYTES) * ns_per_byte));
        depart = std::max(now_ns, st->bucket_tat_ns - burst);
        // With tat 5 ms ahead and a burst of 3 ms the wait is 2 ms, and a queue limit below that
        // drops the packet. The return comes before the bucket is charged, so a dropped packet
        // uses none of the rate.
        if (depart - now_ns > imp.queue_ns) {
            s.queue_full = true;
            return s;
        }
        st->bucket_tat_ns = std::max(st->bucket_tat_ns, now_ns) + cost;
    }
    // A reordered packet has paid for its bytes but skips delay and jitter. It leaves
    // last_release_ns alone, so it neither waits for the delay line nor holds it back.
    if (draw(st, imp.reorder)) {
        s.reordered = true;
        s.release_ns = depart;
        return s;
    }
    int64_t release = depart + imp.delay_ns;
    if (imp.jitter_ns > 0) {
        // Uniform over whole nanoseconds: with a jitter of 2 the product truncates to 0..4, and
        // the subtraction makes it -2..2.
        release += int64_t(rng_unit(&st->rng) * double(2 * imp.jitter_ns + 1)) - imp.jitter_ns;
        release = std::max(release, depart);
    }
    // Keeps the delay line sorted: if the previous packet leaves at 100 and this one came out at
    // 90, it leaves at 100 too. Forwarder::flush looks only at the head of each line and depends
    // on this.
    release = std::max(release, st->last_release_ns);
    st->last_release_ns = release;
    s.release_ns = release;
    return s;
}
