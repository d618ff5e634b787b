// Starting and stopping the core.
#include "core/base/net.h"
#include "core/p2p.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {
int thread_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

// The thread count once it has settled. A joined thread has ended, but the
// kernel may list it under /proc a moment longer; a thread left behind stays.
int thread_count_settled(int expected) {
    for (int i = 0; i < 200 && thread_count() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return thread_count();
}

class CoreStart : public ::testing::Test {
protected:
    void SetUp() override { pin_local_addresses(""); }
};
}  // namespace

TEST_F(CoreStart, RefusesMissingHostOrPortAndStartsNothing) {
    int threads = thread_count();
    EXPECT_EQ(p2p_init(nullptr, 8888, nullptr, nullptr), P2P_INIT_BAD_ARGS);
    EXPECT_EQ(p2p_init("127.0.0.1", 0, nullptr, nullptr), P2P_INIT_BAD_ARGS);
    EXPECT_EQ(thread_count(), threads);
    p2p_exit();  // harmless when nothing runs
}

TEST_F(CoreStart, CutsLongTextsAndTreatsEmptyIdAsAnonymous) {
    std::string id(150, 'i'), host(120, 'h');
    ASSERT_EQ(p2p_init(host.c_str(), 8888, id.c_str(), nullptr), P2P_INIT_OK);
    EXPECT_EQ(std::string(g_core.own_id), id.substr(0, 99));
    EXPECT_EQ(std::string(g_core.server_host), host.substr(0, 101));
    EXPECT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_NONE);
    EXPECT_GE(g_core.main_port, 2000);
    EXPECT_LT(g_core.main_port, 65000);
    p2p_exit();

    ASSERT_EQ(p2p_init("127.0.0.1", 8888, "", nullptr), P2P_INIT_OK);
    EXPECT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_ANONYMOUS);
    // No keep-alive answer yet: the session is not alive.
    EXPECT_EQ(p2p_server_state(), SERVER_STATE_DOWN);
    p2p_exit();
    EXPECT_EQ(p2p_server_state(), SERVER_STATE_NO_SOCKET);
}

TEST_F(CoreStart, StartsAndStopsPromptlyAndRepeatedly) {
    // A sanitizer may start a helper thread of its own with the first thread;
    // let that happen before counting.
    std::thread([] {}).join();
    int threads = thread_count();
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(p2p_init("127.0.0.1", 8888, nullptr, nullptr), P2P_INIT_OK);
        EXPECT_EQ(thread_count(), threads + CORE_THREAD_COUNT);
        timed_wait_us(2000);
        p2p_exit();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(thread_count_settled(threads), threads);
    }
}

TEST_F(CoreStart, FirstDatagramCarriesSequenceOne) {
    // A socket of ours stands in for the rendezvous server: the first thing
    // the core sends it is the server list request.
    int server = open_udp_socket(0, "127.0.0.1");
    ASSERT_GT(server, 0);
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        ASSERT_EQ(p2p_init("127.0.0.1", ntohs(addr.sin_port), nullptr, nullptr), P2P_INIT_OK);
        uint8_t ready = 0;
        ASSERT_EQ(wait_readable(&server, 1, 2000, &ready), 1);
        uint8_t buf[DGRAM_MAX_SIZE];
        ssize_t n = recv(server, buf, sizeof buf, 0);
        p2p_exit();
        DgramHeader h;
        ASSERT_EQ(dgram_open(buf, int(n), &h), 1);
        EXPECT_EQ(h.type, MSG_SERVER_LIST_REQUEST);
        EXPECT_EQ(h.seq, 1u);
        char text[16];
        dgram_payload_text(buf, int(n), text, sizeof text);
        EXPECT_STREQ(text, "1");
    }
    close_socket(&server);
}
