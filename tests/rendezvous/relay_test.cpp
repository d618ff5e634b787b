// Relay endpoints of tessel-rendezvous: after an introduction played by
// hand, the two link sockets and strangers send to the endpoints.
#include "core/wire/messages.h"
#include "rendezvous/relay.h"
#include "tests/rendezvous/fake_node.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kPassMs = 2000;
const int kQuietMs = 300;
const int kToolLink = 7;
const int kGwLink = 9;

// A stream-family datagram: marker 0x50, version 1, the type, then filler.
std::vector<uint8_t> stream_dgram(uint16_t type, size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    bytes[0] = 0x50;
    bytes[1] = 1;
    bytes[2] = uint8_t(type >> 8);
    bytes[3] = uint8_t(type);
    return bytes;
}

const std::vector<uint8_t> kSizeProbe = stream_dgram(0x2005, 16 + 1400, 0);
const std::vector<uint8_t> kSegment = stream_dgram(0x2007, 200, 0x5A);

// Sends the bytes from one socket to the relay; true when the first thing
// the other socket gets within ms is exactly those bytes, from the relay.
bool passes(const TestSocket& from, const sockaddr_in& relay, const std::vector<uint8_t>& bytes, const TestSocket& to,
            int ms = kPassMs) {
    test_send_raw(from, relay, bytes);
    TestRaw got;
    if (!test_recv_raw(to, ms, &got)) return false;
    EXPECT_EQ(got.bytes, bytes);
    EXPECT_EQ(got.from.sin_addr.s_addr, relay.sin_addr.s_addr);
    EXPECT_EQ(got.from.sin_port, relay.sin_port);
    return got.bytes == bytes;
}

void drain(const TestSocket& sock) {
    TestRaw got;
    while (test_recv_raw(sock, 0, &got)) {
    }
}

// A scene whose tool link 7 and gateway link 9 were introduced, with the
// relay endpoints of the introduction and the probes each side sends them.
struct Relayed : Scene {
    Introduction intro;
    std::string items[2];
    sockaddr_in relay[2];

    bool setup(const std::vector<std::string>& extra = {}) {
        if (!start(extra) || !introduce(tool, tool_link, kToolLink, gw, gw_link, kGwLink, &intro)) return false;
        for (int i = 0; i < 2; ++i) {
            items[i] = intro.to_peer[9 + i];
            relay[i] = endpoint_addr(items[i]);
        }
        return true;
    }
    std::vector<uint8_t> tool_probe(int i) const {
        return test_dgram(MSG_PROBE, probe_text(gw.id, kGwLink, tool.id, kToolLink, 3 + i, items[i]).c_str());
    }
    std::vector<uint8_t> gw_probe(int i) const {
        return test_dgram(MSG_PROBE, probe_text(tool.id, kToolLink, gw.id, kGwLink, 3 + i, items[i]).c_str());
    }
    // Both sides probe endpoint i, so that it knows them.
    bool learn(int i) {
        test_send_raw(gw_link, relay[i], gw_probe(i));
        return passes(tool_link, relay[i], tool_probe(i), gw_link) && passes(gw_link, relay[i], gw_probe(i), tool_link);
    }
};

// An endpoint learns each side from its own probes and then passes probes,
// stream datagrams of every size up to a path-size probe and core datagrams
// between the two, unchanged; strangers are not heard and hear nothing; a
// release from a side ends both endpoints of the pairing.
TEST(RelayEndpoint, PassesOnlyBetweenTheTwoSidesItLearned) {
    Relayed r;
    ASSERT_TRUE(r.setup());
    const std::vector<uint8_t> heartbeat = test_dgram(MSG_HEARTBEAT, "40|12|0");
    const std::vector<uint8_t> link_close = test_dgram(MSG_LINK_CLOSE, nullptr);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(r.items[i]);
        // Until the gateway has probed, the tool's probe has nowhere to go.
        EXPECT_FALSE(passes(r.tool_link, r.relay[i], r.tool_probe(i), r.gw_link, kQuietMs));
        EXPECT_TRUE(passes(r.gw_link, r.relay[i], r.gw_probe(i), r.tool_link));
        EXPECT_TRUE(passes(r.tool_link, r.relay[i], r.tool_probe(i), r.gw_link));
        EXPECT_TRUE(passes(r.tool_link, r.relay[i], kSizeProbe, r.gw_link));
        EXPECT_TRUE(passes(r.gw_link, r.relay[i], heartbeat, r.tool_link));
        EXPECT_TRUE(passes(r.gw_link, r.relay[i], link_close, r.tool_link));
    }

    // Strangers: stream and core datagrams, probes that miss one of the four
    // ids, a release. A side's oversized datagram is no datagram either.
    TestSocket stranger;
    ASSERT_TRUE(test_socket_open(&stranger));
    const std::string& gw = r.gw.id;
    const std::string& tool = r.tool.id;
    std::vector<std::vector<uint8_t>> junk = {kSegment, heartbeat, link_close,
                                              test_dgram(MSG_RELAY_RELEASE, nullptr)};
    for (const std::string& text :
         {probe_text(gw, kGwLink, tool, kToolLink + 1), probe_text(gw, kGwLink + 1, tool, kToolLink),
          probe_text(gw, kGwLink, gw, kGwLink), probe_text(tool, kToolLink, tool, kToolLink),
          probe_text("gw-0002", kGwLink, tool, kToolLink), gw + "|" + std::to_string(kGwLink) + "|" + tool}) {
        junk.push_back(test_dgram(MSG_PROBE, text.c_str()));
    }
    for (const std::vector<uint8_t>& bytes : junk) test_send_raw(stranger, r.relay[0], bytes);
    test_send_raw(r.tool_link, r.relay[0], stream_dgram(0x2007, 1600, 1));
    // Datagrams from one socket are taken in order: the first thing each
    // side gets next must be the other side's.
    EXPECT_TRUE(passes(r.tool_link, r.relay[0], kSegment, r.gw_link));
    EXPECT_TRUE(passes(r.gw_link, r.relay[0], kSegment, r.tool_link));
    TestRaw got;
    EXPECT_FALSE(test_recv_raw(stranger, kQuietMs, &got));

    // A stranger's release changes nothing; the gateway's ends the pairing,
    // both endpoints: nothing passes either of them any more.
    test_send(stranger, r.relay[1], MSG_RELAY_RELEASE, nullptr);
    EXPECT_TRUE(passes(r.gw_link, r.relay[1], kSegment, r.tool_link));
    test_send(r.gw_link, r.relay[1], MSG_RELAY_RELEASE, nullptr);
    EXPECT_FALSE(passes(r.tool_link, r.relay[1], r.tool_probe(1), r.gw_link, kQuietMs));
    EXPECT_FALSE(passes(r.tool_link, r.relay[0], r.tool_probe(0), r.gw_link, kQuietMs));
    EXPECT_FALSE(passes(r.gw_link, r.relay[0], kSegment, r.tool_link, kQuietMs));
}

// Ids and link numbers travel in the clear, so a probe that names them moves
// a side only from the address its link request came from (a new port of
// it: the router gave the side another one), and only once the side has
// been silent; the move is logged. Refused, the side stays where it was.
TEST(RelayEndpoint, SideMovesOnlyToItsOwnAddressAfterASilence) {
    Relayed r;
    r.service.with_log = true;
    ASSERT_TRUE(r.setup());
    ASSERT_TRUE(r.learn(0));
    struct Case {
        const char* what;
        const char* address;        // where the probe comes from; the sides are on 127.0.0.1
        int silence_ms;             // the tool side's silence first, on top of the cases before
        bool moves;
    } cases[] = {
        {"another address while the side is active", "127.0.0.2", 0, false},
        {"its address while the side is active", "127.0.0.1", 0, false},
        {"another address after a silence", "127.0.0.2", rendezvous::RELAY_MOVE_SILENCE_MS + 500, false},
        {"its address after a silence", "127.0.0.1", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.silence_ms == 0 && !c.moves) {
            ASSERT_TRUE(passes(r.tool_link, r.relay[0], kSegment, r.gw_link)) << "the tool side is active";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.silence_ms));
        TestSocket prober;
        ASSERT_TRUE(test_socket_open(&prober, c.address));
        EXPECT_EQ(passes(prober, r.relay[0], r.tool_probe(0), r.gw_link, c.moves ? kPassMs : kQuietMs), c.moves);
        const TestSocket& tool_now = c.moves ? prober : r.tool_link;
        EXPECT_TRUE(passes(r.gw_link, r.relay[0], kSegment, tool_now)) << "the gateway reaches the tool";
        if (!c.moves) continue;
        EXPECT_FALSE(passes(r.tool_link, r.relay[0], kSegment, r.gw_link, kQuietMs)) << "the old port is gone";
        std::string moved = "moved from 127.0.0.1:" + std::to_string(r.tool_link.port) + " to 127.0.0.1:" +
                            std::to_string(prober.port) + " after ";
        EXPECT_TRUE(service_wait_log(&r.service, moved, 2000)) << r.service.output;
    }
}

// Both sides send every 250 ms for ms, then whatever passed is read.
void keep_busy(Relayed* r, int ms) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
        test_send_raw(r->tool_link, r->relay[0], kSegment);
        test_send_raw(r->gw_link, r->relay[0], kSegment);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    drain(r->tool_link);
    drain(r->gw_link);
}

bool ended(Relayed* r) {
    return !passes(r->tool_link, r->relay[0], r->tool_probe(0), r->gw_link, kQuietMs) &&
           !passes(r->gw_link, r->relay[0], kSegment, r->tool_link, kQuietMs);
}

// Silence is counted from the last datagram of a side, not from the start,
// and a stranger's datagrams do not keep an endpoint open. (Times are whole
// seconds: an endpoint idle for 1 s ends within 3 s of its last datagram.)
TEST(RelayEndpoint, EndsAfterASilenceOfBothSides) {
    Relayed r;
    ASSERT_TRUE(r.setup({"--relay-idle", "1"}));
    ASSERT_TRUE(r.learn(0));
    keep_busy(&r, 2500);
    EXPECT_TRUE(passes(r.tool_link, r.relay[0], kSegment, r.gw_link));
    TestSocket stranger;
    ASSERT_TRUE(test_socket_open(&stranger));
    for (int i = 0; i < 16; ++i) {
        test_send_raw(stranger, r.relay[0], kSegment);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(ended(&r));
}

// The lifetime counts from the last datagram passed between the sides, not
// from the opening: a busy link outlives it, and once nothing passes the
// endpoint ends at its lifetime, before its (longer) idle time.
TEST(RelayEndpoint, LifetimeCountsFromTheLastDatagramPassed) {
    Relayed r;
    ASSERT_TRUE(r.setup({"--relay-lifetime", "2", "--relay-idle", "60"}));
    ASSERT_TRUE(r.learn(0));
    keep_busy(&r, 4500);
    EXPECT_TRUE(passes(r.tool_link, r.relay[0], kSegment, r.gw_link)) << "busy past its lifetime";
    drain(r.gw_link);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(ended(&r));
}

// At the cap, or with the port range used up, an introduction offers what
// is left, then nothing, and still introduces; released ports come back.
TEST(RelayEndpoint, CapAndPortRangeBoundTheRelays) {
    struct Case {
        std::vector<std::string> args;
        const char* address;
        std::vector<std::string> range;     // the only ports there are; empty: the default range
    } cases[] = {
        {{"--max-relays", "3"}, "127.0.0.2", {}},
        {{"--relay-address", "127.0.0.5", "--relay-ports", "31000-31002"},
         "127.0.0.5",
         {"127.0.0.5:31000", "127.0.0.5:31001", "127.0.0.5:31002"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto s = std::make_unique<Scene>();
        ASSERT_TRUE(s->start(c.args));
        std::vector<std::unique_ptr<TestSocket>> links;
        auto introduce_link = [&](int link, Introduction* out) {
            links.push_back(std::make_unique<TestSocket>());
            return test_socket_open(links.back().get()) &&
                   introduce(s->tool, *links.back(), link, s->gw, s->gw_link, 10 + link, out);
        };
        auto in_range = [&](const std::string& item) {
            if (c.range.empty()) return s->relay_item(item, c.address);
            for (const std::string& r : c.range) {
                if (item == r) return true;
            }
            return false;
        };
        Introduction one, two, three, four;
        ASSERT_TRUE(introduce_link(1, &one));
        ASSERT_TRUE(introduce_link(2, &two));
        ASSERT_TRUE(introduce_link(3, &three));
        EXPECT_TRUE(in_range(one.to_peer[9])) << one.to_peer[9];
        EXPECT_TRUE(in_range(one.to_peer[10])) << one.to_peer[10];
        EXPECT_TRUE(in_range(two.to_peer[9])) << two.to_peer[9];
        EXPECT_EQ(two.to_peer[10], "");
        EXPECT_EQ(three.to_peer[9], "");
        EXPECT_EQ(three.to_peer[10], "");
        EXPECT_EQ(three.to_requester[9], "");

        // The gateway releases the first pairing; the tool's probe no longer
        // passes, and the next introduction has both lists again.
        sockaddr_in first = endpoint_addr(one.to_peer[9]);
        std::string gw_probe = probe_text(s->tool.id, 1, s->gw.id, 11, 3, one.to_peer[9]);
        std::string tool_probe = probe_text(s->gw.id, 11, s->tool.id, 1, 3, one.to_peer[9]);
        test_send(s->gw_link, first, MSG_PROBE, gw_probe.c_str());
        EXPECT_TRUE(passes(*links[0], first, test_dgram(MSG_PROBE, tool_probe.c_str()), s->gw_link));
        test_send(s->gw_link, first, MSG_RELAY_RELEASE, nullptr);
        EXPECT_FALSE(passes(*links[0], first, test_dgram(MSG_PROBE, tool_probe.c_str()), s->gw_link, kQuietMs));
        ASSERT_TRUE(introduce_link(4, &four));
        EXPECT_TRUE(in_range(four.to_peer[9])) << four.to_peer[9];
        EXPECT_TRUE(in_range(four.to_peer[10])) << four.to_peer[10];
        if (!c.range.empty()) {
            EXPECT_EQ(four.to_peer[9], one.to_peer[9]);
            EXPECT_EQ(four.to_peer[10], one.to_peer[10]);
        }
    }
}

}  // namespace
