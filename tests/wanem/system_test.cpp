// tessel-wanem between two network namespaces made by the test: a UDP
// exchange crosses it, --delay shows in the round trip, --loss 100 lets
// nothing through, unknown destinations are counted, and SIGTERM ends it
// with exit 0 and takes the TUN devices away. Needs root and /dev/net/tun.
#include "lab/wanem/wanem.h"
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* ADDR_A = "198.51.100.2";
constexpr const char* ADDR_B = "203.0.113.1";
constexpr uint16_t ECHO_PORT = 7007;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

class WanemSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        std::string tag = std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        tag = tag.substr(0, 40);
        ns_a_ = "wanem-a-" + tag;
        ns_b_ = "wanem-b-" + tag;
        ASSERT_TRUE(run("ip netns add " + ns_a_));
        made_a_ = true;
        ASSERT_TRUE(run("ip netns add " + ns_b_));
        made_b_ = true;
    }

    void TearDown() override {
        if (wanem_.pid > 0) {
            child_signal(&wanem_, SIGKILL);
            child_wait(&wanem_, 5000);
        }
        if (made_a_) run("ip netns del " + ns_a_);
        if (made_b_) run("ip netns del " + ns_b_);
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
    }

    // Starts the emulator between A and B with the options, sets up both
    // sides once it is ready, and opens the client (in A) and the echo
    // socket (in B).
    // b_suffix goes after B's endpoint ("@delay=50").
    void start(std::vector<std::string> options, const std::string& b_suffix = "") {
        std::vector<std::string> argv = {TESSEL_WANEM_BIN, "--stats"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(ns_a_ + ":wan0:" + ADDR_A);
        argv.push_back(ns_b_ + ":wan0:" + ADDR_B + b_suffix);
        ASSERT_TRUE(child_start(&wanem_, argv, true));
        std::string line;
        ASSERT_TRUE(child_wait_for(&wanem_, "ready", &line, 5000));
        for (const auto& [ns, addr] : {std::pair{ns_a_, ADDR_A}, std::pair{ns_b_, ADDR_B}}) {
            ASSERT_TRUE(run("ip -n " + ns + " addr add " + addr + "/32 dev wan0"));
            ASSERT_TRUE(run("ip -n " + ns + " link set wan0 up"));
            ASSERT_TRUE(run("ip -n " + ns + " route add default dev wan0"));
        }
        std::string error;
        client_ = socket_in_netns(ns_a_, SOCK_DGRAM, &error);
        ASSERT_GE(client_, 0) << error;
        server_ = socket_in_netns(ns_b_, SOCK_DGRAM, &error);
        ASSERT_GE(server_, 0) << error;
        sockaddr_in bind_to = address(ADDR_B, ECHO_PORT);
        ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    }

    // Sends one datagram from A to B:ECHO_PORT and B's echo back; the round
    // trip in milliseconds, or -1 when either way nothing came within
    // timeout_ms.
    double exchange(int timeout_ms) {
        sockaddr_in to = address(ADDR_B, ECHO_PORT);
        auto started = std::chrono::steady_clock::now();
        const char text[] = "across the wan";
        if (sendto(client_, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return -1;
        if (!readable(server_, timeout_ms)) return -1;
        char buffer[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t got = recvfrom(server_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        EXPECT_EQ(got, ssize_t(sizeof text));
        char from_text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
        EXPECT_STREQ(from_text, ADDR_A);
        sendto(server_, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        if (!readable(client_, timeout_ms)) return -1;
        EXPECT_EQ(recv(client_, buffer, sizeof buffer, 0), ssize_t(sizeof text));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }

    // SIGTERM: exit 0, and the counters lines it printed on the way out.
    std::vector<std::string> stop() {
        child_signal(&wanem_, SIGTERM);
        std::vector<std::string> lines;
        std::string line;
        while (child_read_line(&wanem_, &line, 5000)) lines.push_back(line);
        EXPECT_EQ(child_wait(&wanem_, 5000), 0);
        wanem_.pid = -1;
        return lines;
    }

    std::string ns_a_, ns_b_;
    bool made_a_ = false, made_b_ = false;
    ChildProcess wanem_;
    int client_ = -1, server_ = -1;
};

TEST_F(WanemSystemTest, ForwardsCountsAndStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    for (int i = 0; i < 5; ++i) EXPECT_GE(exchange(2000), 0) << "exchange " << i;

    // No endpoint holds 203.0.113.99: dropped, and counted on A's side.
    sockaddr_in nowhere = address("203.0.113.99", ECHO_PORT);
    EXPECT_GT(sendto(client_, "x", 1, 0, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere), 0);
    EXPECT_GE(exchange(2000), 0);   // and after it, the emulator still forwards

    std::vector<std::string> lines = stop();
    std::string stats_a, stats_b;
    for (const std::string& l : lines) {
        if (l.find(ns_a_ + ":wan0 ") != std::string::npos) stats_a = l;
        if (l.find(ns_b_ + ":wan0 ") != std::string::npos) stats_b = l;
    }
    EXPECT_NE(stats_a.find("unroutable=1 "), std::string::npos) << stats_a;
    EXPECT_NE(stats_b.find("out=6 "), std::string::npos) << stats_b;
    EXPECT_NE(stats_b.find("lost=0 "), std::string::npos) << stats_b;

    // The devices went with the program.
    EXPECT_FALSE(run("ip -n " + ns_a_ + " link show wan0"));
    EXPECT_FALSE(run("ip -n " + ns_b_ + " link show wan0"));
}

TEST_F(WanemSystemTest, DelayShowsInTheRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(start({"--delay", "50"}));
    for (int i = 0; i < 3; ++i) {
        double rtt = exchange(3000);
        EXPECT_GE(rtt, 100.0) << "exchange " << i;
    }
    stop();
}

// An endpoint's own impairments replace the global ones on the way to it
// only: full loss towards A leaves B's side open.
TEST_F(WanemSystemTest, EndpointOverridesActOnTheWayToIt) {
    ASSERT_NO_FATAL_FAILURE(start({"--loss", "100"}, "@loss=0,delay=50"));
    sockaddr_in to = address(ADDR_B, ECHO_PORT);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_GT(sendto(client_, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(readable(server_, 3000));
    double one_way_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_GE(one_way_ms, 50.0);
    char byte;
    EXPECT_EQ(recv(server_, &byte, 1, 0), 1);
    EXPECT_EQ(exchange(1000), -1);  // B's answer is lost on the way to A
    stop();
}

TEST_F(WanemSystemTest, FullLossLetsNothingThrough) {
    ASSERT_NO_FATAL_FAILURE(start({"--loss", "100"}));
    sockaddr_in to = address(ADDR_B, ECHO_PORT);
    for (int i = 0; i < 10; ++i) sendto(client_, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_FALSE(readable(server_, 1000));
    std::vector<std::string> lines = stop();
    bool counted = false;
    for (const std::string& l : lines) counted |= l.find(ns_b_ + ":wan0 ") != std::string::npos && l.find("lost=10 ") != std::string::npos;
    EXPECT_TRUE(counted);
}

// A bad endpoint or option is refused before anything is made.
TEST_F(WanemSystemTest, RefusesBadArguments) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {ns_a_ + ":wan0:198.51.100.300"},
             {"--loss", "101", ns_a_ + ":wan0:" + ADDR_A},
             {ns_a_ + ":wan0:" + ADDR_A, ns_b_ + ":wan0:" + ADDR_A},
             {ns_a_ + ":wan0:" + ADDR_A + "@delay=x"},
             {}}) {
        ChildProcess child;
        std::vector<std::string> argv = {TESSEL_WANEM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(child_start(&child, argv, true));
        EXPECT_EQ(child_wait(&child, 5000), 2);
    }
    // A namespace that does not exist: exit 1, nothing left behind.
    ChildProcess child;
    ASSERT_TRUE(child_start(&child, {TESSEL_WANEM_BIN, ns_a_ + ":wan0:" + ADDR_A, ns_a_ + "-gone:wan0:" + ADDR_B}, true));
    EXPECT_EQ(child_wait(&child, 5000), 1);
    EXPECT_FALSE(run("ip -n " + ns_a_ + " link show wan0"));
}

}  // namespace
