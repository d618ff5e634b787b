// A connected link under datagrams from sockets that are not the peer's: the
// peer's address with another port, and another address. None of them ends
// the link, keeps it alive, learns anything from it or slips data into it.
#include "core/base/net.h"
#include "core/link/link.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "stream/stream.h"
#include "tests/links/link_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A UDP socket of the test on a loopback address, aimed at the link's socket.
struct Sender {
    int sock = -1;
    uint16_t port = 0;
    sockaddr_in to = {};

    Sender(const char* address, uint16_t link_port) {
        sock = open_udp_socket(0, address);
        if (sock <= 0) return;
        sockaddr_in own = {};
        socklen_t len = sizeof own;
        getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len);
        port = ntohs(own.sin_port);
        to.sin_family = AF_INET;
        to.sin_port = htons(link_port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    }
    ~Sender() {
        if (sock > 0) close(sock);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(const Bytes& d) const {
        udp_send_raw(sock, d.data(), int(d.size()), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Whether anything arrives within the time.
    bool hears_within(int ms) const {
        pollfd p = {sock, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
};

Bytes core_dgram(uint16_t type, const char* payload) {
    Bytes d(DGRAM_MAX_SIZE);
    d.resize(size_t(dgram_build(d.data(), type, payload, 4242)));
    return d;
}

// What the forged datagrams are made from: the receiving half's position.
struct LinkView {
    uint32_t highest_received;
};

struct AttackCase {
    const char* name;
    std::function<Bytes(const LinkView&)> build;
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

const AttackCase kAttacks[] = {
    {"LinkClose", [](const LinkView&) { return core_dgram(MSG_LINK_CLOSE, nullptr); }},
    // Stamped now: taken, it would look like a fresh answer to a heartbeat.
    {"HeartbeatAnswer", [](const LinkView&) { return core_dgram(MSG_HEARTBEAT_ANSWER, nullptr); }},
    {"Heartbeat", [](const LinkView&) { return core_dgram(MSG_HEARTBEAT, "40|0|0"); }},
    {"StreamProbe",
     [](const LinkView& v) {
         Bytes d(SEG_PROBE_SIZE);
         ProbeSegment probe = {STREAM_VERSION, v.highest_received + 5, 1, 0, 0};
         seg_put_probe(d.data(), &probe);
         return d;
     }},
    {"SizeProbe",
     [](const LinkView&) {
         Bytes d(16 + 1200, 0);
         d[0] = STREAM_MARKER;
         d[1] = 1;
         d[2] = uint8_t(MSG_MTU_PROBE >> 8);
         d[3] = uint8_t(MSG_MTU_PROBE & 0xff);
         d[4] = uint8_t(1200 >> 8);
         d[5] = uint8_t(1200 & 0xff);
         return d;
     }},
    // The next segment the peer will send, with a valid checksum: filed, it
    // would take the place of the real one.
    {"DataAhead",
     [](const LinkView& v) {
         Bytes payload(1000, 0xEE);
         DataSegment seg = {};
         seg.version = STREAM_VERSION;
         seg.payload_len = uint16_t(payload.size());
         seg.checksum = crc16(payload.data(), payload.size());
         seg.seq = v.highest_received + 1;
         seg.end_flag = 0;
         seg.sender_window = 1;
         Bytes d(SEG_DATA_HEADER_SIZE);
         seg_put_data_header(d.data(), &seg);
         d.insert(d.end(), payload.begin(), payload.end());
         return d;
     }},
};

// Messages of a 4-byte big-endian length and a counting pattern, echoed by
// the peer; 1 when every byte comes back in order.
bool echo_intact(int32_t link, size_t total) {
    Bytes sent, got, buf(30000);
    for (size_t size = 7000; sent.size() < total; size += 911) {
        Bytes m(size);
        m[0] = uint8_t(size >> 24);
        m[1] = uint8_t(size >> 16);
        m[2] = uint8_t(size >> 8);
        m[3] = uint8_t(size);
        for (size_t i = 4; i < size; ++i) m[i] = uint8_t(sent.size() + i);
        sent.insert(sent.end(), m.begin(), m.end());
    }
    size_t done = 0;
    auto t0 = Clock::now();
    while (got.size() < sent.size() && ms_since(t0) < 20000) {
        if (done < sent.size()) {
            int n = p2p_send(link, sent.data() + done, int32_t(sent.size() - done));
            if (n < 0) return false;
            done += size_t(n);
        }
        int r = p2p_recv(link, buf.data(), int32_t(buf.size()));
        if (r < 0) return false;
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got == sent;
}

class LinkHostile : public LinkFixture {
protected:
    int32_t link = 0;
    uint16_t link_port = 0;

    void connect_link() {
        start_server();
        start_peer("gateway-1", "");
        start_core("");
        link = p2p_connect("gateway-1");
        ASSERT_GT(link, 0);
        ASSERT_EQ(wait_settled(link, 10000), LINK_CONNECTED);
        lock_enter(&g_core.link_list_lock);
        link_port = link_find(link)->local_port;
        lock_leave(&g_core.link_list_lock);
        ASSERT_TRUE(echo_intact(link, 64 << 10)) << "the link carries data before any attack";
    }

    int state() {
        LinkInfo info = {};
        return p2p_get_info(link, &info) == 0 ? info.state : LINK_ERR_UNKNOWN;
    }
};

}  // namespace

class LinkAttacks : public LinkHostile, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(LinkAttacks, DatagramsFromOtherSocketsAreDropped) {
    ASSERT_NO_FATAL_FAILURE(connect_link());
    // The peer's own address with another port, and another address.
    Sender attackers[] = {{"127.0.0.1", link_port}, {"127.0.0.5", link_port}};
    for (const Sender& a : attackers) ASSERT_GT(a.sock, 0);

    // The peer is held still, so that nothing but the attack could touch
    // the heartbeat count.
    child_signal(&peer, SIGSTOP);
    LinkView view = {};
    TimeVal answered = {};
    lock_enter(&g_core.link_list_lock);
    PeerLink* l = link_find(link);
    l->heartbeat_misses = 5;
    answered = l->answer_time;
    view.highest_received = l->recv_stream->highest_received;
    lock_leave(&g_core.link_list_lock);

    Bytes d = GetParam().build(view);
    for (const Sender& a : attackers) a.send(d);
    for (const Sender& a : attackers) EXPECT_FALSE(a.hears_within(300)) << "an answer went to the attacker";

    lock_enter(&g_core.link_list_lock);
    l = link_find(link);
    EXPECT_GE(l->heartbeat_misses, 5) << "the unanswered heartbeats were forgiven";
    EXPECT_EQ(l->answer_time.sec, answered.sec);
    EXPECT_EQ(l->answer_time.usec, answered.usec);
    lock_leave(&g_core.link_list_lock);
    child_signal(&peer, SIGCONT);

    EXPECT_EQ(state(), LINK_CONNECTED);
    EXPECT_TRUE(echo_intact(link, 256 << 10)) << "the data came back changed";
}

INSTANTIATE_TEST_SUITE_P(Forged, LinkAttacks, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

// A probe that names the link makes a new address the peer's (a router that
// gave the peer a new port), and what comes from there counts. A datagram
// longer than 1500 bytes is dropped whole, even when its first 1500 would
// make a valid link close.
TEST_F(LinkHostile, OversizeDatagramsAreDroppedNotCut) {
    ASSERT_NO_FATAL_FAILURE(connect_link());
    Sender moved("127.0.0.1", link_port);
    ASSERT_GT(moved.sock, 0);
    char text[DGRAM_MAX_TEXT + 1];
    lock_enter(&g_core.link_list_lock);
    PeerLink* l = link_find(link);
    msg_format_probe(text, sizeof text, g_core.own_id, link, l->peer_id, l->peer_link_id, 1, CONN_PUBLIC,
                     "127.0.0.1", l->local_port);
    lock_leave(&g_core.link_list_lock);
    moved.send(core_dgram(MSG_PROBE, text));
    bool known = false;
    auto t0 = Clock::now();
    while (!known && ms_since(t0) < 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock_enter(&g_core.link_list_lock);
        known = candidate_kind(link_find(link), "127.0.0.1", moved.port) == CONN_PUBLIC;
        lock_leave(&g_core.link_list_lock);
    }
    ASSERT_TRUE(known) << "the probe did not make the new port a candidate";

    std::string filler(DGRAM_MAX_TEXT, 'x');
    Bytes close_cut = core_dgram(MSG_LINK_CLOSE, filler.c_str());
    ASSERT_EQ(close_cut.size(), size_t(DGRAM_MAX_SIZE));
    close_cut.resize(DGRAM_MAX_SIZE + 20, 0);
    moved.send(close_cut);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state(), LINK_CONNECTED) << "the datagram was taken cut to 1500 bytes";

    moved.send(core_dgram(MSG_LINK_CLOSE, nullptr));
    EXPECT_EQ(wait_left(link, LINK_CONNECTED, 3000), LINK_CLOSED_BY_PEER);
}
