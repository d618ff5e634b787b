// What the services tell systemd: the rendezvous service is ready once its
// sockets are bound, the gateway once its rendezvous session is up (not
// before), and both say when they stop. A datagram socket of the test stands
// in for systemd's NOTIFY_SOCKET.
#include "tests/packaging/support.h"
#include "tests/support/child_process.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/notify";
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock_, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof addr.sun_path);
        path_.copy(addr.sun_path, path_.size());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::ofstream(dir_ + "/password") << "notify-secret\n";
    }
    void TearDown() override {
        if (sock_ >= 0) close(sock_);
        remove_tree(dir_);
    }

    // The next notice, or "" when none came in time.
    std::string next_notice(int timeout_ms) {
        pollfd p = {sock_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[4096];
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

    // Starts the program with NOTIFY_SOCKET set to the test's socket.
    bool start(ChildProcess* child, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + path_});
        return child_start(child, argv, true);
    }

    std::vector<std::string> rendezvous_args(int port) {
        return {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1,127.0.0.2", "--port", std::to_string(port)};
    }
    std::vector<std::string> gateway_args(int port) {
        return {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(port), "--serial", "NOTIFY-GW",
                "--password-file", dir_ + "/password", "--allow", "127.0.0.0/8", "--local-addresses", ""};
    }

    std::string dir_;
    std::string path_;
    int sock_ = -1;
};

TEST_F(NotifyTest, RendezvousReadyOnceBoundAndStoppingOnSignal) {
    int port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    ChildProcess rv;
    ASSERT_TRUE(start(&rv, rendezvous_args(port)));
    std::string ready = next_notice(5000);
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
    EXPECT_NE(ready.find("STATUS=listening"), std::string::npos) << ready;
    child_signal(&rv, SIGTERM);
    EXPECT_EQ(next_notice(5000), "STOPPING=1");
    EXPECT_EQ(child_wait(&rv, 5000), 0);
}

// Started while the rendezvous service is down, the gateway must not report
// itself ready; it does once the service comes up and its session with it.
TEST_F(NotifyTest, GatewayReadyOnlyOnceItsSessionIsUp) {
    int port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    ChildProcess gw;
    ASSERT_TRUE(start(&gw, gateway_args(port)));
    EXPECT_EQ(next_notice(2000), "") << "ready without a rendezvous session";

    ChildProcess rv;
    ASSERT_TRUE(child_start(&rv, rendezvous_args(port)));
    ASSERT_TRUE(child_wait_for(&rv, "listening", nullptr, 5000));
    // The gateway tries the servers again every few seconds.
    std::string ready = next_notice(20000);
    EXPECT_EQ(ready, "READY=1\nSTATUS=online NOTIFY-GW");

    child_signal(&gw, SIGTERM);
    EXPECT_EQ(next_notice(5000), "STOPPING=1");
    EXPECT_EQ(child_wait(&gw, 5000), 0);
    child_signal(&rv, SIGTERM);
    child_wait(&rv, 5000);
}

}  // namespace
