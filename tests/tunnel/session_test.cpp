// Sessions without a gateway: tunnel_init, tunnel_open, tunnel_status and
// tunnel_close against a rendezvous address where nobody answers.
#include "core/base/net.h"
#include "core/base/threads.h"
#include "tests/support/child_process.h"
#include "tests/tunnel/support.h"
#include "tunnel/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_addresses("");
        ASSERT_EQ(tunnel_init("127.0.0.1", uint16_t(free_udp_port_pair())), TUNNEL_INIT_OK);
    }
    void TearDown() override { tunnel_exit(); }

    static int connect_to(int port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        close(s);
        return r;
    }
};

TEST_F(Sessions, SecondInitIsRefused) {
    EXPECT_EQ(tunnel_init("127.0.0.1", 9), TUNNEL_INIT_RUNNING);
}

TEST_F(Sessions, RandomPortListensOnLoopbackWithASmallReceiveBuffer) {
    int port = tunnel_open("SERIAL", "pw", 1, "10.0.0.1", 80, 0);
    ASSERT_GE(port, 2000);
    ASSERT_LE(port, 65534);
    EXPECT_EQ(connect_to(port), 0) << "browsers wait in the backlog until the link is up";
    EXPECT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_CONNECTING);
    lock_enter(&g_tunnel.session_lock);
    TunnelSession* s = session_find(uint16_t(port));
    ASSERT_NE(s, nullptr);
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(s->listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    lock_leave(&g_tunnel.session_lock);
    // Set before listen(), so accepted sockets inherit it (the kernel doubles it).
    EXPECT_LE(rcvbuf, 2 * LISTENER_RCVBUF);
}

TEST_F(Sessions, FixedPortsAreUniqueAndMustBeFree) {
    int port = free_tcp_port();
    EXPECT_EQ(tunnel_open("S", "pw", 1, "10.0.0.1", 80, uint16_t(port)), port);
    EXPECT_EQ(tunnel_open("S", "pw", 1, "10.0.0.1", 80, uint16_t(port)), TUNNEL_OPEN_PORT_TAKEN);

    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(other, 1), 0);
    getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(tunnel_open("S", "pw", 1, "10.0.0.1", 80, ntohs(sa.sin_port)), TUNNEL_OPEN_NO_LISTENER);
    close(other);
}

TEST_F(Sessions, LongTextsAreCut) {
    std::string forty(40, 'x');
    int port = tunnel_open(forty.c_str(), forty.c_str(), 7, std::string(25, '1').c_str(), 80, 0);
    ASSERT_GT(port, 0);
    lock_enter(&g_tunnel.session_lock);
    TunnelSession* s = session_find(uint16_t(port));
    EXPECT_EQ(std::string(s->serial), std::string(35, 'x'));
    EXPECT_EQ(std::string(s->password), std::string(31, 'x'));
    EXPECT_EQ(std::string(s->target_host), std::string(19, '1'));
    EXPECT_EQ(s->scramble_data, 7u);
    lock_leave(&g_tunnel.session_lock);
}

TEST_F(Sessions, UnknownPortsAndCloseWithoutAServer) {
    EXPECT_EQ(tunnel_status(1, nullptr), TUNNEL_STATUS_NO_SESSION);
    tunnel_close(1);    // nothing happens
    int port = tunnel_open("S", "pw", 1, "10.0.0.1", 80, 0);
    // No live server session: no link is asked for, and the status stays 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock_enter(&g_tunnel.session_lock);
    EXPECT_EQ(session_find(uint16_t(port))->link, 0);
    lock_leave(&g_tunnel.session_lock);
    EXPECT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_CONNECTING);
    tunnel_close(uint16_t(port));
    EXPECT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_NO_SESSION);
    EXPECT_NE(connect_to(port), 0) << "the listener is closed";
}

TEST_F(Sessions, RetryInCountsDownTheRetryDelayAndTheRefusalHold) {
    EXPECT_EQ(tunnel_retry_in(1), TUNNEL_STATUS_NO_SESSION);
    int port = tunnel_open("S", "pw", 1, "10.0.0.1", 80, 0);
    EXPECT_EQ(tunnel_retry_in(uint16_t(port)), 0) << "a new session tries at once";
    // As a failed link leaves it (no server session here, so the supervisor
    // leaves the session alone). Every wait draws its delay anew from 30 to
    // 40 s, so that retries drift against the gateway's keep-alives; over
    // many draws both ends of the range come up.
    int lowest = 1000, highest = 0, delay = 0;
    for (int i = 0; i < 200; ++i) {
        lock_enter(&g_tunnel.session_lock);
        session_retry_from(session_find(uint16_t(port)), now_seconds());
        delay = session_find(uint16_t(port))->retry_delay_s;
        lock_leave(&g_tunnel.session_lock);
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
    }
    EXPECT_EQ(lowest, int(RETRY_DELAY_S));
    EXPECT_EQ(highest, int(RETRY_DELAY_S + RETRY_JITTER_S));
    // Whole seconds: a second may turn between the two reads.
    auto near = [](int got, int want) { return got == want || got == want - 1; };
    EXPECT_PRED2(near, tunnel_retry_in(uint16_t(port)), delay);
    clock_advance_us(int64_t(delay - 10) * 1000000);
    EXPECT_PRED2(near, tunnel_retry_in(uint16_t(port)), 10);
    clock_advance_us(int64_t(11) * 1000000);
    EXPECT_EQ(tunnel_retry_in(uint16_t(port)), 0);
    // As a refused password leaves it: a day and the retry delay.
    lock_enter(&g_tunnel.session_lock);
    session_retry_from(session_find(uint16_t(port)), now_seconds() + REFUSAL_HOLD_S);
    delay = session_find(uint16_t(port))->retry_delay_s;
    lock_leave(&g_tunnel.session_lock);
    EXPECT_PRED2(near, tunnel_retry_in(uint16_t(port)), int(REFUSAL_HOLD_S) + delay);
    tunnel_close(uint16_t(port));
    EXPECT_EQ(tunnel_retry_in(uint16_t(port)), TUNNEL_STATUS_NO_SESSION);
}
