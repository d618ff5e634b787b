// Whom the core's server session listens to: server answers count only from
// the servers of its list at their port, and the first list only from the
// configured server. Forged answers come from other sockets on loopback.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/p2p.h"
#include "core/session/session.h"
#include "core/state.h"
#include "core/wire/messages.h"
#include "tests/rendezvous/fake_node.h"

#include <chrono>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const int64_t kRoundUs = int64_t(SESSION_SEND_GAP_S) * 1000000;

bool wait_until(const std::function<bool()>& condition, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool alive() {
    return p2p_server_state() == SERVER_STATE_ALIVE;
}

// What the session knows of its servers, as one text, and what it dropped.
std::string servers_text(uint32_t* dropped = nullptr) {
    SessionFindings f;
    ServerFinding s[8];
    int n = p2p_session_findings(&f, s, 8);
    if (dropped != nullptr) *dropped = f.foreign_dropped;
    std::string text = "nat " + std::to_string(f.nat_type);
    for (int i = 0; i < n; ++i) {
        text += std::string(" | ") + s[i].address + " saw " + s[i].public_text + ":" +
                std::to_string(s[i].public_port) + (s[i].primary ? " primary" : "");
    }
    return text;
}

uint32_t dropped() {
    uint32_t n = 0;
    servers_text(&n);
    return n;
}

class SessionSources : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_addresses("");
        // The send rhythm outlives p2p_exit; start each test past it.
        clock_advance_us(kRoundUs);
    }
    void TearDown() override { p2p_exit(); }
};

// A logged-in session (as a gateway keeps) hears forged refusals, lists and
// probe answers from a port of its own host, from a listed server's address
// at another port and from another address at the server port: the session
// stays up, learns nothing, and the next keep-alive goes out without the
// pause a refusal brings.
TEST_F(SessionSources, ForgedServerAnswersChangeNothing) {
    ServiceProcess service;
    ASSERT_TRUE(service_start(&service, "127.0.0.1,127.0.0.2"));
    ASSERT_EQ(p2p_init("127.0.0.1", service.port, "gw-serial-0001", nullptr), P2P_INIT_OK);
    ASSERT_TRUE(wait_until(alive, 5000));
    ASSERT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_ACCEPTED);
    const std::string before = servers_text();
    const int32_t interval = atomic_get(&g_core.keepalive_interval);
    const uint16_t main_port = atomic_get(&g_core.main_port);
    const uint32_t dropped_before = dropped();

    struct Forged {
        uint16_t type;
        const char* payload;
    } forged[] = {
        {MSG_LOGIN_ANSWER, "0|0|0|0|0|0|0"},
        {MSG_KEEPALIVE_ANSWER, "0|30|0"},
        {MSG_SERVER_LIST, "127.0.0.9"},
        {MSG_SERVER_PROBE_ANSWER, "127.0.0.9:1"},
    };
    struct Source {
        const char* address;
        uint16_t port;              // 0: any free port
    } sources[] = {{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.3", service.port}};
    sockaddr_in session = test_addr("127.0.0.1", main_port);
    for (const Source& s : sources) {
        TestSocket sock;
        ASSERT_TRUE(test_socket_open(&sock, s.address, s.port)) << s.address;
        for (const Forged& f : forged) test_send(sock, session, f.type, f.payload);
    }
    // Counted as they are dropped; were they taken instead, the checks below
    // see what they did.
    const uint32_t sent = uint32_t(std::size(sources) * std::size(forged));
    wait_until([&] { return dropped() >= dropped_before + sent; }, 3000);
    EXPECT_EQ(dropped(), dropped_before + sent);
    EXPECT_TRUE(alive());
    EXPECT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_ACCEPTED);
    EXPECT_EQ(atomic_get(&g_core.keepalive_interval), interval);
    EXPECT_EQ(servers_text(), before);
    // The next keep-alive falls due, goes out at once and is answered.
    int32_t answered = atomic_get(&g_core.keepalive_answer_time.sec);
    clock_advance_us(int64_t(interval + 1) * 1000000);
    EXPECT_TRUE(wait_until([&] { return atomic_get(&g_core.keepalive_answer_time.sec) != answered; }, 3000));
    EXPECT_EQ(atomic_get(&g_core.main_port), main_port) << "the session was reset";
    EXPECT_TRUE(alive());
}

// Until it has a list, the session takes one only from the configured
// server: not from another address at its port, nor from another port of
// its address. Once listed, the other server's lists count too.
TEST_F(SessionSources, FirstListOnlyFromTheConfiguredServer) {
    TestSocket server;
    ASSERT_TRUE(test_socket_open(&server, "127.0.0.1"));
    TestSocket other_address, other_port;
    ASSERT_TRUE(test_socket_open(&other_address, "127.0.0.2", server.port));
    ASSERT_TRUE(test_socket_open(&other_port, "127.0.0.1"));
    ASSERT_EQ(p2p_init("127.0.0.1", server.port, nullptr, nullptr), P2P_INIT_OK);
    TestDgram request;
    ASSERT_TRUE(recv_type(server, MSG_SERVER_LIST_REQUEST, 3000, &request));

    test_send(other_address, request.from, MSG_SERVER_LIST, "127.0.0.2");
    test_send(other_port, request.from, MSG_SERVER_LIST, "127.0.0.3");
    wait_until([] { return dropped() >= 2; }, 3000);
    EXPECT_EQ(server_count(), 0);

    test_send(server, request.from, MSG_SERVER_LIST, "127.0.0.1|127.0.0.2");
    ASSERT_TRUE(wait_until([] { return server_count() == 2; }, 3000));
    test_send(other_address, request.from, MSG_SERVER_LIST, "127.0.0.4");
    EXPECT_TRUE(wait_until([] { return server_count() == 3; }, 3000));
    EXPECT_EQ(dropped(), 2u);
}

}  // namespace
