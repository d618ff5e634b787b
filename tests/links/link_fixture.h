// A rendezvous service and a peer node in child processes, and this test
// process as the other node, all on loopback.
#pragma once

#include "core/p2p.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class LinkFixture : public ::testing::Test {
protected:
    ChildProcess server;
    ChildProcess peer;
    int port = 0;

    void TearDown() override;

    // tessel-rendezvous on 127.0.0.1 and 127.0.0.2 with extra options.
    void start_server(const std::vector<std::string>& extra = {});

    // The peer node, with its own id and pinned local addresses; waits until
    // its server session is alive.
    void start_peer(const std::string& id, const std::string& locals, const std::string& mode = "echo");

    // This process's core, logged in as "tester"; waits for a live session.
    void start_core(const std::string& locals);

    // Waits until the link's state is not `from` (or the time is up) and
    // returns the state; between looks it runs `between`, when given.
    int wait_left(int32_t link, int from, int timeout_ms, void (*between)() = nullptr);

    // Waits until the link is no longer connecting.
    int wait_settled(int32_t link, int timeout_ms) { return wait_left(link, LINK_CONNECTING, timeout_ms); }

    // The server, an echoing peer "gateway-1", this core and a link to the
    // peer: the link's id once connected, 0 (and a failure) otherwise.
    int32_t connected_link();
};
