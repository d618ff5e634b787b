// The sender's window policy, both modes.
//
// Original mode (at most 20 segments, the peer's buffers): a loss alone does
// not narrow the window. Random loss on a line hits single segments while the
// round trip stays where it was; a full queue drops runs of segments and
// makes the round trip grow first. Only that narrows the window (by half,
// once per round trip); every acknowledgement that releases data without a
// new loss widens it by one, so it is back at its limit within a round trip
// or two.
//
// Fast mode: a model of the path (the best delivery rate of the last ten
// round trips and the least round trip) sets the pacing rate and the window;
// losses that do not change the model do not slow the stream. Start-up
// doubles the rate each round until the rate stops growing or the queue
// overflows, a drain empties the queue start-up made, then the rate cycles a
// quarter above and below the model to find more room.
#include "stream/internal.h"

namespace {

constexpr uint32_t MIN_RTT_PERIOD_US = 10000000;  // a least round trip older than this is replaced
constexpr uint32_t RTT_RISE_MIN_US = 2000;   // round trip rise, at least, that tells a queue is filling
constexpr uint32_t BURST_LOSSES = 4;         // new holes in one ack that tell a queue overflowed (with half a window)
constexpr uint64_t FAST_MIN_WINDOW = 4;
constexpr uint16_t FAST_START_WINDOW = 10;
constexpr uint32_t FAST_START_RTT_US = 1000; // round trip assumed for the first pacing rate
constexpr uint32_t GAIN_UNIT = 1000;
constexpr uint32_t STARTUP_GAIN = 2885;      // 2 / ln 2: doubles the delivery rate every round
constexpr uint32_t DRAIN_GAIN = 347;         // 1 / STARTUP_GAIN
constexpr uint32_t CWND_GAIN = 2000;
constexpr uint8_t FULL_BW_ROUNDS = 3;        // rounds without 25 % growth that end start-up
constexpr uint32_t BW_ROUNDS = 10;
constexpr uint32_t LOSS_SAMPLE_MIN = 16;     // segments a round needs before its loss share counts
constexpr uint32_t STARTUP_LOSS_MAX = 20;    // per mille: a start-up round losing more, with the round trip risen, ends it
constexpr uint32_t LOSS_MAKEUP_MAX = 500;    // per mille: a loss share beyond this counts as this

const uint16_t kCycleGains[8] = {1250, 750, 1000, 1000, 1000, 1000, 1000, 1000};

void rtt_update(SendStream* s, uint32_t sample, uint64_t now) {
    if (sample == 0) return;
    s->latest_rtt_us = sample;
    if (s->srtt_us == 0) {
        s->srtt_us = sample;
        s->rttvar_us = sample / 2;
    } else {
        uint32_t diff = s->srtt_us > sample ? s->srtt_us - sample : sample - s->srtt_us;
        s->rttvar_us = (3 * s->rttvar_us + diff) / 4;
        s->srtt_us = uint32_t((uint64_t(7) * s->srtt_us + sample) / 8);
    }
    if (s->min_rtt_us == 0 || sample <= s->min_rtt_us || now - s->min_rtt_stamp_us > MIN_RTT_PERIOD_US) {
        s->min_rtt_us = sample;
        s->min_rtt_stamp_us = now;
    }
}

// The round trip has grown beyond what scheduling noise explains: a queue is
// building on the path.
bool rtt_rising(const SendStream* s) {
    if (s->min_rtt_us == 0) return false;
    uint32_t rise = s->min_rtt_us / 2;
    if (rise < RTT_RISE_MIN_US) rise = RTT_RISE_MIN_US;
    return s->latest_rtt_us > s->min_rtt_us + rise;
}

void original_on_ack(SendStream* s, const AckEvent* ev) {
    // Until the peer's window is known the window stays 1.
    if (s->window_limit == 0) return;
    uint16_t window = s->window;
    if (ev->new_losses > 0) {
        bool burst = ev->new_losses >= BURST_LOSSES && ev->new_losses * 2 >= window;
        if ((burst || rtt_rising(s)) && ev->first_loss_seq > s->recover_seq) {
            s->recover_seq = atomic_get(&s->last_seq);
            uint16_t narrowed = uint16_t(window / 2);
            atomic_set(&s->window, narrowed < 1 ? uint16_t(1) : narrowed);
        }
        return;
    }
    if (ev->released > 0 && window < s->window_limit) atomic_set(&s->window, uint16_t(window + 1));
}

uint64_t bw_estimate(const SendStream* s) {
    uint64_t best = 0;
    for (uint64_t v : s->bw_max) best = v > best ? v : best;
    return best;
}

void fast_rate_sample(SendStream* s, const AckEvent* ev, uint64_t now) {
    const SegBuffer* b = ev->newest;
    if (b == nullptr || b->delivered_stamp_at_send == 0 || now <= b->delivered_stamp_at_send) return;
    uint64_t interval = now - b->delivered_stamp_at_send;
    // The bytes delivered since were also sent over a span: after a burst of
    // holes one ack releases hundreds of segments at once, and the ack side
    // alone would read a rate the path never had.
    if (b->first_sent_at_send != 0 && b->sent_us > b->first_sent_at_send &&
        b->sent_us - b->first_sent_at_send > interval) {
        interval = b->sent_us - b->first_sent_at_send;
    }
    // An interval shorter than the least round trip comes from acks bunched
    // together on the way back, not from the path.
    if (interval < s->min_rtt_us) interval = s->min_rtt_us;
    if (interval == 0) return;
    uint64_t rate = (s->delivered - b->delivered_at_send) * 1000000u / interval;
    uint64_t& slot = s->bw_max[s->round_count % BW_ROUNDS];
    if (rate > slot) slot = rate;
}

// The share of segments the path loses, smoothed over rounds.
void loss_round(SendStream* s) {
    uint32_t seen = s->round_losses + s->round_released;
    if (seen < LOSS_SAMPLE_MIN) return;
    uint32_t sample = uint32_t(uint64_t(s->round_losses) * 1000u / seen);
    s->loss_permille = (3 * s->loss_permille + sample) / 4;
    s->round_losses = 0;
    s->round_released = 0;
}

// The rate to model the path with, given the delivery rate. That counts only
// what arrived: at 20 % random loss a stream paced at it delivers a fifth
// less each round than the one before, and the model winds down to what the
// cruising cycle's one faster round holds up (0.8 x 1.25 = 1). So while the
// round trip stays at its floor (a queue is not what loses the segments),
// the rate and the window make up for half the loss share: enough that
// every faster round finds more room, and never enough to sustain itself. A
// queue that drops without the round trip rising (a shallow one) loses the
// excess sent, half the last share, so the share halves each round instead
// of holding the overflow for good. Once the round trip rises, the delivery
// rate alone rules.
uint64_t path_rate(const SendStream* s, uint64_t bw) {
    if (s->loss_permille == 0 || rtt_rising(s)) return bw;
    uint32_t loss = s->loss_permille < LOSS_MAKEUP_MAX ? s->loss_permille : LOSS_MAKEUP_MAX;
    return bw * 2000u / (2000u - loss);
}

void fast_new_round(SendStream* s) {
    ++s->round_count;
    // Start-up has overflowed the queue when a round loses more than 2 % and
    // the round trip has risen with it (random loss alone leaves the round
    // trip at its floor). Waiting for the rate to stop growing would cost
    // two rounds more of losses at three times the path's rate.
    uint32_t seen = s->round_losses + s->round_released;
    bool overflowed = seen >= LOSS_SAMPLE_MIN && uint64_t(s->round_losses) * 1000u > uint64_t(seen) * STARTUP_LOSS_MAX &&
                      rtt_rising(s);
    loss_round(s);
    s->bw_max[s->round_count % BW_ROUNDS] = 0;
    s->round_end_seq = s->in_flight.tail != nullptr ? seg_buffer_seq(s->in_flight.tail) : atomic_get(&s->last_seq);
    uint64_t bw = bw_estimate(s);
    // A round in which the writer left the queue empty says nothing about
    // the path: an idle link (the login, a few small requests) must not end
    // start-up at the rate of its trickle.
    bool app_limited = atomic_get(&s->queued_count) == 0;
    if (s->phase == FAST_STARTUP && overflowed) {
        s->phase = FAST_DRAIN;
    } else if (s->phase == FAST_STARTUP && !app_limited) {
        if (bw >= s->bw_full + s->bw_full / 4) {
            s->bw_full = bw;
            s->bw_full_rounds = 0;
        } else if (++s->bw_full_rounds >= FULL_BW_ROUNDS) {
            s->phase = FAST_DRAIN;
        }
    } else if (s->phase == FAST_CRUISE) {
        s->cycle = uint8_t((s->cycle + 1) % 8);
    }
}

void fast_on_ack(SendStream* s, const AckEvent* ev, uint64_t now) {
    fast_rate_sample(s, ev, now);
    s->round_losses += ev->new_losses;
    s->round_released += ev->released;
    if (ev->upto >= s->round_end_seq) fast_new_round(s);
    uint64_t bw = path_rate(s, bw_estimate(s));
    uint32_t rtt = s->min_rtt_us != 0 ? s->min_rtt_us : FAST_START_RTT_US;
    uint32_t seg = atomic_get(&s->segment_size);
    if (seg == 0) seg = STREAM_DEFAULT_SEGMENT;
    uint64_t bdp_segments = bw * rtt / 1000000u / seg;
    if (s->phase == FAST_DRAIN && uint64_t(atomic_get(&s->in_flight_count)) <= bdp_segments + 1) {
        s->phase = FAST_CRUISE;
        s->cycle = uint8_t(s->round_count % 8 == 1 ? 2 : s->round_count % 8);
    }
    if (bw == 0) return;
    uint32_t pace_gain = s->phase == FAST_STARTUP ? STARTUP_GAIN
                         : s->phase == FAST_DRAIN ? DRAIN_GAIN
                                                  : kCycleGains[s->cycle];
    uint32_t cwnd_gain = s->phase == FAST_CRUISE ? CWND_GAIN : STARTUP_GAIN;
    uint64_t pace = bw * pace_gain / GAIN_UNIT;
    // Never slower than a start window per round trip, and in start-up at
    // start-up's gain, as the stream began: a model made from an idle spell
    // would otherwise hold a bulk transfer to its trickle, and start-up would
    // spend its first rounds at a third of its own pace.
    uint64_t floor = uint64_t(FAST_START_WINDOW) * seg * 1000000u / rtt;
    if (s->phase == FAST_STARTUP) floor = floor * STARTUP_GAIN / GAIN_UNIT;
    // Writers read the pace without the link lock (send_stream_room).
    atomic_set(&s->pace_rate, pace < floor ? floor : pace);
    // Room for the acks the receiver holds back, as well as the model's.
    uint64_t window = bw * rtt / 1000000u * cwnd_gain / GAIN_UNIT / seg + 2 * ACK_EVERY_MAX;
    if (window < FAST_MIN_WINDOW) window = FAST_MIN_WINDOW;
    if (window > s->buffer_count) window = s->buffer_count;
    atomic_set(&s->window, uint16_t(window));
}

}  // namespace

void cc_on_ack(SendStream* stream, const AckEvent* ev, uint64_t now_us) {
    rtt_update(stream, ev->rtt_sample_us, now_us);
    if (stream->fast != 0) fast_on_ack(stream, ev, now_us);
    else original_on_ack(stream, ev);
}

uint8_t cc_window_byte(const SendStream* stream, bool last_of_burst) {
    if (last_of_burst) return 1;
    uint16_t window = stream->window;
    uint16_t every = stream->fast != 0 ? uint16_t(window / 8) : uint16_t(window / 4);
    uint16_t least = stream->fast != 0 ? uint16_t(FAST_ACK_EVERY_MIN) : uint16_t(1);
    if (every < least) every = least;
    if (every > ACK_EVERY_MAX) every = ACK_EVERY_MAX;
    return uint8_t(every);
}

uint32_t cc_hole_age_us(const SendStream* stream, bool resent) {
    return resent ? stream->srtt_us : stream->srtt_us / 2;
}

uint32_t cc_tail_probe_us(const SendStream* stream) {
    if (stream->srtt_us == 0) return 0;
    uint32_t pto = stream->srtt_us + stream->srtt_us / 4 + stream->rttvar_us;
    return pto < uint32_t(TAIL_PROBE_MIN_US) ? uint32_t(TAIL_PROBE_MIN_US) : pto;
}

void cc_start_fast(SendStream* stream) {
    atomic_set(&stream->fast, uint8_t(1));
    stream->phase = FAST_STARTUP;
    stream->round_end_seq = atomic_get(&stream->last_seq);
    uint16_t window = stream->window < FAST_START_WINDOW ? FAST_START_WINDOW : stream->window;
    atomic_set(&stream->window, window);
    uint32_t rtt = stream->srtt_us != 0 ? stream->srtt_us : FAST_START_RTT_US;
    atomic_set(&stream->pace_rate, uint64_t(window) * SEG_MAX_PAYLOAD * 1000000u / rtt * STARTUP_GAIN / GAIN_UNIT);
}
