/*
 * Brings up the loopback trio a link test needs and takes it down again. The port picked when the
 * server starts is what the peer and this process's core then dial, so the server has to come
 * first. Each start step blocks until its session is usable, and link states are followed by
 * polling.
 */
#include "tests/links/link_fixture.h"

#include "core/base/net.h"

#include <chrono>
#include <thread>

void LinkFixture::TearDown() {
    p2p_exit();
    if (peer.pid > 0) {
        // A test may have left the peer under SIGSTOP, and a stopped process would never read the
        // "quit" line.
        child_signal(&peer, SIGCONT);
        child_write_line(&peer, "quit");
        child_wait(&peer, 3000);
    }
    if (server.pid > 0) {
        child_signal(&server, SIGCONT);
        child_signal(&server, SIGTERM);
        child_wait(&server, 3000);
    }
}

void LinkFixture::start_server(const std::vector<std::string>& extra) {
    port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv = {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1,127.0.0.2", "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(child_start(&server, argv));
    ASSERT_TRUE(child_wait_for(&server, "listening", nullptr, 5000)) << "the rendezvous service did not start";
}

void LinkFixture::start_peer(const std::string& id, const std::string& locals, const std::string& mode) {
    ASSERT_TRUE(child_start(&peer, {TESSEL_LINK_PEER_BIN, "--server", "127.0.0.1:" + std::to_string(port), "--id",
                                    id, "--local-addresses", locals, "--mode", mode}));
    // The peer prints "ready" only once its server session is alive, so this line stands for the
    // login.
    ASSERT_TRUE(child_wait_for(&peer, "ready", nullptr, 10000)) << "the peer's server session did not come up";
}

void LinkFixture::start_core(const std::string& locals) {
    pin_local_addresses(locals.c_str());
    ASSERT_EQ(p2p_init("127.0.0.1", uint16_t(port), "tester", nullptr), P2P_INIT_OK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p2p_server_state() != SERVER_STATE_ALIVE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads the state again, so running out of the 10 s fails here.
    ASSERT_EQ(p2p_server_state(), SERVER_STATE_ALIVE);
}

int32_t LinkFixture::connected_link() {
    start_server();
    start_peer("gateway-1", "");
    start_core("");
    int32_t link = p2p_connect("gateway-1");
    // A refused connect (0 or less) skips the wait and keeps a state that falls through to the
    // failure below.
    int state = link > 0 ? wait_settled(link, 10000) : LINK_CONNECTING;
    if (state == LINK_CONNECTED) return link;
    ADD_FAILURE() << "the link to gateway-1 did not connect: " << link << ", state " << state;
    return 0;
}

int LinkFixture::wait_left(int32_t link, int from, int timeout_ms, void (*between)()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    LinkInfo info = {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (p2p_get_info(link, &info) != 0) return LINK_ERR_UNKNOWN;
        if (info.state != from) return info.state;
        if (between != nullptr) between();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Getting `from` back means the time ran out; with a timeout of 0 the link is not looked at.
    return from;
}
