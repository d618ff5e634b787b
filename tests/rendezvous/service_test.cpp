// tessel-rendezvous as a real process, spoken to over loopback UDP.
#include "core/wire/dgram.h"
#include "core/wire/login_proof.h"
#include "core/wire/messages.h"
#include "tests/rendezvous/service_process.h"
#include "tests/rendezvous/test_udp.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const int kAnswerMs = 2000;

class RendezvousService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_start(&service, "127.0.0.1,127.0.0.2")); }
    void TearDown() override {
        // Still running and stops cleanly: nothing it was sent brought it down.
        EXPECT_EQ(service_stop(&service), 0);
    }

    sockaddr_in server(const char* address) const { return test_addr(address, service.port); }

    // Sends a request from sock to the first server and returns the answer's
    // text. A login answer's challenge (serial keys, tested on their own) is
    // checked for its form and cut off: the seven fields every node reads
    // remain.
    std::string ask(const TestSocket& sock, uint16_t type, const char* payload, uint16_t answer_type) {
        test_send(sock, server("127.0.0.1"), type, payload);
        TestDgram answer;
        if (!test_recv(sock, kAnswerMs, &answer)) return "(no answer)";
        if (answer.header.type != answer_type) return "(wrong type)";
        uint8_t challenge[LOGIN_CHALLENGE_BYTES];
        if (answer_type == MSG_LOGIN_ANSWER && msg_read_login_challenge(answer.text.c_str(), challenge)) {
            return answer.text.substr(0, answer.text.rfind('|'));
        }
        return answer.text;
    }

    ServiceProcess service;
};

TEST_F(RendezvousService, AnswersListProbeNatTestLoginAndKeepAlive) {
    EXPECT_EQ(service.listening, "listening on 127.0.0.1:" + std::to_string(service.port) + ",127.0.0.1:" +
                                     std::to_string(service.port + 1) + ",127.0.0.2:" +
                                     std::to_string(service.port) + ",127.0.0.2:" +
                                     std::to_string(service.port + 1));
    TestSocket client;
    ASSERT_TRUE(test_socket_open(&client));
    EXPECT_EQ(ask(client, MSG_SERVER_LIST_REQUEST, "1", MSG_SERVER_LIST), "127.0.0.1|127.0.0.2");

    // Each server answers a probe from its own address and port, with our
    // public address and the probe's own time fields.
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        std::vector<uint8_t> probe(DGRAM_MAX_SIZE);
        probe.resize(size_t(dgram_build(probe.data(), MSG_SERVER_PROBE, nullptr, 1)));
        DgramHeader h;
        dgram_header_read(probe.data(), &h);
        h.time_sec = 1234567890;
        h.time_usec = 654321;
        dgram_header_write(probe.data(), &h);
        test_send_raw(client, server(address), probe);
        TestDgram answer;
        ASSERT_TRUE(test_recv(client, kAnswerMs, &answer)) << address;
        EXPECT_EQ(answer.header.type, MSG_SERVER_PROBE_ANSWER);
        EXPECT_EQ(answer.text, "127.0.0.1:" + std::to_string(client.port));
        EXPECT_EQ(answer.from.sin_addr.s_addr, inet_addr(address));
        EXPECT_EQ(ntohs(answer.from.sin_port), service.port);
        EXPECT_EQ(answer.header.time_sec, 1234567890u);
        EXPECT_EQ(answer.header.time_usec, 654321u);
    }

    // The named second server replies from its own port to where the primary
    // saw the request; a server that is not ours, or another port, gets nothing.
    std::string second = "127.0.0.2|" + std::to_string(service.port) + "|2";
    test_send(client, server("127.0.0.1"), MSG_NAT_TEST_REQUEST, second.c_str());
    TestDgram reply;
    ASSERT_TRUE(test_recv(client, kAnswerMs, &reply));
    EXPECT_EQ(reply.header.type, MSG_NAT_TEST_REPLY);
    EXPECT_NE(reply.header.payload_len, 0);
    EXPECT_EQ(reply.from.sin_addr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(reply.from.sin_port), service.port);
    for (std::string foreign : {std::string("10.0.0.1|") + std::to_string(service.port) + "|1",
                                std::string("127.0.0.2|") + std::to_string(service.port + 1) + "|1"}) {
        test_send(client, server("127.0.0.1"), MSG_NAT_TEST_REQUEST, foreign.c_str());
        EXPECT_FALSE(test_recv(client, 300, &reply)) << foreign;
    }

    EXPECT_EQ(ask(client, MSG_LOGIN, "gw-0001", MSG_LOGIN_ANSWER), "1|5|300|0|0|0|0");
    EXPECT_EQ(ask(client, MSG_KEEPALIVE, "gw-0001|22|2|2|0|0", MSG_KEEPALIVE_ANSWER), "1|20|0");
    EXPECT_EQ(ask(client, MSG_KEEPALIVE, "0123456789abcdef|22|2|2|0|1", MSG_KEEPALIVE_ANSWER), "1|20|0");
}

// A keep-alive names an id; it is taken only from the address that id
// registered from. Only a login moves an id.
TEST_F(RendezvousService, TakesKeepAlivesOnlyFromTheAddressAnIdRegisteredFrom) {
    TestSocket a, b;
    ASSERT_TRUE(test_socket_open(&a));
    ASSERT_TRUE(test_socket_open(&b));
    const char* logged = "gw-0002|22|2|2|0|0";
    const char* anonymous = "5f1d0c2a9b7e4f3a8c6d1e2f3a4b5c6d|22|2|2|0|1";
    struct Step {
        const TestSocket* from;
        uint16_t type;
        const char* payload;
        const char* answer;
    } steps[] = {
        {&a, MSG_KEEPALIVE, logged, "0|20|0"},            // not logged in yet
        {&a, MSG_LOGIN, "gw-0002", "1|5|300|0|0|0|0"},
        {&a, MSG_KEEPALIVE, logged, "1|20|0"},
        {&b, MSG_KEEPALIVE, logged, "0|20|0"},            // names gw-0002 from elsewhere
        {&b, MSG_LOGIN, "gw-0002", "1|5|300|0|0|0|0"},    // the owner came back on a new socket
        {&b, MSG_KEEPALIVE, logged, "1|20|0"},
        {&a, MSG_KEEPALIVE, logged, "0|20|0"},
        {&a, MSG_KEEPALIVE, anonymous, "1|20|0"},         // the first one registers it
        {&b, MSG_KEEPALIVE, anonymous, "0|20|0"},
        {&a, MSG_KEEPALIVE, anonymous, "1|20|0"},
        {&a, MSG_LOGIN, "gw 0003", "0|0|300|0|0|0|0"},    // ids cannot hold blanks, "|" or ","
        {&a, MSG_KEEPALIVE, "|22|2|2|0|1", "0|20|0"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(ask(*s.from, s.type, s.payload, s.type == MSG_LOGIN ? MSG_LOGIN_ANSWER : MSG_KEEPALIVE_ANSWER),
                  s.answer)
            << (s.from == &a ? "a: " : "b: ") << s.payload;
    }
}

std::vector<uint8_t> datagram(uint16_t type, const char* payload) {
    std::vector<uint8_t> bytes(DGRAM_MAX_SIZE);
    bytes.resize(size_t(dgram_build(bytes.data(), type, payload, 7)));
    return bytes;
}

TEST_F(RendezvousService, DropsMalformedDatagramsAndKeepsAnswering) {
    TestSocket client;
    ASSERT_TRUE(test_socket_open(&client));
    std::vector<std::vector<uint8_t>> junk;

    // Every length, with a plausible header whose payload_len does not match,
    // and with one that does but whose payload is noise.
    for (size_t len : {0, 1, 19, 20, 21, 27, 28, 29, 35, 36, 100, 1499, 1500, 1501, 2000, 9000}) {
        std::vector<uint8_t> bytes(len, 0xA5);
        if (len >= 20) {
            DgramHeader h = {DGRAM_MAGIC, DGRAM_VERSION, MSG_LOGIN, 1, 2, 3, uint16_t(len + 8), 0};
            dgram_header_write(bytes.data(), &h);
            junk.push_back(bytes);
            h.payload_len = uint16_t(len - 20);  // not a multiple of 8 for most lengths
            for (uint16_t type : {uint16_t(MSG_SERVER_PROBE), uint16_t(MSG_NAT_TEST_REQUEST), uint16_t(MSG_LOGIN),
                                  uint16_t(MSG_KEEPALIVE)}) {
                h.type = type;
                dgram_header_write(bytes.data(), &h);
                junk.push_back(bytes);
            }
            bytes[0] = 0x50;  // a stream segment's first byte
        }
        junk.push_back(bytes);
    }
    // Well-formed datagrams of every type with payloads that do not read.
    std::string port = std::to_string(service.port);
    std::string long_text(1479, '7'), long_id(200, 'i');
    std::vector<std::string> payloads = {
        "", "|", "||||||||||", long_text, long_id, long_id + "|22|2|2|0|1", "1|x|y", "127.0.0.2",
        "127.0.0.2|" + port, "127.0.0.2|" + port + "|0", "127.0.0.2|" + port + "|4",
        "127.0.0.2|99999999999|1", "127.0.0.2|-" + port + "|1", "127.0.0.2 |" + port + "|1",
        "0.0.0.0|" + port + "|1", "gw\x01id", "gw-0004|22|2|2|0|1|extra|fields|more",
    };
    const uint16_t types[] = {MSG_NAT_OPENER, MSG_SERVER_PROBE, MSG_SERVER_PROBE_ANSWER, MSG_SERVER_LIST_REQUEST,
                              MSG_SERVER_LIST, MSG_NAT_TEST_REQUEST, MSG_NAT_TEST_REPLY, MSG_LOGIN,
                              MSG_LOGIN_ANSWER, MSG_KEEPALIVE, MSG_KEEPALIVE_ANSWER, MSG_LINK_REQUEST,
                              MSG_LINK_ANSWER, MSG_PROBE, MSG_RELAY_RELEASE, 0xFFFF};
    for (uint16_t type : types) {
        junk.push_back(datagram(type, nullptr));
        for (const std::string& p : payloads) junk.push_back(datagram(type, p.c_str()));
    }
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        for (int offset : {0, 1}) {
            sockaddr_in to = test_addr(address, uint16_t(service.port + offset));
            for (const std::vector<uint8_t>& bytes : junk) test_send_raw(client, to, bytes);
        }
    }

    // Whatever it answered to that, it still answers a probe on every server.
    // (The burst may have overrun a socket buffer, so a probe may be lost
    // and is sent again, as clients do.)
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        TestSocket fresh;
        ASSERT_TRUE(test_socket_open(&fresh));
        TestDgram answer;
        bool answered = false;
        for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
            test_send(fresh, server(address), MSG_SERVER_PROBE, nullptr);
            answered = test_recv(fresh, 300, &answer);
        }
        ASSERT_TRUE(answered) << address;
        EXPECT_EQ(answer.text, "127.0.0.1:" + std::to_string(fresh.port));
    }
}

TEST(RendezvousCommandLine, HelpBadArgumentsBindFailureAndSignals) {
    std::string output;
    EXPECT_EQ(service_run_once({"--help"}, &output), 0);
    EXPECT_NE(output.find("--listen ADDR[,ADDR...]"), std::string::npos);
    EXPECT_NE(output.find("--relay-ports LOW-HIGH"), std::string::npos);

    std::vector<std::vector<std::string>> bad = {
        {},
        {"--listen"},
        {"--listen", "bogus"},
        {"--listen", "127.0.0.1,"},
        {"--listen", "127.0.0.1,127.0.0.1"},
        {"--listen", "127.0.0.1", "--port", "0"},
        {"--listen", "127.0.0.1", "--port", "65535"},
        {"--listen", "127.0.0.1", "--port", "88x"},
        {"--listen", "127.0.0.1", "--keepalive-interval", "61"},
        {"--listen", "127.0.0.1", "--max-clients", "0"},
        {"--listen", "127.0.0.1", "--frobnicate"},
        {"127.0.0.1"},
        {"--listen", "127.0.0.1", "--relay-ports", "5-4"},
        {"--listen", "127.0.0.1", "--relay-ports", "0-10"},
        {"--listen", "127.0.0.1", "--relay-ports", "9000"},
        {"--listen", "127.0.0.1", "--relay-ports", "9000-65536"},
        {"--listen", "127.0.0.1", "--relay-ports", "-9000"},
        {"--listen", "127.0.0.1", "--relay-lists", "third"},
        {"--listen", "127.0.0.1", "--relay-address", "127.0.0"},
        {"--listen", "127.0.0.1", "--max-relays", "-1"},
        {"--listen", "127.0.0.1", "--relay-idle", "0"},
        {"--listen", "127.0.0.1", "--relay-lifetime", "0"},
        {"--listen", "127.0.0.1", "--force-relay=1"},
    };
    for (const std::vector<std::string>& args : bad) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        EXPECT_EQ(service_run_once(args, &output), 2) << joined;
        EXPECT_NE(output.find("tessel-rendezvous: "), std::string::npos) << joined;
    }

    // An address this host does not have cannot be bound (nothing is sent).
    EXPECT_EQ(service_run_once({"--listen", "192.0.2.1", "--port", "20001"}, &output), 1);
    EXPECT_NE(output.find("cannot bind UDP 192.0.2.1:20001"), std::string::npos) << output;
    // Nor can a relay address, which is tried first.
    EXPECT_EQ(service_run_once({"--listen", "127.0.0.1", "--port", "20001", "--relay-address", "192.0.2.1"}, &output),
              1);
    EXPECT_NE(output.find("relay address: cannot bind UDP 192.0.2.1"), std::string::npos) << output;

    ServiceProcess service;
    ASSERT_TRUE(service_start(&service, "127.0.0.1", {"--verbose", "--rtt-limit=250"}));
    EXPECT_EQ(service_stop(&service, SIGINT), 0);
}

}  // namespace
