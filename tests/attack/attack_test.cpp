// Attacks from off the path on a tunnel carrying a large download: a test
// socket plays the attacker from the peer's own address with another port,
// and from another loopback address. Whatever it sends, the tunnel stays up,
// the file arrives byte for byte, the gateway keeps its link and its
// session, and nobody grows in memory.
#include "core/p2p.h"
#include "core/wire/messages.h"
#include "stream/stream.h"
#include "tests/attack/attack_fixture.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What reached an attacker, counted by sender port and type: "N datagrams
// of type 0xTTTT from port P", one a line.
std::string describe(const std::vector<Heard>& heard) {
    std::map<std::pair<int, unsigned>, int> counts;
    for (const Heard& h : heard) {
        unsigned type = h.bytes.size() >= 4 ? unsigned(h.bytes[2] << 8 | h.bytes[3]) : 0;
        ++counts[{h.from_port, type}];
    }
    std::ostringstream out;
    for (const auto& [key, n] : counts) {
        char text[80];
        std::snprintf(text, sizeof text, "%d datagrams of type 0x%04x from port %d\n", n, key.second, key.first);
        out << text;
    }
    return out.str();
}

std::string where(const Attacker& a) {
    return a.address + ":" + std::to_string(a.port);
}

class AttackFromSource : public AttackFixture, public ::testing::WithParamInterface<PathSource> {
protected:
    Attacker attacker;

    void TearDown() override {
        attacker_close(&attacker);
        AttackFixture::TearDown();
    }
};

}  // namespace

// A link close names no link: only the path in use may send one. Sent to
// both link sockets during a download and between downloads.
TEST_P(AttackFromSource, LinkClosesEndNoTunnel) {
    const PathSource& c = GetParam();
    start(c.relayed);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(attacker_open(&attacker, c.source));
    Bytes close = forge_core(MSG_LINK_CLOSE, nullptr);
    auto send_closes = [&] {
        for (int round = 0; round < 5; ++round) {
            for (int port : link_ports()) attacker_send(&attacker, "127.0.0.1", port, close);
            pause_ms(50);
        }
    };
    download_during("with link closes from " + where(attacker), send_closes);
    send_closes();
    pause_ms(500);
    download_checked("after link closes from " + where(attacker), kShortDownload);
    expect_unharmed("after link closes from " + where(attacker));
}

// Data segments with valid checksums, numbered just ahead of what each side
// has received, are not filed; stream probes, heartbeats and path-size probes
// from the attacker are not answered (an answer would tell the receive
// position).
TEST_P(AttackFromSource, ForgedSegmentsAreNotFiledAndProbesNotAnswered) {
    const PathSource& c = GetParam();
    start(c.relayed, true);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(attacker_open(&attacker, c.source));
    std::mt19937 gen(3);
    int forged = 0;
    download_during("with forged segments from " + where(attacker), [&] {
        auto until = Clock::now() + std::chrono::seconds(3);
        for (int round = 0; round < 200 && Clock::now() < until; ++round) {
            for (int port : link_ports()) {
                Bytes like = sniffer_newest_data(&sniffer, port);
                if (like.empty()) continue;
                uint32_t newest = data_seq_of(like);
                for (uint32_t ahead = 1; ahead <= 30; ++ahead) {
                    forged += attacker_send(&attacker, "127.0.0.1", port, forge_data(like, newest + ahead, gen));
                }
            }
            pause_ms(10);
        }
    });
    RecordProperty("forged_segments", forged);
    EXPECT_GT(forged, 0) << "the sniffer saw no data segment to copy";
    for (int port : link_ports()) {
        uint32_t newest = data_seq_of(sniffer_newest_data(&sniffer, port));
        attacker_send(&attacker, "127.0.0.1", port, forge_stream_probe(newest + 5, 0x5eed));
        attacker_send(&attacker, "127.0.0.1", port, forge_heartbeat());
        attacker_send(&attacker, "127.0.0.1", port, forge_mtu_probe(1000));
    }
    EXPECT_EQ(describe(attacker_listen(&attacker, 500)), "") << "datagrams sent to the attacker at " << where(attacker);
    download_checked("after forged segments from " + where(attacker), kShortDownload);
    expect_unharmed("after forged segments from " + where(attacker));
}

INSTANTIATE_TEST_SUITE_P(Paths, AttackFromSource, ::testing::ValuesIn(kPathSources),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct AnswerCase {
    const char* name;
    uint16_t type;
    const char* text;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ForgedServerAnswer : public AttackFixture, public ::testing::WithParamInterface<AnswerCase> {};

}  // namespace

// Server answers sent to every socket of the tool and the gateway, from
// 127.0.0.1 and from a stranger, are not taken: both sessions go on from
// the same sockets, and the server keeps accepting their keep-alives (every
// 6 s here). A refused login would stop the gateway's keep-alives, a refused
// keep-alive would pause either session and start it anew on another socket.
TEST_P(ForgedServerAnswer, IsTakenOnlyFromTheServers) {
    const AnswerCase& c = GetParam();
    start(false);
    if (HasFatalFailure() || IsSkipped()) return;
    Attacker near, far;
    ASSERT_TRUE(attacker_open(&near, "127.0.0.1"));
    ASSERT_TRUE(attacker_open(&far, kStrangerAddress));
    Bytes answer = forge_core(c.type, c.text);
    download_during(std::string("with forged answers ") + c.text, [&] {
        for (int round = 0; round < 3; ++round) {
            for (int port : victim_ports()) {
                attacker_send(&near, "127.0.0.1", port, answer);
                attacker_send(&far, "127.0.0.1", port, answer);
            }
            pause_ms(100);
        }
    });
    expect_sessions_kept(std::string("after forged answers ") + c.text);
    download_checked(std::string("after forged answers ") + c.text, kShortDownload);
    expect_unharmed(std::string("after forged answers ") + c.text);
    attacker_close(&near);
    attacker_close(&far);
}

INSTANTIATE_TEST_SUITE_P(Answers, ForgedServerAnswer,
                         ::testing::Values(AnswerCase{"LoginRefused", MSG_LOGIN_ANSWER, "0|0|0|0|0|0|0"},
                                           AnswerCase{"KeepaliveRefused", MSG_KEEPALIVE_ANSWER, "0|20|0"},
                                           AnswerCase{"ServerList", MSG_SERVER_LIST, "127.0.0.9|127.0.0.10"}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct SourceCase {
    const char* name;
    const char* source;
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class RelaySideMove : public AttackFixture, public ::testing::WithParamInterface<SourceCase> {};

}  // namespace

// The ids and link numbers travel in the clear. Probes that name them, sent
// to the relay endpoint from the sides' own address with another port or
// from a stranger while both sides are busy, move neither side: the relay
// passes nothing of the link to the attacker.
TEST_P(RelaySideMove, ProbesNamingTheLinkMoveNoSide) {
    const SourceCase& c = GetParam();
    start(true);
    if (HasFatalFailure() || IsSkipped()) return;
    Attacker attacker;
    ASSERT_TRUE(attacker_open(&attacker, c.source));
    char as_tool[400], as_gateway[400];
    msg_format_probe(as_tool, sizeof as_tool, v.serial.c_str(), v.gw_link, v.tool_id.c_str(), v.tool_link, 1,
                     CONN_RELAY, kRelayAddress, v.relay_port);
    msg_format_probe(as_gateway, sizeof as_gateway, v.tool_id.c_str(), v.tool_link, v.serial.c_str(), v.gw_link, 1,
                     CONN_RELAY, kRelayAddress, v.relay_port);
    download_during("with relay side moves from " + where(attacker), [&] {
        for (int round = 0; round < 5; ++round) {
            attacker_send(&attacker, kRelayAddress, v.relay_port, forge_core(MSG_PROBE, as_tool));
            attacker_send(&attacker, kRelayAddress, v.relay_port, forge_core(MSG_PROBE, as_gateway));
            pause_ms(100);
        }
    });
    EXPECT_EQ(describe(attacker_listen(&attacker, 300)), "")
        << "the relay passed the link's datagrams to the attacker at " << where(attacker);
    log_drain(&v.rv);
    for (const std::string& line : log_find(v.rv, " moved to ", rv_mark)) ADD_FAILURE() << line;
    download_checked("after relay side moves from " + where(attacker), kShortDownload);
    expect_unharmed("after relay side moves from " + where(attacker));
    attacker_close(&attacker);
}

INSTANTIATE_TEST_SUITE_P(Sources, RelaySideMove,
                         ::testing::Values(SourceCase{"FromTheSidesAddress", "127.0.0.1"},
                                           SourceCase{"FromStranger", kStrangerAddress}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct FloodCase {
    const char* name;
    bool replayed;                  // captured datagrams of the link sent again, else random ones
    bool relayed;
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class Flood : public AttackFixture, public ::testing::WithParamInterface<FloodCase> {};

constexpr int kFloodDatagrams = 100000;

}  // namespace

// 100,000 datagrams (within 20 s) while downloads run: random ones to every
// socket of the tool, the gateway and the rendezvous service (relay endpoint
// included), or datagrams of the link captured during the first download
// and sent again to where they went; half from the peer's address with
// another port, half from a stranger.
TEST_P(Flood, OfAHundredThousandDatagramsHarmsNothing) {
    const FloodCase& c = GetParam();
    start(c.relayed, c.replayed);
    if (HasFatalFailure() || IsSkipped()) return;
    Attacker near, far;
    ASSERT_TRUE(attacker_open(&near, c.relayed ? kRelayAddress : "127.0.0.1"));
    ASSERT_TRUE(attacker_open(&far, kStrangerAddress));
    std::deque<Sniffed> targets;
    if (c.replayed) {
        targets = sniffer_kept(&sniffer);
        sniffer_stop(&sniffer);
        ASSERT_GE(targets.size(), 100u) << "the sniffer kept too few datagrams of the link";
    } else {
        for (int port : victim_ports()) targets.push_back(Sniffed{"127.0.0.1", port, {}});
        targets.push_back(Sniffed{"127.0.0.1", v.rv_port, {}});
        targets.push_back(Sniffed{kRelayAddress, v.rv_port, {}});
        if (v.relay_port != 0) targets.push_back(Sniffed{kRelayAddress, v.relay_port, {}});
    }
    std::mt19937 gen(c.replayed ? 5 : 6);
    int sent = 0;
    downloads_during("under a flood", [&] {
        auto until = Clock::now() + std::chrono::seconds(20);
        while (sent < kFloodDatagrams && Clock::now() < until) {
            for (int i = 0; i < 250 && sent < kFloodDatagrams; ++i, ++sent) {
                const Attacker* from = sent % 2 == 0 ? &near : &far;
                if (c.replayed) {
                    const Sniffed& d = targets[size_t(sent) % targets.size()];
                    attacker_send(from, d.to_address, d.to_port, d.bytes);
                } else {
                    const Sniffed& d = targets[gen() % targets.size()];
                    attacker_send(from, d.to_address, d.to_port, random_datagram(gen));
                }
            }
            // The service logs what it drops; its log must not fill the pipe.
            // (The drains also pace the flood.)
            log_drain(&v.rv, 2);
            gateway_count_log(&v.gw, "", 2);
            pause_ms(2);
        }
    });
    RecordProperty("flood_datagrams", sent);
    EXPECT_EQ(sent, kFloodDatagrams) << "the flood was cut by its time bound";
    download_checked("after the flood", kShortDownload);
    expect_sessions_kept("after the flood");
    expect_unharmed("after the flood");
    attacker_close(&near);
    attacker_close(&far);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Flood,
                         ::testing::Values(FloodCase{"RandomOnPublicPath", false, false},
                                           FloodCase{"RandomOnRelayedPath", false, true},
                                           FloodCase{"ReplayedOnPublicPath", true, false},
                                           FloodCase{"ReplayedOnRelayedPath", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
