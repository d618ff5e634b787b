// How tessel-rendezvous keeps clients reachable when time works against
// them: a router that gives a client's session a new port, the same id
// online from two places, and a restart of the service itself.
#include "core/wire/messages.h"
#include "tests/rendezvous/fake_node.h"
#include "tests/rendezvous/service_process.h"
#include "tests/rendezvous/test_udp.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const int kAnswerMs = 2000;
const char* kGateway = "gw-0001";
const char* kTool = "0123456789abcdef0123456789abcdef";

std::string keepalive_of(const FakeNode& node, bool anonymous = false) {
    return node.id + "|22|2|2|0|" + (anonymous ? "1" : "0");
}

std::string ask_keepalive(const FakeNode& node, bool anonymous = false) {
    test_send(node.session, node.server, MSG_KEEPALIVE, keepalive_of(node, anonymous).c_str());
    TestDgram d;
    return recv_type(node.session, MSG_KEEPALIVE_ANSWER, kAnswerMs, &d) ? d.text : "(no answer)";
}

// The tool's link asks for the gateway: the link answer's result, and
// whether the forward reached the gateway's session socket.
int ask_for(const FakeNode& tool, const TestSocket& link, int link_id, const FakeNode& gw, bool* forwarded) {
    std::string request = link_request(gw.id, 0, tool.id, link_id, link.port);
    test_send(link, tool.server, MSG_LINK_REQUEST, request.c_str());
    TestDgram d;
    int result = -100;
    if (recv_type(link, MSG_LINK_ANSWER, kAnswerMs, &d)) result = std::atoi(d.text.c_str());
    *forwarded = recv_type(gw.session, MSG_LINK_REQUEST, result == 1 ? kAnswerMs : 300, &d);
    return result;
}

// Another socket of the same node, as a router that forgot the mapping
// makes it look to the service.
void new_port(const FakeNode& node, FakeNode* moved) {
    moved->id = node.id;
    moved->server = node.server;
    ASSERT_TRUE(test_socket_open(&moved->session));
}

// A keep-alive from a new port is refused while the bound address still
// keeps its session (and the service says the serial is online twice), and
// taken once the bound address has been quiet for half the keep-alive
// interval: the router moved the mapping, and the gateway stays reachable
// at its new port without logging in again.
TEST(SessionKeeping, KeepAliveFromANewPortMovesTheIdOnceTheOldPortWentQuiet) {
    ServiceProcess service;
    service.with_log = true;
    ASSERT_TRUE(service_start(&service, "127.0.0.1,127.0.0.2", {"--keepalive-interval", "6", "--verbose"}));
    FakeNode gw, tool, moved;
    ASSERT_TRUE(node_online(&gw, kGateway, test_addr("127.0.0.2", service.port)));
    ASSERT_TRUE(node_online(&tool, kTool, test_addr("127.0.0.1", service.port), true));
    new_port(gw, &moved);
    TestSocket link;
    ASSERT_TRUE(test_socket_open(&link));

    EXPECT_EQ(ask_keepalive(moved), "0|6|0") << "the bound port refreshed just now";
    EXPECT_TRUE(service_wait_log(&service, "gw-0001 is online from two places", 2000));
    EXPECT_EQ(ask_keepalive(gw), "1|6|0");

    // Quiet for 3 s (6 / 2): the next keep-alive from the new port takes over.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(ask_keepalive(moved), "1|6|0");
    EXPECT_TRUE(service_wait_log(&service, "moved from", 2000));
    bool forwarded = false;
    EXPECT_EQ(ask_for(tool, link, 7, moved, &forwarded), 1);
    EXPECT_TRUE(forwarded) << "the forward goes to the new port";
    EXPECT_EQ(ask_keepalive(gw), "0|6|0") << "now the old port is the newcomer";
    EXPECT_EQ(service_stop(&service), 0);
}

// With --state-dir the registry outlives a restart: the gateway is
// reachable at once and its keep-alive is taken without a new login. A
// damaged file is ignored (and the service runs on), as is no file at all.
TEST(SessionKeeping, RegistryOutlivesARestartOfTheService) {
    char dir_template[] = "/tmp/tessel-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    struct Case {
        const char* name;
        bool keep_dir;                  // the second start gets --state-dir too
        const char* damage;             // written over the file between the runs; null: left alone
        bool reachable;
    } cases[] = {
        {"kept", true, nullptr, true},
        {"damaged", true, "tessel-rendezvous registry 1\ngw-0001 127.0.0.1:notaport 1 1 22 2 0\n", false},
        {"other version", true, "something else\n", false},
        {"not kept", false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/registry").c_str());
        ServiceProcess first;
        ASSERT_TRUE(service_start(&first, "127.0.0.1,127.0.0.2", {"--state-dir", dir}));
        uint16_t port = first.port;
        FakeNode gw, tool;
        ASSERT_TRUE(node_online(&gw, kGateway, test_addr("127.0.0.2", port)));
        ASSERT_TRUE(node_online(&tool, kTool, test_addr("127.0.0.1", port), true));
        EXPECT_EQ(service_stop(&first), 0);
        if (c.damage != nullptr) std::ofstream(dir + "/registry") << c.damage;

        ServiceProcess second;
        second.with_log = true;
        std::vector<std::string> extra;
        if (c.keep_dir) extra = {"--state-dir", dir};
        ASSERT_TRUE(service_start(&second, "127.0.0.1,127.0.0.2", extra, port));
        if (c.damage != nullptr) {
            EXPECT_TRUE(service_wait_log(&second, "registry not restored", 2000));
            EXPECT_TRUE(service_wait_log(&second, "kept as " + dir + "/registry.damaged", 2000));
            EXPECT_EQ(access((dir + "/registry.damaged").c_str(), F_OK), 0) << "kept for the operator";
        }
        if (c.reachable) {
            TestSocket link;
            ASSERT_TRUE(test_socket_open(&link));
            bool forwarded = false;
            EXPECT_EQ(ask_for(tool, link, 3, gw, &forwarded), 1);
            EXPECT_TRUE(forwarded);
            EXPECT_EQ(ask_keepalive(gw), "1|20|0") << "no new login needed";
        } else {
            EXPECT_EQ(ask_keepalive(gw), "0|20|0") << "unknown until it logs in again";
        }
        EXPECT_EQ(service_stop(&second), 0);
    }
    // A damaged file was moved aside (it may hold key bindings); the
    // service holds its lock file while it runs.
    for (const char* name : {"/registry", "/registry.damaged", "/registry.lock"}) std::remove((dir + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace
