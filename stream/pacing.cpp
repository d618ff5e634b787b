// The fast mode's pacing: segments leave at the controller's rate instead of
// in window-sized bursts, so a bottleneck's queue stays short. The timer
// does not wake for each segment: it sleeps until a quantum's worth is due
// and sends those back to back (at 100 MB/s a wake-up per segment would be
// 70 000 a second, each a context switch).
#include "core/base/clock.h"
#include "stream/internal.h"

#include <ctime>

namespace {

enum {
    PACE_BURST_SEGMENTS = 8,        // credit that may pile up while the timer sleeps
    PACE_BURST_MAX_US = 1000,       // ... but never more than this much time's worth
    PACE_QUANTUM_US = 500,          // the least time's worth one wake-up sends, unless a segment takes longer
};

uint64_t segment_time_us(const SendStream* stream) {
    return (uint64_t(SEG_MAX_PAYLOAD) + SEG_DATA_HEADER_SIZE) * 1000000u / stream->pace_rate;
}

}  // namespace

uint64_t pacing_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t stream_clock_us() {
    TimeVal tv{};
    get_time_of_day(&tv);
    return uint64_t(uint32_t(tv.sec)) * 1000000u + uint64_t(uint32_t(tv.usec));
}

bool pace_ready(SendStream* stream, uint64_t now) {
    if (stream->fast == 0 || stream->pace_rate == 0) return true;
    // Time not used while nothing was due is not saved up beyond a burst.
    uint64_t burst = uint64_t(PACE_BURST_SEGMENTS) * SEG_MAX_PAYLOAD * 1000000u / stream->pace_rate;
    if (burst < PACE_QUANTUM_US) burst = PACE_QUANTUM_US;
    if (burst > PACE_BURST_MAX_US) burst = PACE_BURST_MAX_US;
    if (stream->pace_next_us + burst < now) stream->pace_next_us = now - burst;
    return stream->pace_next_us <= now;
}

void pace_spend(SendStream* stream, uint32_t bytes, uint64_t now) {
    if (stream->fast == 0 || stream->pace_rate == 0) return;
    if (stream->pace_next_us == 0) stream->pace_next_us = now;
    stream->pace_next_us += (uint64_t(bytes) + SEG_DATA_HEADER_SIZE) * 1000000u / stream->pace_rate;
}

uint64_t send_stream_next_due_us(const SendStream* stream) {
    if (stream == nullptr || stream->fast == 0 || stream->pace_rate == 0 || stream->credit == 0) return 0;
    if (atomic_get(&stream->queued_count) == 0 && atomic_get(&stream->in_flight_count) == 0) return 0;
    // A time already past means nothing waits for pacing (the window or the
    // acks hold the stream); the caller only sleeps towards future times.
    // The wake-up is put off until a quantum's worth of segments may go.
    uint64_t segment = segment_time_us(stream);
    return segment >= PACE_QUANTUM_US ? stream->pace_next_us : stream->pace_next_us + PACE_QUANTUM_US - segment;
}
