// The two threads that serve every link: link_recv_thread reads all link
// sockets and dispatches what arrives, stream_timer_thread drives the sending
// side of every connected link's stream.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/recv_batch.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

enum {
    STREAM_IDLE_WAIT_US = 1000,     // longest pause after a pass that sent nothing
    STREAM_QUIET_WAIT_MS = 250,     // pause while no stream has anything to send; writes end it
};

namespace {

// Writes wake the stream timer, so it can sleep while every stream is quiet
// instead of polling each millisecond.
std::mutex g_work_mutex;
std::condition_variable g_work_cv;
bool g_work_pending = false;

// Writes and acknowledgements both give the timer something to do: new
// segments to send, or room in the window for them.
void wait_for_stream_work(std::chrono::microseconds longest) {
    std::unique_lock<std::mutex> guard(g_work_mutex);
    g_work_cv.wait_for(guard, longest, [] { return g_work_pending; });
    g_work_pending = false;
}

// Readers of the link interface wait on this: it moves on whenever a link
// receives data or acknowledgements, or its state changes.
std::mutex g_event_mutex;
std::condition_variable g_event_cv;
uint64_t g_events = 0;
int g_event_fd = -1;            // made on first request; -1 while nobody polls it

}  // namespace

void link_events_bump() {
    int fd;
    {
        std::lock_guard<std::mutex> guard(g_event_mutex);
        ++g_events;
        fd = g_event_fd;
    }
    g_event_cv.notify_all();
    wake_signal(fd);
}

int p2p_link_event_fd() {
    std::lock_guard<std::mutex> guard(g_event_mutex);
    if (g_event_fd < 0) g_event_fd = wake_open();
    return g_event_fd;
}

namespace {

uint16_t stream_type(const uint8_t* buf) { return uint16_t(buf[2] << 8 | buf[3]); }

// While link_recv_thread dispatches a batch it holds link_list_lock, which
// the stream timer needs for its pass: an acknowledgement then only marks the
// wake-up as due, and the thread wakes the timer once, after the lock is
// released, instead of the timer waking to block on the lock.
thread_local bool t_defer_timer_wake = false;
thread_local bool t_timer_wake_due = false;

// Likewise the acknowledgement that data segments of a batch ask for: one,
// after the batch's last segment is filed, answers them all (a coalesced
// read brings dozens at once). Where it goes: the last asking segment's source.
// Only on a stream grown for the fast mode: an original sender widens its
// window by one per clean acknowledgement and counts the holes one reports,
// so it gets each acknowledgement its window byte asks for.
struct OwedAck {
    bool due;
    sockaddr_storage to;
    socklen_t to_len;
};
thread_local OwedAck t_owed_ack{};

}  // namespace

void dispatch_link_dgram(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                         socklen_t from_len) {
    DgramHeader h;
    if (!dgram_open(buf, len, &h)) return;
    switch (h.type) {
    case MSG_LINK_REQUEST: on_link_request(sock, buf, len, from, from_len); break;
    case MSG_LINK_ANSWER: on_link_answer(sock, buf, len, from, from_len); break;
    case MSG_PROBE: on_probe(sock, link, buf, len, from, from_len); break;
    case MSG_PROBE_ANSWER: on_probe_answer(sock, link, buf, len, from, from_len); break;
    case MSG_HEARTBEAT: on_heartbeat(sock, link, buf, len, from, from_len); break;
    case MSG_HEARTBEAT_ANSWER: on_heartbeat_answer(sock, link, buf, len, from, from_len); break;
    case MSG_LINK_CLOSE: on_link_close(sock, link, buf, len, from, from_len); break;
    default: break;
    }
}

void dispatch_stream_dgram(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from,
                           socklen_t from_len) {
    if (len < 4) return;
    // Stream segments are only taken from the path and the peer's candidates,
    // each an exact address and port, so nobody else can slip data into the
    // stream or learn where it stands.
    if (!link_from_peer(link, from, from_len)) return;
    switch (stream_type(buf)) {
    case MSG_MTU_PROBE: on_mtu_probe(sock, link, buf, len, from, from_len); break;
    case MSG_MTU_ANSWER: on_mtu_answer(sock, link, buf, len, from, from_len); break;
    case SEG_DATA:
        if (link->recv_stream == nullptr) break;
        if (!t_defer_timer_wake || link->recv_stream->extra_pool == nullptr) {
            stream_on_data(link->recv_stream, sock, buf, len, from, from_len);
        } else if (stream_file_data(link->recv_stream, buf, len) == 1 && from_len <= sizeof t_owed_ack.to) {
            t_owed_ack.due = true;
            std::memcpy(&t_owed_ack.to, from, from_len);
            t_owed_ack.to_len = from_len;
        }
        break;
    case SEG_PROBE:
        // Answered along the path once the link is connected.
        if (link->recv_stream && link->state == LINK_CONNECTED) {
            stream_on_probe(link->recv_stream, sock, buf, len, reinterpret_cast<const sockaddr*>(&link->peer_addr),
                            socklen_t(link->peer_addr_len));
        } else if (link->recv_stream) {
            stream_on_probe(link->recv_stream, sock, buf, len, from, from_len);
        }
        break;
    case SEG_ACK:
        if (link->send_stream) {
            stream_on_ack(link->send_stream, sock, buf, len, from, from_len);
            if (t_defer_timer_wake) {
                t_timer_wake_due = true;
            } else {
                stream_timer_wake();
            }
        }
        break;
    case SEG_DIRECT:
        if (link->recv_stream) {
            stream_on_direct(link->id, link->recv_stream, sock, buf, len, from, from_len,
                             g_core.callbacks.on_direct_message);
        }
        break;
    default: break;
    }
}

namespace {

// Hands every datagram of a batch read from the link's socket to its
// dispatcher. Returns how many were handed on.
int dispatch_batch(PeerLink* link, int sock, RecvBatch* batch, int count) {
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        // A link close in this batch shuts the socket: the rest is not the
        // link's any more.
        if (link->sock != sock) break;
        RecvDatagram d = recv_batch_get(batch, i);
        if (d.len <= 0) continue;
        ++handled;
        if (d.bytes[0] == DGRAM_MAGIC) {
            // Unscrambling works in place and on whole blocks, past the
            // datagram's end: on a copy, as a coalesced read holds the next
            // datagram right there.
            if (d.len > RECV_BUF_SIZE) continue;
            uint8_t copy[RECV_BUF_SIZE + 8];
            std::memcpy(copy, d.bytes, size_t(d.len));
            dispatch_link_dgram(sock, link, copy, d.len, d.from, d.from_len);
        } else if (d.bytes[0] == STREAM_MARKER) {
            dispatch_stream_dgram(sock, link, d.bytes, d.len, d.from, d.from_len);
        }
    }
    // Sent while the link still owns the socket and its stream.
    if (t_owed_ack.due && link->sock == sock && link->recv_stream != nullptr) {
        recv_stream_send_ack(link->recv_stream, sock, reinterpret_cast<const sockaddr*>(&t_owed_ack.to),
                             t_owed_ack.to_len, 0, 0);
    }
    t_owed_ack.due = false;
    return handled;
}

}  // namespace

void link_recv_thread(void*) {
    static thread_local int socks[MAX_SOCKETS];
    static thread_local uint8_t ready[MAX_SOCKETS];
    // Every datagram that waits on a socket is read in one call, each into a
    // buffer of the receive size; a longer one is dropped rather than taken
    // cut short.
    RecvBatch* batch = recv_batch_new(RECV_BATCH_SLOTS, RECV_BUF_SIZE);
    while (batch != nullptr && atomic_get(&g_core.running)) {
        // The first entry wakes the thread when links come or go.
        socks[0] = core_wake_fd(CORE_WAKE_LINKS);
        int count = 1;
        lock_enter(&g_core.link_list_lock);
        for (PeerLink* link = g_core.link_list; link != nullptr && count < MAX_SOCKETS; link = link->next) {
            if (link->sock > 0) socks[count++] = link->sock;
        }
        lock_leave(&g_core.link_list_lock);
        int n = wait_readable(socks, count, RECV_WAIT_MS, ready);
        if (n < 0) {
            timed_wait_us(RECV_FAIL_PAUSE_US);
            continue;
        }
        if (n == 0) continue;
        if (ready[0]) core_wake_drain(CORE_WAKE_LINKS);
        // Reads happen under the lock and only for links that still own the
        // socket, so a link closed during the wait is never read.
        bool activity = false;
        t_defer_timer_wake = true;
        lock_enter(&g_core.link_list_lock);
        for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
            int sock = link->sock;
            int slot = -1;
            for (int i = 1; i < count && slot < 0; ++i) {
                if (socks[i] == sock && ready[i]) slot = i;
            }
            if (sock <= 0 || slot < 0) continue;
            ready[slot] = 0;  // each socket is read once per wait
            int got = recv_batch_read(batch, sock);
            if (got > 0 && dispatch_batch(link, sock, batch, got) > 0) activity = true;
        }
        lock_leave(&g_core.link_list_lock);
        t_defer_timer_wake = false;
        if (t_timer_wake_due) {
            t_timer_wake_due = false;
            stream_timer_wake();
        }
        // Once per wake-up, after everything read has been filed and outside
        // the lock: readers that saw the old count find the new data.
        if (activity) link_events_bump();
    }
    recv_batch_free(batch);
}

uint64_t p2p_link_events() {
    std::lock_guard<std::mutex> guard(g_event_mutex);
    return g_events;
}

int p2p_wait_link_events(uint64_t seen, int timeout_ms) {
    std::unique_lock<std::mutex> guard(g_event_mutex);
    return g_event_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return g_events != seen; }) ? 1
                                                                                                               : 0;
}

void stream_timer_wake() {
    {
        std::lock_guard<std::mutex> guard(g_work_mutex);
        g_work_pending = true;
    }
    g_work_cv.notify_one();
}

void stream_timer_thread(void*) {
    while (atomic_get(&g_core.running)) {
        int sent = 0, busy = 0;
        uint64_t next_due = 0;      // earliest pacing time still ahead, monotonic; 0 = none
        lock_enter(&g_core.link_list_lock);
        uint64_t now = pacing_clock_us();
        for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
            if (link->sock <= 0 || link->send_stream == nullptr || link->state != LINK_CONNECTED) continue;
            const SendStream* ss = link->send_stream;
            if (atomic_get(&ss->queued_count) == 0 && atomic_get(&ss->in_flight_count) == 0) continue;
            ++busy;
            sent += send_stream_service(link->send_stream, link->sock, reinterpret_cast<sockaddr*>(&link->peer_addr),
                                        socklen_t(link->peer_addr_len), link->rtt_us);
            uint64_t due = send_stream_next_due_us(link->send_stream);
            if (due > now && (next_due == 0 || due < next_due)) next_due = due;
        }
        lock_leave(&g_core.link_list_lock);
        if (busy == 0) {
            wait_for_stream_work(std::chrono::milliseconds(STREAM_QUIET_WAIT_MS));
        } else if (next_due != 0) {
            // A paced stream has a segment due before the usual pause ends.
            uint64_t left = next_due - now;
            if (left > STREAM_IDLE_WAIT_US) left = STREAM_IDLE_WAIT_US;
            wait_for_stream_work(std::chrono::microseconds(left));
        } else if (sent == 0) {
            // Segments are in flight: the pause ends early when an
            // acknowledgement makes room, so the window is refilled at once.
            wait_for_stream_work(std::chrono::microseconds(STREAM_IDLE_WAIT_US));
        }
    }
}
