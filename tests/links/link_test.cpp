// Links between two processes through our rendezvous service: every path
// kind, data both ways, failures and the link interface's results.
#include "core/base/net.h"
#include "core/link/link.h"
#include "core/state.h"
#include "tests/links/link_fixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>
#include <random>
#include <thread>
#include <vector>

namespace {

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a message of the given size: a 4-byte big-endian length, then bytes
// drawn from the generator.
std::vector<uint8_t> make_message(size_t size, std::mt19937& gen) {
    std::vector<uint8_t> m(size);
    m[0] = uint8_t(size >> 24);
    m[1] = uint8_t(size >> 16);
    m[2] = uint8_t(size >> 8);
    m[3] = uint8_t(size);
    for (size_t i = 4; i < size; ++i) m[i] = uint8_t(gen());
    return m;
}

// Sends messages of random sizes to the echoing peer and checks that the same
// bytes come back in order, and that no single read crosses the end of a
// message. Returns the bytes moved each way.
size_t exchange(int32_t link, size_t total, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<size_t> sizes(4, 20480);
    std::vector<uint8_t> sent, got;
    std::vector<size_t> bounds;  // where each sent message ends in the byte stream
    std::vector<uint8_t> current;
    size_t current_done = 0, msg_index = 0;
    std::vector<uint8_t> buf(30000);
    auto t0 = std::chrono::steady_clock::now();
    while ((sent.size() < total || got.size() < sent.size()) && ms_since(t0) < 60000) {
        if (current_done == current.size() && sent.size() < total) {
            current = make_message(sizes(gen), gen);
            current_done = 0;
        }
        if (current_done < current.size()) {
            int n = p2p_send(link, current.data() + current_done, int32_t(current.size() - current_done));
            EXPECT_GE(n, 0);
            if (n < 0) break;
            sent.insert(sent.end(), current.begin() + long(current_done), current.begin() + long(current_done) + n);
            current_done += size_t(n);
            if (current_done == current.size()) bounds.push_back(sent.size());
        }
        int r = p2p_recv(link, buf.data(), int32_t(buf.size()));
        EXPECT_GE(r, 0);
        if (r < 0) break;
        if (r > 0) {
            size_t msg_end = msg_index < bounds.size() ? bounds[msg_index] : sent.size();
            EXPECT_LE(got.size() + size_t(r), msg_end) << "a read crossed the end of a message";
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            while (msg_index < bounds.size() && got.size() >= bounds[msg_index]) ++msg_index;
        } else if (current_done == current.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the echoed bytes differ from those sent";
    return got.size();
}

}  // namespace

struct PathCase {
    const char* name;
    std::vector<std::string> server_options;
    const char* own_locals;
    const char* peer_locals;
    int conn_type;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class LinkPaths : public LinkFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LinkPaths, ConnectsOverTheExpectedPathAndCarriesData) {
    const PathCase& c = GetParam();
    start_server(c.server_options);
    start_peer("gateway-1", c.peer_locals);
    start_core(c.own_locals);

    int32_t link = p2p_connect("gateway-1");
    ASSERT_GT(link, 0);
    ASSERT_EQ(wait_settled(link, 15000), LINK_CONNECTED);
    LinkInfo info = {};
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    EXPECT_EQ(info.conn_type, c.conn_type);
    EXPECT_STRNE(info.peer_text, "");
    // The peer's own id for the link came with its half of the introduction.
    EXPECT_GT(p2p_peer_link_id(link), 0);

    // The path-size probe finds 1400 bytes on loopback; the space offered is
    // then all 40 buffers of that size.
    auto t0 = std::chrono::steady_clock::now();
    while (p2p_send_space(link) == 0 && ms_since(t0) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p2p_send_space(link), 40 * 1400);

    EXPECT_GE(exchange(link, 3 << 20, 7), size_t(3) << 20);

    // This end alone switches to the fast mode (the echoing peer stays in
    // the original one): the space offered grows with the send pool, and the
    // exchange goes on within the peer's 40 buffers.
    EXPECT_EQ(p2p_stream_extend(link), 1);
    EXPECT_EQ(p2p_stream_extend(link), 1);     // already fast
    EXPECT_GT(p2p_send_space(link), 40 * 1400);
    EXPECT_GE(exchange(link, 3 << 20, 8), size_t(3) << 20);

    // Heartbeats keep measuring the round trip.
    lock_enter(&g_core.link_list_lock);
    PeerLink* record = link_find(link);
    ASSERT_NE(record, nullptr);
    EXPECT_GT(record->rtt_us, 0u);
    lock_leave(&g_core.link_list_lock);
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    EXPECT_EQ(info.state, LINK_CONNECTED);
    EXPECT_GT(info.send_transmissions, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LinkPaths,
    ::testing::Values(PathCase{"Local", {}, "127.0.0.4", "127.0.0.3", CONN_LOCAL},
                      PathCase{"Public", {}, "", "", CONN_PUBLIC},
                      PathCase{"Relay", {"--force-relay", "--relay-lists", "first"}, "", "", CONN_RELAY},
                      PathCase{"Relay2", {"--force-relay", "--relay-lists", "second"}, "", "", CONN_RELAY2}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

class LinkFailures : public LinkFixture {};

TEST_F(LinkFailures, PeerNotOnline) {
    start_server();
    start_core("");
    int32_t link = p2p_connect("nobody-here");
    ASSERT_GT(link, 0);
    EXPECT_EQ(wait_settled(link, 5000), LINK_PEER_OFFLINE);
    // The failed record stays readable until it is closed.
    EXPECT_EQ(p2p_send(link, "x", 1), LINK_ERR_FAILED);
    EXPECT_EQ(p2p_send_space(link), LINK_ERR_FAILED);
    EXPECT_EQ(p2p_recv(link, nullptr, 0), LINK_ERR_FAILED);
    EXPECT_EQ(p2p_peer_link_id(link), 0);
    p2p_close(link);
    EXPECT_EQ(p2p_get_info(link, nullptr), LINK_ERR_UNKNOWN);
    EXPECT_EQ(p2p_peer_link_id(link), 0);
    p2p_close(link);  // a second close does nothing
}

TEST_F(LinkFailures, ServerDoesNotAnswerLinkRequests) {
    start_server();
    start_core("");
    child_signal(&server, SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    int32_t link = p2p_connect("gateway-1");
    ASSERT_GT(link, 0);
    // Five requests a second apart, then the link gives up.
    EXPECT_EQ(wait_settled(link, 8000), LINK_NO_ANSWER);
    EXPECT_GE(ms_since(t0), 4500);
}

TEST_F(LinkFailures, PeerCloses) {
    int32_t link = connected_link();
    ASSERT_GT(link, 0);
    // What arrived before the close can still be read afterwards.
    std::vector<uint8_t> msg = {0, 0, 0, 8, 'a', 'b', 'c', 'd'};
    ASSERT_EQ(p2p_send(link, msg.data(), int32_t(msg.size())), 8);
    uint8_t buf[64];
    int n = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (n == 0 && ms_since(t0) < 3000) n = p2p_recv(link, buf, 4);  // only part of it
    ASSERT_EQ(n, 4);
    child_write_line(&peer, "close");
    ASSERT_TRUE(child_wait_for(&peer, "closed", nullptr, 3000));
    EXPECT_EQ(wait_left(link, LINK_CONNECTED, 3000), LINK_CLOSED_BY_PEER);
    EXPECT_EQ(p2p_recv(link, buf, sizeof buf), 4);
    EXPECT_EQ(p2p_recv(link, buf, sizeof buf), LINK_ERR_FAILED);
}

TEST_F(LinkFailures, PeerStopsAnswering) {
    start_server();
    start_peer("gateway-1", "");
    start_core("");
    int32_t link = p2p_connect("gateway-1");
    ASSERT_EQ(wait_settled(link, 10000), LINK_CONNECTED);
    child_signal(&peer, SIGSTOP);
    // Six quiet seconds, then twenty heartbeats 300 ms apart: moved on by the
    // clock seam so the test takes seconds.
    int state = wait_left(link, LINK_CONNECTED, 10000, [] {
        clock_advance_us(400000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_EQ(state, LINK_TIMED_OUT);
}

// The server session pauses after a refused keep-alive (5 to 59 s before it
// starts over); the links go on meanwhile: heartbeats leave and are answered,
// and the link stays up. (The pause is forced here; the service itself now
// refuses only a second place of the same id.)
TEST_F(LinkFailures, LinksKeepTheirHeartbeatsWhileTheSessionPauses) {
    start_server();
    start_peer("gateway-1", "");
    start_core("");
    int32_t link = p2p_connect("gateway-1");
    ASSERT_EQ(wait_settled(link, 10000), LINK_CONNECTED);
    uint16_t session_port = atomic_get(&g_core.main_port);
    // As a refusal leaves it; the next keep-alive step (past its 5 s rhythm)
    // sets the interval back and pauses.
    atomic_set(&g_core.keepalive_interval, int32_t(0));
    clock_advance_us(int64_t(KEEPALIVE_DEFAULT_S + 6) * 1000000);
    auto t0 = std::chrono::steady_clock::now();
    while (atomic_get(&g_core.keepalive_interval) == 0 && ms_since(t0) < 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(atomic_get(&g_core.keepalive_interval), KEEPALIVE_DEFAULT_S) << "the pause began";

    // A heartbeat falls due at once; during the pause it leaves and its
    // answer comes back.
    TimeVal sent_before = {};
    lock_enter(&g_core.link_list_lock);
    PeerLink* l = link_find(link);
    ASSERT_NE(l, nullptr);
    l->answer_time = {0, 0};
    sent_before = l->heartbeat_time;
    lock_leave(&g_core.link_list_lock);
    bool beat = false, answered = false;
    t0 = std::chrono::steady_clock::now();
    while (!(beat && answered) && ms_since(t0) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock_enter(&g_core.link_list_lock);
        l = link_find(link);
        beat = l->heartbeat_time.sec != sent_before.sec || l->heartbeat_time.usec != sent_before.usec;
        answered = l->answer_time.sec != 0;
        if (answered && !beat) {
            // The answer to a heartbeat that left just before we looked:
            // unanswered again, so that the next one falls due at once.
            l->answer_time = {0, 0};
            answered = false;
        }
        lock_leave(&g_core.link_list_lock);
    }
    EXPECT_TRUE(beat) << "a heartbeat left during the pause";
    EXPECT_TRUE(answered) << "and was answered";
    EXPECT_EQ(atomic_get(&g_core.main_port), session_port) << "still within the pause, no reset yet";
    LinkInfo info = {};
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    EXPECT_EQ(info.state, LINK_CONNECTED);
    // Data still goes both ways.
    std::vector<uint8_t> msg = {0, 0, 0, 8, 'p', 'i', 'n', 'g'};
    ASSERT_EQ(p2p_send(link, msg.data(), int32_t(msg.size())), 8);
    uint8_t buf[64];
    int n = 0;
    t0 = std::chrono::steady_clock::now();
    while (n == 0 && ms_since(t0) < 3000) {
        n = p2p_recv(link, buf, sizeof buf);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, 8) << "the peer echoes while the session pauses";
}

// A relayed link whose router gives this side a new port (here the link's
// socket moves to another port under the same descriptor): the relay drops
// what comes from the new port and sends the peer's datagrams to the old
// one. With a NAT keep-alive the unanswered heartbeats bring probes along,
// the relay takes the new port from them and the link goes on. The peer
// keeps the usual timing.
TEST_F(LinkFailures, RelayedLinkFollowsThisSideToANewPort) {
    struct KeepaliveOff {
        ~KeepaliveOff() { p2p_set_nat_keepalive(NAT_KEEPALIVE_OFF); }
    } keepalive_off;
    p2p_set_nat_keepalive(2);
    start_server({"--force-relay", "--relay-lists", "first"});
    start_peer("gateway-1", "");
    start_core("");
    int32_t link = p2p_connect("gateway-1");
    ASSERT_EQ(wait_settled(link, 15000), LINK_CONNECTED);
    LinkInfo info = {};
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    ASSERT_EQ(info.conn_type, CONN_RELAY);

    int moved = open_udp_socket(0, nullptr);
    ASSERT_GT(moved, 0);
    set_nonblocking(moved);
    lock_enter(&g_core.link_list_lock);
    PeerLink* l = link_find(link);
    int replaced = l != nullptr ? dup2(moved, l->sock) : -1;
    if (l != nullptr) l->answer_time = {0, 0};  // a heartbeat is due at once
    lock_leave(&g_core.link_list_lock);
    close(moved);
    ASSERT_GT(replaced, 0);

    bool answered = false;
    auto t0 = std::chrono::steady_clock::now();
    while (!answered && ms_since(t0) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock_enter(&g_core.link_list_lock);
        l = link_find(link);
        answered = l != nullptr && l->answer_time.sec != 0;
        lock_leave(&g_core.link_list_lock);
    }
    EXPECT_TRUE(answered) << "no heartbeat answer reached the new port";
    std::vector<uint8_t> msg = {0, 0, 0, 8, 'm', 'o', 'v', 'e'};
    ASSERT_EQ(p2p_send(link, msg.data(), int32_t(msg.size())), 8);
    uint8_t buf[64];
    int n = 0;
    t0 = std::chrono::steady_clock::now();
    while (n == 0 && ms_since(t0) < 5000) {
        n = p2p_recv(link, buf, sizeof buf);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, 8) << "the peer's echo came back through the relay";
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    EXPECT_EQ(info.state, LINK_CONNECTED);
    EXPECT_EQ(info.conn_type, CONN_RELAY);
}

class LinkInterface : public LinkFixture {};

TEST_F(LinkInterface, UnknownAndConnectingLinks) {
    EXPECT_EQ(p2p_connect("gateway-1"), CONNECT_SERVER_DOWN);  // no core yet
    start_server();
    start_core("");
    EXPECT_EQ(p2p_connect(nullptr), CONNECT_NULL_ID);
    EXPECT_EQ(p2p_get_info(9999, nullptr), LINK_ERR_UNKNOWN);
    EXPECT_EQ(p2p_send(9999, "x", 1), LINK_ERR_UNKNOWN);
    EXPECT_EQ(p2p_send_space(9999), LINK_ERR_UNKNOWN);
    EXPECT_EQ(p2p_stream_extend(9999), 0);
    uint8_t buf[8];
    EXPECT_EQ(p2p_recv(9999, buf, sizeof buf), LINK_ERR_UNKNOWN);

    // A peer that never answers: the link stays connecting for a while.
    child_signal(&server, SIGSTOP);
    int32_t link = p2p_connect("gateway-1");
    ASSERT_GT(link, 0);
    LinkInfo info;
    info.conn_type = 77;
    ASSERT_EQ(p2p_get_info(link, &info), 0);
    EXPECT_EQ(info.state, LINK_CONNECTING);
    EXPECT_EQ(info.conn_type, 77);  // only the state is written
    EXPECT_EQ(p2p_get_info(link, nullptr), 0);
    EXPECT_EQ(p2p_send(link, "queued", 6), 6);  // waits in the send queue
    EXPECT_EQ(p2p_send_space(link), 0);         // no path size yet
    EXPECT_EQ(p2p_recv(link, buf, sizeof buf), 0);
    child_signal(&server, SIGCONT);
}

TEST_F(LinkInterface, ArrivalsWakeWaitingReaders) {
    start_server();
    start_peer("gateway-1", "");
    start_core("");
    int fd = p2p_link_event_fd();
    int32_t link = p2p_connect("gateway-1");
    ASSERT_EQ(wait_settled(link, 10000), LINK_CONNECTED);
    // Let the link go quiet, then take the count and empty the descriptor.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t seen = p2p_link_events();
    uint64_t drained;
    while (read(fd, &drained, sizeof drained) > 0) {
    }
    std::vector<uint8_t> msg = {0, 0, 0, 6, 'h', 'i'};
    ASSERT_EQ(p2p_send(link, msg.data(), int32_t(msg.size())), 6);
    // The echo (and the acknowledgement before it) end both kinds of wait.
    EXPECT_EQ(p2p_wait_link_events(seen, 3000), 1);
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 3000), 1);
    uint8_t buf[16];
    int n = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (n == 0 && ms_since(t0) < 3000) {
        uint64_t before = p2p_link_events();
        n = p2p_recv(link, buf, sizeof buf);
        if (n == 0) p2p_wait_link_events(before, 100);
    }
    EXPECT_EQ(n, 6);
}

// Writers and readers run without the core's list lock: closing a link while
// other threads are inside it must wait for them, and they must then see the
// link gone, never a freed one (the sanitizer builds check the memory).
TEST_F(LinkInterface, ClosingALinkWhileOtherThreadsUseIt) {
    int32_t link = connected_link();
    ASSERT_GT(link, 0);
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            link = p2p_connect("gateway-1");
            ASSERT_EQ(wait_settled(link, 10000), LINK_CONNECTED) << "round " << round;
        }
        std::atomic<bool> closed{false};
        std::atomic<int> bad{0};
        auto use = [&](bool writer) {
            std::vector<uint8_t> buf(4096, 7);
            buf[0] = buf[1] = 0;
            buf[2] = 0x10;      // echoed as whole messages of 4096 bytes
            buf[3] = 0;
            for (;;) {
                int r = writer ? p2p_send(link, buf.data(), int32_t(buf.size()))
                               : p2p_recv(link, buf.data(), int32_t(buf.size()));
                int space = p2p_send_space(link);
                if (r == LINK_ERR_UNKNOWN && space == LINK_ERR_UNKNOWN) break;
                if (r < 0 && r != LINK_ERR_UNKNOWN && r != LINK_ERR_FAILED) ++bad;
                if (closed && r == LINK_ERR_UNKNOWN) break;
                if (r == 0) std::this_thread::yield();
            }
        };
        std::thread writer(use, true), reader(use, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 50 * round));
        p2p_close(link);
        closed = true;
        writer.join();
        reader.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(p2p_send(link, "x", 1), LINK_ERR_UNKNOWN);
    }
}

// A call that holds a pin keeps the record and its streams: the close waits
// for it, while new calls already find the link gone.
TEST_F(LinkInterface, ACloseWaitsForTheCallsInsideTheLink) {
    int32_t link = connected_link();
    ASSERT_GT(link, 0);
    PeerLink* pinned = link_pin(link);
    ASSERT_NE(pinned, nullptr);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        p2p_close(link);
        closed = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    while (p2p_send(link, "x", 1) != LINK_ERR_UNKNOWN && ms_since(t0) < 3000) std::this_thread::yield();
    EXPECT_EQ(p2p_send(link, "x", 1), LINK_ERR_UNKNOWN);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(pinned->id, link);                            // still whole
    EXPECT_GE(send_stream_room(pinned->send_stream), 0);
    link_unpin(pinned);
    closer.join();
    EXPECT_TRUE(closed.load());
}
