// Rates and retransmission percentages of both stream halves.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream/internal.h"

namespace {

// The fields one sample works on, the same for both halves.
struct SampleFields {
    int64_t created;
    int64_t* last_sample;
    uint64_t total_bytes;
    uint32_t* interval_bytes;
    float* avg_rate;
    float* rate;
    uint32_t sent;              // the percentage's denominator
    uint32_t resent;
    float* percent;
};

// Caller holds the stream's stats lock and has checked that at least two
// seconds have passed since the last sample.
void sample(const SampleFields& f, int64_t now) {
    int32_t interval = int32_t(now - *f.last_sample);
    int32_t lifetime = int32_t(now - f.created);
    // The rates cover exactly the interval they are divided by, and do not
    // wait for the percentage to have a denominator.
    if (interval > 0) {
        atomic_set(f.rate, float(*f.interval_bytes) / float(STATS_KILOBYTE) / float(interval));
    }
    if (lifetime > 0) {
        atomic_set(f.avg_rate, float(f.total_bytes / STATS_KILOBYTE) / float(lifetime));
    }
    if (f.sent > 0) atomic_set(f.percent, float(f.resent) / float(f.sent) * 100.0f);
    *f.interval_bytes = 0;
    atomic_set(f.last_sample, now);
}

}  // namespace

void send_stream_sample(SendStream* stream) {
    if (stream == nullptr) return;
    int64_t now = now_seconds();
    lock_enter(&stream->stats_lock);
    SendStats* st = &stream->stats;
    if (now >= st->last_sample + STATS_SAMPLE_SECONDS) {
        sample({st->created, &st->last_sample, st->total_bytes, &st->interval_bytes, &st->avg_rate,
                &st->rate, st->transmissions, st->retransmissions, &st->retrans_percent},
               now);
    }
    lock_leave(&stream->stats_lock);
}

void recv_stream_sample(RecvStream* stream) {
    if (stream == nullptr) return;
    int64_t now = now_seconds();
    lock_enter(&stream->stats_lock);
    RecvStats* st = &stream->stats;
    if (now >= st->last_sample + STATS_SAMPLE_SECONDS) {
        sample({st->created, &st->last_sample, st->total_bytes, &st->interval_bytes, &st->avg_rate,
                &st->rate, st->peer_transmissions, st->peer_retransmissions, &st->retrans_percent},
               now);
    }
    lock_leave(&stream->stats_lock);
}

void recv_stream_set_peer_counts(RecvStream* stream, uint32_t transmissions,
                                 uint32_t retransmissions) {
    if (stream == nullptr) return;
    lock_enter(&stream->stats_lock);
    atomic_set(&stream->stats.peer_transmissions, transmissions);
    atomic_set(&stream->stats.peer_retransmissions, retransmissions);
    lock_leave(&stream->stats_lock);
}
