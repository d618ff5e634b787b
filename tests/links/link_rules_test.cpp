// The link rules that act on one record: candidate lists, the probe
// schedule, path choice, heartbeat timing and path-size probing. Each case
// drives a hand-made link whose peer is a set of UDP sockets of the test's.
#include "core/base/net.h"
#include "core/link/link.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// Sockets on 127.0.0.1 standing in for the peer's candidates.
struct Listener {
    int sock = 0;
    uint16_t port = 0;
};

Listener listen_udp() {
    Listener l;
    l.sock = open_udp_socket(0, "127.0.0.1");
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(l.sock, reinterpret_cast<sockaddr*>(&sa), &len);
    l.port = ntohs(sa.sin_port);
    set_nonblocking(l.sock);
    return l;
}

sockaddr_in ipv4(const char* text, uint16_t port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(text);
    return sa;
}

// Every core datagram waiting on the socket, by type, with the probe kinds.
struct Received {
    std::map<uint16_t, int> types;
    std::vector<std::string> probe_fields;  // field 5 (kind) and 7 (port) of each probe
};

Received drain(int sock) {
    Received r;
    uint8_t buf[DGRAM_MAX_SIZE];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        DgramHeader h;
        if (!dgram_open(buf, int(n), &h)) {
            r.types[uint16_t(buf[2] << 8 | buf[3])]++;
            continue;
        }
        r.types[h.type]++;
        if (h.type == MSG_PROBE) {
            char text[DGRAM_MAX_SIZE];
            dgram_payload_text(buf, int(n), text, sizeof text);
            char* f[PROBE_SPLIT];
            int fields = split_fields(text, f, PROBE_SPLIT, FIELD_SEPARATOR);
            if (fields >= PROBE_FIELD_COUNT) {
                r.probe_fields.push_back(std::string(f[PROBE_FIELD_KIND]) + "@" + f[PROBE_FIELD_PORT]);
            }
        }
    }
    return r;
}

class LinkRules : public ::testing::Test {
protected:
    PeerLink* link = nullptr;

    void SetUp() override {
        p2p_set_nat_keepalive(NAT_KEEPALIVE_OFF);
        std::memset(&g_core, 0, sizeof g_core);
        lock_init(&g_core.link_list_lock);
        lock_init(&g_core.server_list_lock);
        std::strcpy(g_core.own_id, "tool");
        link = new PeerLink();
        link->id = 5;
        link->peer_link_id = 9;
        std::strcpy(link->peer_id, "gw");
        link->sock = open_udp_socket(0, "127.0.0.1");
        set_nonblocking(link->sock);
        link->send_stream = send_stream_create(0);
        link->recv_stream = recv_stream_create(0);
        link->accepted = 1;
    }
    void TearDown() override {
        link_free(link);
        lock_destroy(&g_core.link_list_lock);
        lock_destroy(&g_core.server_list_lock);
    }

    void use_path(const sockaddr_in& to) {
        std::memcpy(&link->peer_addr, &to, sizeof to);
        link->peer_addr_len = sizeof to;
    }

    // Runs one probe cycle: moves the clock past the 200 ms gap first.
    void cycle() {
        clock_advance_us(PROBE_CYCLE_US);
        link_probe_step(link);
    }
};

TEST(CandidateItems, OnlyNumericIpv4ItemsWithAValidPort) {
    struct Case {
        const char* item;
        bool ok;
        const char* text;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:8888", true, "10.0.0.1", 8888}, {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"10.0.0.1:40000", true, "10.0.0.1", 40000}, {"10.0.0.1:0", false, "", 0},
        {"10.0.0.1:65536", false, "", 0}, {"fe80::1-4000", false, "", 0}, {"host.example:80", false, "", 0},
        {"10.0.0.1", false, "", 0}, {"", false, "", 0}, {"10.0.0.1:80x", false, "", 0},
    };
    for (const Case& c : cases) {
        char text[100] = "";
        uint16_t port = 0;
        EXPECT_EQ(parse_candidate_item(c.item, text, sizeof text, &port), c.ok ? 1 : 0) << c.item;
        if (c.ok) {
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST_F(LinkRules, ObservedAddressesExtendThePublicListOnce) {
    std::strcpy(link->relay_list, "10.9.9.9:3000");
    add_observed_address(link, "10.1.1.1", 4000);
    add_observed_address(link, "10.1.1.1", 4000);  // already listed
    add_observed_address(link, "10.9.9.9", 3001);  // a relay's address
    EXPECT_STREQ(link->public_list, ",10.1.1.1:4000");
    EXPECT_EQ(address_kind(link, "10.9.9.9"), CONN_RELAY);
    EXPECT_EQ(address_kind(link, "10.1.1.1"), CONN_PUBLIC);
    EXPECT_EQ(address_kind(link, "10.2.2.2"), 0);

    // Addresses are compared whole: the peer 10.9.9.99 is not the relay
    // 10.9.9.9, nor is 10.1.1.1 part of a relay 110.1.1.10.
    EXPECT_EQ(address_kind(link, "10.9.9.99"), 0);
    std::strcpy(link->relay_list2, "110.1.1.10:3000");
    EXPECT_EQ(address_kind(link, "10.1.1.1"), CONN_PUBLIC);
    add_observed_address(link, "10.9.9.99", 4001);
    EXPECT_STREQ(link->public_list, ",10.1.1.1:4000,10.9.9.99:4001");
    add_observed_address(link, "10.1.1.1", 400);  // another port is another item
    EXPECT_STREQ(link->public_list, ",10.1.1.1:4000,10.9.9.99:4001,10.1.1.1:400");

    // The list holds 199 characters: an item fits while list + item + 2 < 200.
    std::string full(187, 'x');
    std::strcpy(link->public_list, full.c_str());
    add_observed_address(link, "1.2.3.4", 5);  // "1.2.3.4:5" is 9 characters
    EXPECT_EQ(std::strlen(link->public_list), 197u);
    std::strcpy(link->public_list, std::string(188, 'x').c_str());
    add_observed_address(link, "1.2.3.45", 6);  // 10 characters: 188 + 10 + 2 is 200
    EXPECT_EQ(std::strlen(link->public_list), 188u);
}

TEST_F(LinkRules, ProbeScheduleByCycleAndKind) {
    Listener local = listen_udp(), pub = listen_udp(), relay = listen_udp(), relay2 = listen_udp();
    std::snprintf(link->local_list, sizeof link->local_list, "127.0.0.1");
    link->peer_local_port = local.port;
    std::snprintf(link->public_list, sizeof link->public_list, "127.0.0.1:%u", pub.port);
    std::snprintf(link->relay_list, sizeof link->relay_list, "127.0.0.1:%u", relay.port);
    std::snprintf(link->relay_list2, sizeof link->relay_list2, "127.0.0.1:%u", relay2.port);
    link->peer_class = NODE_CLASS;

    std::map<int, Received> by_cycle_local, by_cycle_pub, by_cycle_relay, by_cycle_relay2;
    for (int r = 1; r <= 30; ++r) {
        cycle();
        ASSERT_EQ(link->probe_cycle, r);
        timed_wait_us(2000);
        by_cycle_local[r] = drain(local.sock);
        by_cycle_pub[r] = drain(pub.sock);
        by_cycle_relay[r] = drain(relay.sock);
        by_cycle_relay2[r] = drain(relay2.sock);
    }
    for (int r = 1; r <= 30; ++r) {
        EXPECT_EQ(by_cycle_local[r].types[MSG_PROBE], r <= 3 ? 1 : 0) << "local, cycle " << r;
        EXPECT_EQ(by_cycle_pub[r].types[MSG_PROBE], r >= 2 && r <= 15 ? 1 : 0) << "public, cycle " << r;
        EXPECT_EQ(by_cycle_relay2[r].types[MSG_PROBE], r >= 11 ? 1 : 0) << "relay2, cycle " << r;
        // A class-22 peer with a second relay list gets first-list probes late.
        EXPECT_EQ(by_cycle_relay[r].types[MSG_PROBE], r >= 21 ? 1 : 0) << "relay, cycle " << r;
    }
    EXPECT_EQ(by_cycle_relay2[11].probe_fields[0], "4@" + std::to_string(relay2.port));
    // The thirty-first step ends the link.
    cycle();
    EXPECT_EQ(link->state, LINK_UNREACHABLE);
    EXPECT_EQ(link->sock, 0);
    for (Listener* l : {&local, &pub, &relay, &relay2}) close_socket(&l->sock);
}

TEST_F(LinkRules, PublicProbesTryTheNextPortsFirst) {
    // A candidate at a port where port + 1 and port + 2 are ours too.
    Listener a = listen_udp();
    uint16_t base = uint16_t(a.port - 2);
    std::snprintf(link->public_list, sizeof link->public_list, "127.0.0.1:%u", base);
    link->peer_local_port = 1;  // the peer's request has been seen
    link->peer_class = 1;
    std::vector<int> probes_at_plus2;
    for (int r = 1; r <= 3; ++r) {
        cycle();
        timed_wait_us(2000);
        probes_at_plus2.push_back(drain(a.sock).types[MSG_PROBE]);
    }
    EXPECT_EQ(probes_at_plus2, (std::vector<int>{1, 1, 0}));
    close_socket(&a.sock);
}

TEST_F(LinkRules, LowClassPeerGetsNoSecondRelayProbes) {
    Listener relay = listen_udp(), relay2 = listen_udp();
    link->peer_local_port = 1;
    link->peer_class = 1;
    std::snprintf(link->relay_list, sizeof link->relay_list, "127.0.0.1:%u", relay.port);
    std::snprintf(link->relay_list2, sizeof link->relay_list2, "127.0.0.1:%u", relay2.port);
    int first_relay_cycle = 0, relay2_probes = 0;
    for (int r = 1; r <= 20; ++r) {
        cycle();
        timed_wait_us(2000);
        if (drain(relay.sock).types[MSG_PROBE] > 0 && first_relay_cycle == 0) first_relay_cycle = r;
        relay2_probes += drain(relay2.sock).types[MSG_PROBE];
    }
    EXPECT_EQ(first_relay_cycle, 16);
    EXPECT_EQ(relay2_probes, 0);
    close_socket(&relay.sock);
    close_socket(&relay2.sock);
}

// Where both NAT types rule out a direct path (a symmetric NAT against a
// symmetric or port-restricted one), relay probing starts at the first
// cycle, the lists keeping their order; otherwise, and while a type is
// unknown, at the usual cycles.
TEST_F(LinkRules, RelayProbingStartsAtOnceWhenTheNatTypesRuleOutADirectPath) {
    struct Case {
        int32_t ours, theirs, peer_class;
        bool second_list;
        int first_relay, first_relay2;  // 0: none within 30 cycles
    } cases[] = {
        {5, 5, 22, true, 11, 1},
        {4, 5, 22, true, 11, 1},
        {5, 4, 22, false, 1, 0},
        {5, 4, 2, true, 6, 1},
        {5, 5, 1, true, 1, 0},
        {5, 3, 22, true, 21, 11},     // a restricted cone lets the symmetric side's new port in
        {2, 5, 22, true, 21, 11},
        {4, 4, 22, true, 21, 11},
        {0, 5, 22, true, 21, 11},     // our type not known yet
        {-4, 5, 22, true, 21, 11},    // our test failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ours " << c.ours << ", theirs " << c.theirs << ", class " << c.peer_class
                                        << (c.second_list ? ", two lists" : ", one list"));
        Listener relay = listen_udp(), relay2 = listen_udp();
        link->peer_local_port = 1;
        link->probe_cycle = 0;
        link->probe_time = {0, 0};
        link->peer_class = c.peer_class;
        link->peer_nat_type = c.theirs;
        g_core.nat_type = c.ours;
        std::snprintf(link->relay_list, sizeof link->relay_list, "127.0.0.1:%u", relay.port);
        link->relay_list2[0] = '\0';
        if (c.second_list) std::snprintf(link->relay_list2, sizeof link->relay_list2, "127.0.0.1:%u", relay2.port);
        int first_relay = 0, first_relay2 = 0;
        for (int r = 1; r <= PROBE_CYCLES; ++r) {
            cycle();
            timed_wait_us(2000);
            if (drain(relay.sock).types[MSG_PROBE] > 0 && first_relay == 0) first_relay = r;
            if (drain(relay2.sock).types[MSG_PROBE] > 0 && first_relay2 == 0) first_relay2 = r;
        }
        EXPECT_EQ(first_relay, c.first_relay);
        EXPECT_EQ(first_relay2, c.first_relay2);
        close_socket(&relay.sock);
        close_socket(&relay2.sock);
    }
}

TEST_F(LinkRules, NoPeerInfoWithinThreeSeconds) {
    get_time_of_day(&link->request_time);
    link_probe_step(link);
    EXPECT_EQ(link->state, LINK_CONNECTING);
    clock_advance_us(PEER_INFO_WAIT_US);
    link_probe_step(link);
    EXPECT_EQ(link->state, LINK_NO_PEER_INFO);
    EXPECT_EQ(link->sock, 0);
}

// On a lossy line the link keeps asking while it waits for the peer's
// request, answers to those repeats do not stretch the wait, and the peer's
// side sends its own request again when a repeat reaches it.
TEST_F(LinkRules, RepeatsItsRequestWhileWaitingForThePeer) {
    Listener server = listen_udp();
    sockaddr_in primary = ipv4("127.0.0.1", server.port);
    core_set_primary(reinterpret_cast<sockaddr*>(&primary), sizeof primary, "127.0.0.1");
    link->accepted = 0;
    link->request_count = 1;
    get_time_of_day(&link->request_time);
    link_insert(link);

    uint8_t buf[DGRAM_MAX_SIZE];
    auto from_server = [&](uint16_t type, const char* text) {
        int n = dgram_build(buf, type, text, 1);
        const sockaddr* from = reinterpret_cast<sockaddr*>(&primary);
        DgramHeader h;
        ASSERT_TRUE(dgram_open(buf, n, &h));
        if (type == MSG_LINK_ANSWER) on_link_answer(0, buf, n, from, sizeof primary);
        else on_link_request(0, buf, n, from, sizeof primary);
    };
    char text[64];
    std::snprintf(text, sizeof text, "1|%d", link->id);
    from_server(MSG_LINK_ANSWER, text);
    ASSERT_EQ(link->accepted, 1);
    drain(server.sock);

    int repeats = 0;
    for (int step = 1; step <= 8; ++step) {
        clock_advance_us(PEER_INFO_REPEAT_US);
        from_server(MSG_LINK_ANSWER, text);     // the answer to a repeat
        link_probe_step(link);
        repeats += drain(server.sock).types[MSG_LINK_REQUEST];
        if (link->state != LINK_CONNECTING) break;
    }
    EXPECT_EQ(link->state, LINK_NO_PEER_INFO);  // 3 s after the first answer, not after the last
    EXPECT_EQ(repeats, 7);

    // The other side: a link made for gw's request 9, which gw repeats.
    PeerLink* theirs = new PeerLink();
    theirs->sock = open_udp_socket(0, "127.0.0.1");
    theirs->send_stream = send_stream_create(0);
    theirs->recv_stream = recv_stream_create(0);
    std::strcpy(theirs->peer_id, "gw");
    theirs->peer_link_id = 9;
    theirs->introduced = 1;
    link_insert(theirs);
    const char* repeat = "tool|0|gw|9|22|4|10.0.0.2|4000||";
    from_server(MSG_LINK_REQUEST, repeat);
    from_server(MSG_LINK_REQUEST, repeat);      // within 400 ms: no second answer
    EXPECT_EQ(drain(server.sock).types[MSG_LINK_REQUEST], 1);
    clock_advance_us(PEER_INFO_REPEAT_US);
    from_server(MSG_LINK_REQUEST, repeat);
    EXPECT_EQ(drain(server.sock).types[MSG_LINK_REQUEST], 1);
    EXPECT_EQ(g_core.link_count, 2);            // no new link for a repeat
    g_core.link_list = nullptr;                 // TearDown frees link
    link_free(theirs);
    close_socket(&server.sock);
}

// A link made for the peer's request: the server's forward of ours can be
// lost after it accepted it, so ours goes again every 400 ms for as long as
// the peer waits (3 s after the answer), also once this side is connected (a
// relay may connect it while the peer still waits), until a probe from the
// peer shows that ours arrived. A repeat of the peer's own request is
// answered with ours on the same terms.
TEST_F(LinkRules, AnIntroducedLinkRepeatsItsRequestUntilThePeerProbes) {
    struct Case {
        const char* what;
        int32_t state;      // from 0.1 s after the answer
        int probe_at_ms;    // when a probe from the peer comes; 0: none
        int repeats;        // requests sent by the maintenance passes
        int to_peer_repeats; // requests sent for two repeats of the peer's own
    } cases[] = {
        {"connecting, no probe", LINK_CONNECTING, 0, 7, 2},
        {"connected through a relay, no probe", LINK_CONNECTED, 0, 7, 2},
        {"probed after 1 s", LINK_CONNECTING, 1000, 2, 0},
        {"connected, probed after 1 s", LINK_CONNECTED, 1000, 2, 0},
    };
    Listener server = listen_udp(), peer = listen_udp();
    sockaddr_in primary = ipv4("127.0.0.1", server.port);
    core_set_primary(reinterpret_cast<sockaddr*>(&primary), sizeof primary, "127.0.0.1");
    sockaddr_in from_peer = ipv4("127.0.0.1", peer.port);
    use_path(from_peer);
    link->introduced = 1;
    link->peer_local_port = peer.port;      // the peer's candidates came with its request
    link_insert(link);
    uint8_t buf[DGRAM_MAX_SIZE];
    auto deliver = [&](uint16_t type, const char* text, const sockaddr_in& from) {
        int n = dgram_build(buf, type, text, 1);
        DgramHeader h;
        ASSERT_TRUE(dgram_open(buf, n, &h));
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&from);
        if (type == MSG_LINK_ANSWER) on_link_answer(0, buf, n, sa, sizeof from);
        else if (type == MSG_LINK_REQUEST) on_link_request(0, buf, n, sa, sizeof from);
        else on_probe(link->sock, link, buf, n, sa, sizeof from);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link->state = LINK_CONNECTING;
        link->accepted = 0;
        link->peer_probed = 0;
        link->repeat_time = TimeVal{};
        link->probe_cycle = 0;
        link->heartbeat_misses = 0;
        char text[64];
        std::snprintf(text, sizeof text, "1|%d", link->id);
        deliver(MSG_LINK_ANSWER, text, primary);
        ASSERT_EQ(link->accepted, 1);
        drain(server.sock);

        int repeats = 0;
        for (int ms = 100; ms <= 3500; ms += 100) {
            clock_advance_us(100000);
            if (ms == 100) link->state = c.state;
            if (ms == c.probe_at_ms) {
                std::snprintf(text, sizeof text, "tool|%d|gw|9|1|2|127.0.0.1|%d", link->id, peer.port);
                deliver(MSG_PROBE, text, from_peer);
            }
            link_maintain();
            repeats += drain(server.sock).types[MSG_LINK_REQUEST];
        }
        EXPECT_EQ(repeats, c.repeats);
        ASSERT_GT(link->sock, 0);
        // The peer's repeats, the second a little under its 400 ms pace
        // after the first.
        int answers = 0;
        // Its candidate is the test's own peer socket: whatever goes to it
        // stays on loopback.
        std::snprintf(text, sizeof text, "tool|0|gw|9|22|4|127.0.0.1|%d||", peer.port);
        for (int i = 0; i < 2; ++i) {
            clock_advance_us(PEER_INFO_REPEAT_US - 50000);
            deliver(MSG_LINK_REQUEST, text, primary);
            answers += drain(server.sock).types[MSG_LINK_REQUEST];
        }
        EXPECT_EQ(answers, c.to_peer_repeats);
        drain(peer.sock);
    }
    g_core.link_list = nullptr;                 // TearDown frees link
    close_socket(&server.sock);
    close_socket(&peer.sock);
}

// The peer repeats its request until our probes reach it. Behind a
// symmetric NAT the only address they can reach it at is the one its own
// probes came from, so a repeat must not drop it from the public list.
TEST_F(LinkRules, ThePeersRepeatedRequestKeepsTheAddressItsProbesCameFrom) {
    Listener server = listen_udp(), peer = listen_udp();
    sockaddr_in primary = ipv4("127.0.0.1", server.port);
    core_set_primary(reinterpret_cast<sockaddr*>(&primary), sizeof primary, "127.0.0.1");
    link_insert(link);
    uint8_t buf[DGRAM_MAX_SIZE];
    char request[128];
    std::snprintf(request, sizeof request, "tool|%d|gw|9|22|5|127.0.0.2|4000|127.0.0.3:4001|", link->id);
    auto deliver_request = [&] {
        int n = dgram_build(buf, MSG_LINK_REQUEST, request, 1);
        DgramHeader h;
        ASSERT_TRUE(dgram_open(buf, n, &h));
        on_link_request(0, buf, n, reinterpret_cast<sockaddr*>(&primary), sizeof primary);
    };
    deliver_request();
    ASSERT_EQ(link->peer_local_port, 4000);
    ASSERT_STREQ(link->public_list, "127.0.0.3:4001");

    sockaddr_in from_peer = ipv4("127.0.0.1", peer.port);
    char probe[64];
    std::snprintf(probe, sizeof probe, "tool|%d|gw|9|1|2|127.0.0.1|%d", link->id, peer.port);
    int n = dgram_build(buf, MSG_PROBE, probe, 1);
    DgramHeader h;
    ASSERT_TRUE(dgram_open(buf, n, &h));
    on_probe(link->sock, link, buf, n, reinterpret_cast<sockaddr*>(&from_peer), sizeof from_peer);
    std::string observed = "127.0.0.3:4001,127.0.0.1:" + std::to_string(peer.port);
    ASSERT_EQ(std::string(link->public_list), observed);

    for (int i = 0; i < 3; ++i) deliver_request();
    EXPECT_EQ(std::string(link->public_list), observed);
    EXPECT_EQ(candidate_kind(link, "127.0.0.1", peer.port), CONN_PUBLIC);
    g_core.link_list = nullptr;                 // TearDown frees link
    close_socket(&server.sock);
    close_socket(&peer.sock);
}

// A probe answer as the peer would send it.
std::vector<uint8_t> answer(int kind, uint32_t rtt_us, const char* named, int named_port) {
    TimeVal now;
    get_time_of_day(&now);
    int64_t sent_us = int64_t(now.sec) * 1000000 + now.usec - rtt_us;
    char text[300];
    std::snprintf(text, sizeof text, "tool|5|gw|9|3|%d|%d|%d|%s|%d", int(sent_us / 1000000), int(sent_us % 1000000),
                  kind, named, named_port);
    std::vector<uint8_t> buf(DGRAM_MAX_SIZE);
    int len = dgram_build(buf.data(), MSG_PROBE_ANSWER, text, 1);
    DgramHeader h;
    dgram_open(buf.data(), len, &h);
    buf.resize(size_t(len));
    return buf;
}

TEST_F(LinkRules, PathChoiceByKindAndRoundTrip) {
    sockaddr_in from = ipv4("127.0.0.9", 4000);
    struct Step {
        int kind;
        uint32_t rtt_us;
        int conn_type_after;
    } steps[] = {
        {CONN_PUBLIC, 40000, CONN_PUBLIC},  // the first acceptable answer connects
        {CONN_RELAY, 1000, CONN_PUBLIC},    // a relay never replaces a direct path
        {CONN_LOCAL, 50000, CONN_PUBLIC},   // slower than the path in use
        {CONN_LOCAL, 10000, CONN_LOCAL},    // faster and better: the path moves
    };
    for (const Step& s : steps) {
        std::vector<uint8_t> a = answer(s.kind, s.rtt_us, "", 0);
        int len = int(a.size());
        a.resize(DGRAM_MAX_SIZE);
        on_probe_answer(link->sock, link, a.data(), len, reinterpret_cast<sockaddr*>(&from), sizeof from);
        EXPECT_EQ(link->state, LINK_CONNECTED);
        EXPECT_EQ(link->conn_type, s.conn_type_after) << "after a kind " << s.kind << " answer";
    }
    EXPECT_STREQ(link->peer_text, "127.0.0.9");
    EXPECT_EQ(link->peer_port, 4000);
}

TEST_F(LinkRules, KindZeroConnectsAsPublicAndNamedCandidateBecomesThePath) {
    sockaddr_in from = ipv4("127.0.0.9", 4000);
    std::vector<uint8_t> a = answer(0, 1000, "127.0.0.8", 5000);
    int len = int(a.size());
    a.resize(DGRAM_MAX_SIZE);
    on_probe_answer(link->sock, link, a.data(), len, reinterpret_cast<sockaddr*>(&from), sizeof from);
    EXPECT_EQ(link->conn_type, CONN_PUBLIC);
    EXPECT_STREQ(link->peer_text, "127.0.0.8");
    EXPECT_EQ(link->peer_port, 5000);
    EXPECT_STREQ(link->seen_text, "127.0.0.9");
    EXPECT_EQ(link->seen_port, 4000);

    // Answers naming other ids are ignored.
    PeerLink before = *link;
    std::vector<uint8_t> wrong(DGRAM_MAX_SIZE);
    int wlen = dgram_build(wrong.data(), MSG_PROBE_ANSWER, "someone|5|gw|9|3|0|0|1||0", 2);
    DgramHeader h;
    dgram_open(wrong.data(), wlen, &h);
    on_probe_answer(link->sock, link, wrong.data(), wlen, reinterpret_cast<sockaddr*>(&from), sizeof from);
    EXPECT_EQ(link->conn_type, before.conn_type);
}

TEST_F(LinkRules, RelayAnswerOverTheRoundTripLimitForHighClassPeers) {
    sockaddr_in from = ipv4("127.0.0.9", 4000);
    g_core.path_rtt_limit_ms = 100;
    for (int peer_class : {22, 16}) {
        link->state = LINK_CONNECTING;
        link->conn_type = 0;
        link->rtt_us = 0;
        link->peer_class = peer_class;
        std::vector<uint8_t> a = answer(CONN_RELAY2, 150000, "", 0);
        int len = int(a.size());
        a.resize(DGRAM_MAX_SIZE);
        on_probe_answer(link->sock, link, a.data(), len, reinterpret_cast<sockaddr*>(&from), sizeof from);
        EXPECT_EQ(link->state, peer_class > 16 ? LINK_CONNECTING : LINK_CONNECTED) << "class " << peer_class;
    }
}

TEST_F(LinkRules, HeartbeatTiming) {
    Listener peer = listen_udp();
    sockaddr_in to = ipv4("127.0.0.1", peer.port);
    use_path(to);
    link->state = LINK_CONNECTED;
    link->conn_type = CONN_PUBLIC;
    get_time_of_day(&link->answer_time);

    clock_advance_us(5900000);
    EXPECT_EQ(heartbeat_step(link), 1);  // the last answer is 5.9 s old
    clock_advance_us(100000);
    EXPECT_EQ(heartbeat_step(link), 0);  // 6 s: a heartbeat goes
    EXPECT_EQ(heartbeat_step(link), 1);  // not again within 300 ms
    for (int i = 1; i < HEARTBEAT_MISSES; ++i) {
        clock_advance_us(HEARTBEAT_GAP_US);
        EXPECT_EQ(heartbeat_step(link), 0);
    }
    timed_wait_us(2000);
    EXPECT_EQ(drain(peer.sock).types[MSG_HEARTBEAT], HEARTBEAT_MISSES);
    clock_advance_us(HEARTBEAT_GAP_US);
    EXPECT_EQ(heartbeat_step(link), -1);
    EXPECT_EQ(link->state, LINK_TIMED_OUT);
    // It had a path, so the peer is told.
    timed_wait_us(2000);
    EXPECT_EQ(drain(peer.sock).types[MSG_LINK_CLOSE], 1);
    close_socket(&peer.sock);
}

// With a NAT keep-alive, heartbeats go that long after the last answer
// (never later than 6 s), and a relayed path whose heartbeats go unanswered
// is probed with each heartbeat from the third on: the probe names the link,
// so the relay takes this side's new port. A direct path is not probed.
TEST_F(LinkRules, NatKeepaliveShortensHeartbeatsAndProbesAQuietRelay) {
    struct Case {
        int keepalive_s;
        int conn_type;
        uint32_t quiet_us;
        int probes;
    } cases[] = {
        {0, CONN_RELAY, HEARTBEAT_QUIET_US, 0},
        {2, CONN_RELAY, 2000000, HEARTBEAT_MISSES - RELAY_REPROBE_MISSES},
        {2, CONN_RELAY2, 2000000, HEARTBEAT_MISSES - RELAY_REPROBE_MISSES},
        {2, CONN_PUBLIC, 2000000, 0},
        {10, CONN_RELAY, HEARTBEAT_QUIET_US, HEARTBEAT_MISSES - RELAY_REPROBE_MISSES},
    };
    Listener relay = listen_udp();
    use_path(ipv4("127.0.0.1", relay.port));
    std::strcpy(link->peer_text, "127.0.0.1");
    link->peer_port = relay.port;
    link->state = LINK_CONNECTED;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep-alive " << c.keepalive_s << " s, path kind " << c.conn_type);
        p2p_set_nat_keepalive(c.keepalive_s);
        link->conn_type = c.conn_type;
        link->heartbeat_misses = 0;
        link->heartbeat_time = {0, 0};
        get_time_of_day(&link->answer_time);
        clock_advance_us(c.quiet_us - 100000);
        EXPECT_EQ(heartbeat_step(link), 1);
        clock_advance_us(100000);
        EXPECT_EQ(heartbeat_step(link), 0);
        for (int i = 1; i < HEARTBEAT_MISSES; ++i) {
            clock_advance_us(HEARTBEAT_GAP_US);
            EXPECT_EQ(heartbeat_step(link), 0);
        }
        timed_wait_us(2000);
        Received got = drain(relay.sock);
        EXPECT_EQ(got.types[MSG_HEARTBEAT], HEARTBEAT_MISSES);
        EXPECT_EQ(got.types[MSG_PROBE], c.probes);
        for (const std::string& probe : got.probe_fields) {
            EXPECT_EQ(probe, std::to_string(c.conn_type) + "@" + std::to_string(relay.port));
        }
    }
    p2p_set_nat_keepalive(NAT_KEEPALIVE_OFF);
    close_socket(&relay.sock);
}

// On a second-list relay path, heartbeats are answered along the path and
// only when they come from it; a new port of the relay's address gets a probe
// naming the link (the path may follow it), a stranger gets nothing.
TEST_F(LinkRules, RelayPathHeartbeatsBySource) {
    struct Case {
        const char* name;
        const char* address;  // null: the relay endpoint on the path
        int answers_on_path;
        int probes_to_sender;
        bool misses_reset;
    } cases[] = {
        {"path", nullptr, 1, 0, true},
        {"relay address, new port", "127.0.0.1", 0, 1, false},
        {"stranger", "127.0.0.6", 0, 0, false},
    };
    Listener relay = listen_udp();
    use_path(ipv4("127.0.0.1", relay.port));
    std::strcpy(link->peer_text, "127.0.0.1");
    link->peer_port = relay.port;
    std::snprintf(link->relay_list2, sizeof link->relay_list2, "127.0.0.1:%u", unsigned(relay.port));
    link->conn_type = CONN_RELAY2;
    link->state = LINK_CONNECTED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener sender = relay;
        if (c.address != nullptr) {
            sender.sock = open_udp_socket(0, c.address);
            sockaddr_in sa;
            socklen_t len = sizeof sa;
            getsockname(sender.sock, reinterpret_cast<sockaddr*>(&sa), &len);
            sender.port = ntohs(sa.sin_port);
        }
        sockaddr_in from = ipv4(c.address != nullptr ? c.address : "127.0.0.1", sender.port);
        link->heartbeat_misses = 7;
        uint8_t beat[DGRAM_MAX_SIZE];
        int len = dgram_build(beat, MSG_HEARTBEAT, "40|0|0", 1);
        dispatch_link_dgram(link->sock, link, beat, len, reinterpret_cast<sockaddr*>(&from), sizeof from);
        timed_wait_us(2000);
        Received at_path = drain(relay.sock);
        EXPECT_EQ(at_path.types[MSG_HEARTBEAT_ANSWER], c.answers_on_path);
        if (c.address != nullptr) {
            Received at_sender = drain(sender.sock);
            EXPECT_EQ(at_sender.types[MSG_HEARTBEAT_ANSWER], 0);
            EXPECT_EQ(at_sender.types[MSG_PROBE], c.probes_to_sender);
            close_socket(&sender.sock);
        }
        EXPECT_EQ(link->heartbeat_misses == 0, c.misses_reset);
    }
    close_socket(&relay.sock);
}

TEST_F(LinkRules, PathSizeProbesShrinkAndTheLargestAnswerWins) {
    Listener peer = listen_udp();
    sockaddr_in to = ipv4("127.0.0.1", peer.port);
    use_path(to);
    link->state = LINK_CONNECTED;

    std::vector<int> sizes;
    for (int i = 0; i < 14; ++i) {
        clock_advance_us(MTU_PROBE_GAP_US + 1);
        mtu_probe_step(link);
        timed_wait_us(1000);
        uint8_t buf[2000];
        ssize_t n = recv(peer.sock, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 16);
        sizes.push_back(int(n) - 16);
    }
    EXPECT_EQ(sizes.front(), 1400);
    EXPECT_EQ(sizes[1], 1368);
    EXPECT_EQ(sizes[11], 1048);
    EXPECT_EQ(sizes[12], 1016);
    EXPECT_EQ(sizes[13], 1016);

    auto mtu_answer = [&](uint16_t size) {
        uint8_t a[16] = {0x50, 1, 0x20, 0x06, uint8_t(size >> 8), uint8_t(size)};
        on_mtu_answer(link->sock, link, a, sizeof a, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return link->send_stream->segment_size;
    };
    EXPECT_EQ(mtu_answer(1208), 1208);
    EXPECT_EQ(mtu_answer(1304), 1304);  // a late, larger answer raises it
    EXPECT_EQ(mtu_answer(1016), 1304);
    EXPECT_EQ(mtu_answer(1450), 1304);  // more than a buffer holds: ignored
    close_socket(&peer.sock);
}

}  // namespace
