// Link introduction by tessel-rendezvous: nodes played by hand are online,
// and their link sockets ask for each other.
#include "core/wire/messages.h"
#include "tests/rendezvous/fake_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kAnswerMs = 2000;
const int kQuietMs = 300;

std::string seen(const TestSocket& sock) {
    return "127.0.0.1:" + std::to_string(sock.port);
}

// The whole exchange: each link is answered from the server it asked; each
// forward comes from the server the target keeps its session with, names
// the requester's link socket as the server saw it, and both carry the same
// relay endpoints.
TEST(LinkIntroduction, ForwardsBothRequestsWithTheSameRelays) {
    Scene s;
    ASSERT_TRUE(s.start());
    uint16_t port = s.service.port;
    std::string request = link_request(s.gw.id, 0, s.tool.id, 7, s.tool_link.port);
    test_send(s.tool_link, s.server("127.0.0.1"), MSG_LINK_REQUEST, request.c_str());
    TestDgram d;
    ASSERT_TRUE(recv_type(s.tool_link, MSG_LINK_ANSWER, kAnswerMs, &d));
    EXPECT_EQ(d.text, "1|7");
    EXPECT_EQ(d.from.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(d.from.sin_port), port);

    ASSERT_TRUE(recv_type(s.gw.session, MSG_LINK_REQUEST, kAnswerMs, &d));
    EXPECT_EQ(d.from.sin_addr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(d.from.sin_port), port);
    std::vector<std::string> f = fields_of(d.text);
    ASSERT_EQ(f.size(), 11u) << d.text;
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 9),
              (std::vector<std::string>{s.gw.id, "0", s.tool.id, "7", "22", "2", "10.9.8.7",
                                        std::to_string(s.tool_link.port), seen(s.tool_link)}));
    EXPECT_TRUE(s.relay_item(f[9])) << f[9];
    EXPECT_TRUE(s.relay_item(f[10])) << f[10];
    EXPECT_NE(f[9], f[10]);

    // A repeated request (its answer was lost) is given the same relays.
    test_send(s.tool_link, s.server("127.0.0.1"), MSG_LINK_REQUEST, request.c_str());
    ASSERT_TRUE(recv_type(s.tool_link, MSG_LINK_ANSWER, kAnswerMs, &d));
    ASSERT_TRUE(recv_type(s.gw.session, MSG_LINK_REQUEST, kAnswerMs, &d));
    EXPECT_EQ(fields_of(d.text), f);

    // The gateway's link takes it up; its request goes back to the tool's
    // session from the first server with the same relays, whatever lists
    // the gateway names.
    request = link_request(s.tool.id, 7, s.gw.id, 9, s.gw_link.port, f[10], "127.0.0.2:1");
    test_send(s.gw_link, s.server("127.0.0.2"), MSG_LINK_REQUEST, request.c_str());
    ASSERT_TRUE(recv_type(s.gw_link, MSG_LINK_ANSWER, kAnswerMs, &d));
    EXPECT_EQ(d.text, "1|9");
    EXPECT_EQ(d.from.sin_addr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(d.from.sin_port), port);
    ASSERT_TRUE(recv_type(s.tool.session, MSG_LINK_REQUEST, kAnswerMs, &d));
    EXPECT_EQ(d.from.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(d.from.sin_port), port);
    EXPECT_EQ(fields_of(d.text), (std::vector<std::string>{s.tool.id, "7", s.gw.id, "9", "22", "2", "10.9.8.7",
                                                           std::to_string(s.gw_link.port), seen(s.gw_link), f[9],
                                                           f[10]}));

    // Another link of the tool's is another pairing, with relays of its own.
    TestSocket second_link;
    ASSERT_TRUE(test_socket_open(&second_link));
    Introduction other;
    ASSERT_TRUE(introduce(s.tool, second_link, 8, s.gw, s.gw_link, 10, &other));
    for (const std::string& item : {other.to_peer[9], other.to_peer[10]}) {
        EXPECT_TRUE(s.relay_item(item)) << item;
        EXPECT_NE(item, f[9]);
        EXPECT_NE(item, f[10]);
    }
    EXPECT_FALSE(test_recv(s.gw.session, kQuietMs, &d)) << "unexpected " << d.text;
}

// What the operator's options change in both forwards of an introduction.
TEST(LinkIntroduction, OptionsChooseThePublicAddressAndTheRelayLists) {
    struct Case {
        std::vector<std::string> args;
        bool public_item;
        bool first;
        bool second;
        const char* relay_address;
    } cases[] = {
        {{}, true, true, true, "127.0.0.2"},
        {{"--force-relay"}, false, true, true, "127.0.0.2"},
        {{"--relay-lists", "first"}, true, true, false, "127.0.0.2"},
        {{"--force-relay", "--relay-lists", "second"}, false, false, true, "127.0.0.2"},
        {{"--relay-lists", "both", "--relay-address", "127.0.0.3"}, true, true, true, "127.0.0.3"},
        {{"--max-relays", "0"}, true, false, false, "127.0.0.2"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto s = std::make_unique<Scene>();
        ASSERT_TRUE(s->start(c.args));
        Introduction intro;
        ASSERT_TRUE(introduce(s->tool, s->tool_link, 7, s->gw, s->gw_link, 9, &intro));
        EXPECT_EQ(intro.to_peer[8], c.public_item ? seen(s->tool_link) : "");
        EXPECT_EQ(intro.to_requester[8], c.public_item ? seen(s->gw_link) : "");
        EXPECT_EQ(s->relay_item(intro.to_peer[9], c.relay_address), c.first) << intro.to_peer[9];
        EXPECT_EQ(s->relay_item(intro.to_peer[10], c.relay_address), c.second) << intro.to_peer[10];
        EXPECT_EQ(intro.to_peer[9].empty(), !c.first);
        EXPECT_EQ(intro.to_peer[10].empty(), !c.second);
        EXPECT_EQ(intro.to_requester[9], intro.to_peer[9]);
        EXPECT_EQ(intro.to_requester[10], intro.to_peer[10]);
    }
}

// Requests the service cannot vouch for get no answer and go nowhere; the
// service keeps serving. Only a request from an online id at the IP address
// it registered from is answered, and only the pairing's own relays are
// ever forwarded.
TEST(LinkIntroduction, DropsRequestsItCannotVouchFor) {
    Scene s;
    ASSERT_TRUE(s.start());
    const std::string& gw = s.gw.id;
    const std::string& tool = s.tool.id;
    uint16_t port = s.tool_link.port;
    std::string p = std::to_string(port);
    struct Bad {
        const char* why;
        std::string payload;
    } bad[] = {
        {"unknown requester", link_request(gw, 0, "gw-9999", 21, port)},
        {"empty", ""},
        {"eight fields", gw + "|0|" + tool + "|22|22|2|10.9.8.7|" + p},
        {"peer id with a blank", link_request("gw 0001", 0, tool, 23, port)},
        {"link id not a number", gw + "|0|" + tool + "|2x|22|2||" + p + "||"},
        {"link id 0", link_request(gw, 0, tool, 0, port)},
        {"negative link id, new link", link_request(gw, 0, tool, -4, port)},
        {"link id beyond 32 bits", gw + "|0|" + tool + "|99999999999|22|2||" + p + "||"},
        {"peer link not a number", gw + "|x|" + tool + "|24|22|2||" + p + "||"},
        {"class not a number", gw + "|0|" + tool + "|25|x|2||" + p + "||"},
        {"port 0", link_request(gw, 0, tool, 26, 0)},
        {"port beyond 16 bits", gw + "|0|" + tool + "|27|22|2||70000||"},
        {"overlong address list", gw + "|0|" + tool + "|28|22|2|" + std::string(300, '1') + "|" + p + "||"},
        {"one long field", std::string(1479, 'x')},
    };
    for (const Bad& b : bad) test_send(s.tool_link, s.server("127.0.0.1"), MSG_LINK_REQUEST, b.payload.c_str());
    // The tool's id from another IP address.
    TestSocket elsewhere;
    ASSERT_TRUE(test_socket_open(&elsewhere, "127.0.0.3"));
    std::string from_elsewhere = link_request(gw, 0, tool, 29, elsewhere.port);
    test_send(elsewhere, s.server("127.0.0.1"), MSG_LINK_REQUEST, from_elsewhere.c_str());

    // The service takes datagrams from one socket in order, so the first
    // answer and the first forward after all that must be the good one's.
    // Fields the requester fills beyond its port are replaced.
    std::string good = gw + "|0|" + tool + "|30|22|2|10.9.8.7|" + p + "|6.6.6.6:1|6.6.6.6:2|6.6.6.6:3|x|y";
    test_send(s.tool_link, s.server("127.0.0.1"), MSG_LINK_REQUEST, good.c_str());
    TestDgram d;
    ASSERT_TRUE(test_recv(s.tool_link, kAnswerMs, &d));
    EXPECT_EQ(d.text, "1|30");
    ASSERT_TRUE(test_recv(s.gw.session, kAnswerMs, &d));
    std::vector<std::string> f = fields_of(d.text);
    ASSERT_EQ(f.size(), 11u) << d.text;
    EXPECT_EQ(f[3], "30");
    EXPECT_EQ(f[8], seen(s.tool_link));
    EXPECT_TRUE(s.relay_item(f[9])) << f[9];
    EXPECT_TRUE(s.relay_item(f[10])) << f[10];
    EXPECT_FALSE(test_recv(elsewhere, kQuietMs, &d)) << d.text;

    // A named peer that is not online: result 0, and nothing is forwarded.
    std::string offline = link_request("gw-0404", 0, tool, 31, port);
    test_send(s.tool_link, s.server("127.0.0.1"), MSG_LINK_REQUEST, offline.c_str());
    ASSERT_TRUE(recv_type(s.tool_link, MSG_LINK_ANSWER, kAnswerMs, &d));
    EXPECT_EQ(d.text, "0|31");

    // A peer's request for a link that was never introduced, or for one
    // introduced to another id, is forwarded (the requester's node judges
    // it) but without relays, whatever lists it names.
    FakeNode other;
    ASSERT_TRUE(node_online(&other, "gw-0002", s.server("127.0.0.2")));
    TestSocket other_link;
    ASSERT_TRUE(test_socket_open(&other_link));
    struct Answer {
        const FakeNode* from;
        const TestSocket* link;
        std::string payload;
    } answers[] = {
        {&s.gw, &s.gw_link, link_request(tool, 5, gw, 9, s.gw_link.port, f[9], f[10])},
        {&other, &other_link, link_request(tool, 30, other.id, 3, other_link.port, f[9], f[10])},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.payload);
        test_send(*a.link, a.from->server, MSG_LINK_REQUEST, a.payload.c_str());
        ASSERT_TRUE(recv_type(*a.link, MSG_LINK_ANSWER, kAnswerMs, &d));
        EXPECT_EQ(d.text.substr(0, 2), "1|");
        ASSERT_TRUE(recv_type(s.tool.session, MSG_LINK_REQUEST, kAnswerMs, &d));
        std::vector<std::string> back = fields_of(d.text);
        ASSERT_EQ(back.size(), 11u) << d.text;
        EXPECT_EQ(back[9], "");
        EXPECT_EQ(back[10], "");
    }
    EXPECT_FALSE(test_recv(s.gw.session, kQuietMs, &d)) << d.text;
    EXPECT_FALSE(test_recv(s.tool.session, 0, &d)) << d.text;
}

}  // namespace
