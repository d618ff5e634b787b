/*
 * Runs two stream ends against each other in one process and makes checkable traffic for them.
 * Bytes written to one end's tx go out through the shim into the other end's receive thread and
 * its rx, and the acknowledgements come back the same way to the sender's tx and cut its timer's
 * pause short. Each end's two threads take turns under link_lock, while figures about the peer are
 * read as atomics without the peer's lock. MessageWriter and MessageChecker replay one seeded
 * sequence on opposite ends. Application threads must be finished before pair_stop, which frees
 * the streams they use.
 */
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "stream_pair.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>

namespace {

sockaddr_in bound_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

const sockaddr* as_sockaddr(const sockaddr_in* addr) {
    return reinterpret_cast<const sockaddr*>(addr);
}

void pause_us(uint64_t us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// What the core's link maintenance and heartbeat handling give the streams:
// the peer's receive window and its transmission counts, and the samples.
void timer_thread(void* arg) {
    auto* end = static_cast<StreamEnd*>(arg);
    TimeVal last_beat{};
    TimeVal last_sample{};
    bool first = true;
    while (atomic_get(&end->running) != 0) {
        lock_enter(&end->link_lock);
        // The first pass delivers the peer's figures at once, so the sender has a peer window
        // before its first service pass. The peer's streams are read here without its link_lock,
        // hence the atomic reads.
        if (first || elapsed_us(&last_beat) >= PAIR_HEARTBEAT_US) {
            get_time_of_day(&last_beat);
            send_stream_peer_window(end->tx, uint16_t(atomic_get(&end->peer->rx->buffer_count)));
            recv_stream_set_peer_counts(end->rx, atomic_get(&end->peer->tx->stats.transmissions),
                                        atomic_get(&end->peer->tx->stats.retransmissions));
        }
        if (first || elapsed_us(&last_sample) >= PAIR_SAMPLE_US) {
            get_time_of_day(&last_sample);
            send_stream_sample(end->tx);
            recv_stream_sample(end->rx);
        }
        first = false;
        int32_t sent = 0;
        // Read before the pass, on the clock that due is compared with. With nothing queued or in
        // flight, due stays 0 and the thread takes the idle pause below.
        uint64_t now = pacing_clock_us();
        uint64_t due = 0;
        if (atomic_get(&end->tx->queued_count) > 0 || atomic_get(&end->tx->in_flight_count) > 0) {
            sent = send_stream_service(end->tx, end->sock, as_sockaddr(&end->peer_addr),
                                       sizeof end->peer_addr, end->rtt_us);
            due = send_stream_next_due_us(end->tx);
        }
        lock_leave(&end->link_lock);
        // As the core's timer: until the next paced segment is due, else a
        // pause that an acknowledgement ends early.
        if (due > now) {
            // A segment due in 300 us gives a pause of 300 us; one due in 5000 us gives 1000 us,
            // so the heartbeat, the samples and the running flag are still looked at in time.
            uint64_t left = due - now;
            pause_us(left < uint64_t(PAIR_IDLE_WAIT_US) ? left : uint64_t(PAIR_IDLE_WAIT_US));
        } else if (sent == 0) {
            // Up to ten sleeps of 100 us. The exchange also clears the flag, so an acknowledgement
            // that came in during the pass skips the pause altogether, and each one is used up
            // once.
            for (int slice = 0; slice < PAIR_IDLE_SLICES && !end->ack_arrived.exchange(false); ++slice) {
                pause_us(PAIR_IDLE_WAIT_US / PAIR_IDLE_SLICES);
            }
        }
    }
}

// A segment beyond every one received that finds no free buffer: the peer
// sent more than this end's acknowledgements gave it room for.
void count_overrun(StreamEnd* end, const uint8_t* buf, int len) {
    DataSegment seg;
    if (seg_parse_data(buf, len, &seg) != SEG_CHECK_OK) return;
    // Has to run before stream_on_data, which may move both values. A repeat at or below
    // highest_received is not counted, even when the pool is empty.
    if (seg.seq > end->rx->highest_received && atomic_get(&end->rx->free_count) == 0) ++end->overruns;
}

void receive_thread(void* arg) {
    auto* end = static_cast<StreamEnd*>(arg);
    uint8_t buf[STREAM_DGRAM_MAX];
    while (atomic_get(&end->running) != 0) {
        uint8_t ready = 0;
        // Waits without the lock so that the timer can work meanwhile; the timeout bounds how long
        // a cleared running flag goes unnoticed.
        if (wait_readable(&end->sock, 1, PAIR_RECV_WAIT_MS, &ready) <= 0) continue;
        lock_enter(&end->link_lock);
        // The batch limit gives the lock back to the timer under steady traffic. As the lock is
        // held here, the read must not block: MSG_DONTWAIT ends the batch when the socket is
        // empty.
        for (int i = 0; i < PAIR_RECV_BATCH; ++i) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t got = recvfrom(end->sock, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got <= 0) break;
        {
            const auto* src = reinterpret_cast<const sockaddr*>(&from);
            int len = int(got);
            switch (seg_type(buf, len)) {
            case SEG_DATA:
                count_overrun(end, buf, len);
                stream_on_data(end->rx, end->sock, buf, len, src, from_len);
                break;
            case SEG_PROBE: stream_on_probe(end->rx, end->sock, buf, len, src, from_len); break;
            case SEG_ACK:
                stream_on_ack(end->tx, end->sock, buf, len, src, from_len);
                end->ack_arrived.store(true);
                break;
            case SEG_DIRECT:
                stream_on_direct(end->id, end->rx, end->sock, buf, len, src, from_len, nullptr);
                break;
            default: break;
            }
        }
        }
        lock_leave(&end->link_lock);
    }
}

int end_open(StreamEnd* end, int32_t id, const PairConfig& config) {
    end->id = id;
    end->sock = open_udp_socket(0, "127.0.0.1");
    if (end->sock <= 0) return -1;
    set_nonblocking(end->sock);
    set_socket_buffers(end->sock, 1 << 21, 1 << 21);
    end->addr = bound_address(end->sock);
    end->tx = send_stream_create(0);
    end->rx = recv_stream_create(0);
    if (end->tx == nullptr || end->rx == nullptr) return -1;
    atomic_set(&end->tx->segment_size, config.segment_size);
    end->rtt_us = config.rtt_us;
    lock_init(&end->link_lock);
    return 0;
}

void end_close(StreamEnd* end) {
    send_stream_destroy(end->tx);
    recv_stream_destroy(end->rx);
    end->tx = nullptr;
    end->rx = nullptr;
    close_socket(&end->sock);
    lock_destroy(&end->link_lock);
}

}  // namespace

int pair_start(StreamPair* pair, const PairConfig& config) {
    if (end_open(&pair->a, 1, config) != 0 || end_open(&pair->b, 2, config) != 0) return -1;
    pair->a.peer = &pair->b;
    pair->b.peer = &pair->a;
    // The shim needs both bound addresses first. Each end then sends to its own side of the shim,
    // not to the other end directly.
    if (shim_start(&pair->shim, pair->a.addr, pair->b.addr, config.seed, config.delay_us,
                   config.a_to_b, config.b_to_a) != 0) {
        return -1;
    }
    pair->a.peer_addr = pair->shim.side_a_addr;
    pair->b.peer_addr = pair->shim.side_b_addr;
    // Threads start last: a timer follows peer into the other end's streams from its first pass,
    // so both ends must be complete by now.
    for (StreamEnd* end : {&pair->a, &pair->b}) {
        atomic_set(&end->running, 1);
        thread_start(&end->timer, timer_thread, end);
        thread_start(&end->receiver, receive_thread, end);
    }
    return 0;
}

int pair_extend(StreamEnd* end) {
    uint16_t more = STREAM_FAST_BUFFERS - STREAM_DEFAULT_BUFFERS;
    // Allocated before taking the lock, to keep the link's threads from waiting on it.
    SegBuffer* send_block = seg_block_alloc(more);
    SegBuffer* recv_block = seg_block_alloc(more);
    lock_enter(&end->link_lock);
    int taken = 0;
    if (send_block != nullptr && recv_block != nullptr) {
        // A result of 1 means the stream has taken the block over. The pointer is cleared then, so
        // that the calls after the lock free just the blocks that were refused.
        if (recv_stream_extend(end->rx, recv_block, more) == 1) recv_block = nullptr;
        if (send_stream_extend(end->tx, send_block, more) == 1) send_block = nullptr;
        taken = end->tx->fast;
    }
    lock_leave(&end->link_lock);
    seg_block_free(send_block);
    seg_block_free(recv_block);
    return taken;
}

// This end's rx keeps its buffer_count, so the heartbeat goes on telling the peer the old, smaller
// window.
int pair_extend_sender(StreamEnd* end) {
    uint16_t more = STREAM_FAST_BUFFERS - STREAM_DEFAULT_BUFFERS;
    SegBuffer* send_block = seg_block_alloc(more);
    lock_enter(&end->link_lock);
    int taken = send_block != nullptr ? send_stream_extend(end->tx, send_block, more) : 0;
    lock_leave(&end->link_lock);
    if (taken == 0) seg_block_free(send_block);
    return taken;
}

void pair_stop(StreamPair* pair) {
    for (StreamEnd* end : {&pair->a, &pair->b}) atomic_set(&end->running, 0);
    // All four threads are joined before either end is closed, since each timer also reads the
    // other end's tx and rx.
    for (StreamEnd* end : {&pair->a, &pair->b}) {
        thread_join(end->timer);
        thread_join(end->receiver);
        end->timer = nullptr;
        end->receiver = nullptr;
    }
    shim_stop(&pair->shim);
    end_close(&pair->a);
    end_close(&pair->b);
}

// Makes the first message at once, so message is ready to use and count is 1 after construction.
// min_size must be at least 1: MessageChecker would report any read against an empty message as
// running past its end.
MessageSource::MessageSource(uint64_t seed, uint32_t min_size, uint32_t max_size)
    : gen(seed), min_size(min_size), max_size(max_size) {
    message.reserve(max_size);
    next();
}

void MessageSource::next() {
    std::uniform_int_distribution<uint32_t> size(min_size, max_size);
    message.resize(size(gen));
    // Fills in words of 8 bytes, the last one cut to fit: 20 bytes take copies of 8, 8 and 4.
    // Writer and checker stay in step because both draw the size and then the words in this same
    // order; another draw from gen on one side would part them.
    for (size_t i = 0; i < message.size(); i += 8) {
        uint64_t word = gen();
        size_t n = message.size() - i < 8 ? message.size() - i : 8;
        std::memcpy(message.data() + i, &word, n);
    }
    ++count;
}

MessageWriter::MessageWriter(uint64_t seed, uint32_t min_size, uint32_t max_size)
    : source(seed, min_size, max_size) {}

int32_t MessageWriter::pump(SendStream* tx) {
    int32_t total = 0;
    while (messages_done < limit) {
        const auto& msg = source.message;
        // Offers just the rest of the message. If 2048 of 3000 bytes are taken, offset stays at
        // 2048 and the next call offers the remaining 952.
        int32_t taken = send_stream_write(tx, 0, msg.data() + offset, int32_t(msg.size() - offset));
        if (taken <= 0) break;
        total += taken;
        offset += size_t(taken);
        bytes_done += uint64_t(taken);
        if (offset < msg.size()) break;
        offset = 0;
        ++messages_done;
        source.next();
    }
    return total;
}

MessageChecker::MessageChecker(uint64_t seed, uint32_t min_size, uint32_t max_size)
    : source(seed, min_size, max_size), sizes(uint32_t(seed ^ 0x5eed)), buffer(32768) {}

int32_t MessageChecker::pump(RecvStream* rx) {
    int32_t total = 0;
    // Read sizes come from a generator of their own, so they do not disturb the message sequence
    // in source.gen.
    std::uniform_int_distribution<int32_t> size(1, int32_t(buffer.size()));
    for (;;) {
        int32_t got = recv_stream_read(rx, nullptr, buffer.data(), size(sizes));
        if (got <= 0) break;
        const auto& msg = source.message;
        // With 1400 of 1500 bytes checked, a read of 200 would end at 1600 and fails, even if its
        // bytes are right: a read must stop at the message's end.
        if (offset + size_t(got) > msg.size()) {
            std::snprintf(error, sizeof error, "message %llu: a read of %d bytes at %zu runs past its %zu bytes",
                          static_cast<unsigned long long>(messages_done), got, offset, msg.size());
            return -1;
        }
        if (std::memcmp(buffer.data(), msg.data() + offset, size_t(got)) != 0) {
            std::snprintf(error, sizeof error, "message %llu: bytes %zu..%zu differ",
                          static_cast<unsigned long long>(messages_done), offset, offset + size_t(got));
            return -1;
        }
        total += got;
        offset += size_t(got);
        bytes_done += uint64_t(got);
        if (offset == msg.size()) {
            offset = 0;
            ++messages_done;
            source.next();
        }
    }
    return total;
}

uint64_t test_seed() {
    const char* text = std::getenv("TESSEL_STREAM_SEED");
    // Base 0 accepts decimal as well as 0x values.
    if (text != nullptr && text[0] != '\0') return std::strtoull(text, nullptr, 0);
    TimeVal now;
    get_time_of_day(&now);
    // usec stays below the factor, so different clock readings give different seeds: 10 s and 5 us
    // make 10000035.
    return uint64_t(now.sec) * 1000003u + uint64_t(now.usec);
}
