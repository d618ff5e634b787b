// The core's rendezvous-server session over real UDP on loopback: against
// tessel-rendezvous serving 127.0.0.1 and 127.0.0.2, and against a scripted
// server that refuses keep-alives.
#include "core/base/net.h"
#include "core/p2p.h"
#include "core/session/session.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "tests/rendezvous/service_process.h"
#include "tests/rendezvous/test_udp.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const int64_t kRoundUs = int64_t(SESSION_SEND_GAP_S) * 1000000;

// Threads of this process. The first thread start may bring a sanitizer's
// helper thread along, so one is started first.
int thread_count() {
    static bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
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

// Polls the condition for up to ms of real time. With advance_us, the core's
// clock moves on by that much between polls, so rounds 5 s apart come fast.
bool wait_until(const std::function<bool()>& condition, int ms, int64_t advance_us = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (advance_us != 0) clock_advance_us(advance_us);
        std::this_thread::sleep_for(std::chrono::milliseconds(advance_us != 0 ? 100 : 20));
    }
    return true;
}

bool alive() {
    return p2p_server_state() == SERVER_STATE_ALIVE;
}

struct ServerView {
    std::string ipv4_text;
    uint32_t probe_rtt_us;
    std::string public_text;
    uint16_t public_port;
};

std::vector<ServerView> servers() {
    std::vector<ServerView> view;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        view.push_back({e->ipv4_text, e->probe_rtt_us, e->public_text, e->public_port});
    }
    lock_leave(&g_core.server_list_lock);
    return view;
}

std::string own_id() {
    char id[ID_SIZE];
    session_own_id(id);
    return id;
}

class SessionAgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_addresses("");
        // The send rhythm outlives p2p_exit; start each test past it.
        clock_advance_us(kRoundUs);
    }
    void TearDown() override {
        p2p_exit();
        if (service.pid > 0) {
            EXPECT_EQ(service_stop(&service), 0);
        }
    }
    void start_service(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(service_start(&service, "127.0.0.1,127.0.0.2", extra));
    }

    ServiceProcess service;
};

TEST_F(SessionAgainstService, AnonymousNodeLearnsServersAndNatTypeAndComesAlive) {
    start_service();
    ASSERT_EQ(p2p_init("127.0.0.1", service.port, nullptr, nullptr), P2P_INIT_OK);
    ASSERT_TRUE(wait_until(alive, 5000));

    std::vector<ServerView> list = servers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ipv4_text, "127.0.0.2");  // newest first
    EXPECT_EQ(list[1].ipv4_text, "127.0.0.1");
    uint16_t main_port = atomic_get(&g_core.main_port);
    for (const ServerView& s : list) {
        EXPECT_GT(s.probe_rtt_us, 0u) << s.ipv4_text;
        EXPECT_LT(s.probe_rtt_us, 5000000u) << s.ipv4_text;
        EXPECT_EQ(s.public_text, "127.0.0.1") << s.ipv4_text;
        EXPECT_EQ(s.public_port, main_port) << s.ipv4_text;
    }
    EXPECT_EQ(atomic_get(&g_core.answered_count), 2);

    // The primary is whichever server answered first, at the server port.
    sockaddr_storage primary;
    ASSERT_EQ(core_get_primary(&primary), socklen_t(sizeof(sockaddr_in)));
    char text[IPV4_TEXT_SIZE] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<sockaddr*>(&primary), text, sizeof text, &port);
    EXPECT_TRUE(std::string(text) == "127.0.0.1" || std::string(text) == "127.0.0.2") << text;
    EXPECT_EQ(port, service.port);

    // On loopback both servers see one mapping and every test socket gets
    // the second server's reply: full cone.
    EXPECT_EQ(atomic_get(&g_core.nat_type), NAT_FULL_CONE);
    std::string id = own_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_ANONYMOUS);
    EXPECT_EQ(atomic_get(&g_core.keepalive_interval), 20) << "the service's interval";
}

TEST_F(SessionAgainstService, NodeWithOwnIdLogsInAndTakesTheServersValues) {
    start_service({"--relogin-interval", "120", "--link-allowance", "7", "--keepalive-interval", "45",
                   "--rtt-limit", "250"});
    ASSERT_EQ(p2p_init("127.0.0.1", service.port, "gw-serial-0001", nullptr), P2P_INIT_OK);
    ASSERT_TRUE(wait_until(alive, 5000));
    EXPECT_EQ(atomic_get(&g_core.login_state), SERVER_LOGIN_ACCEPTED);
    EXPECT_EQ(atomic_get(&g_core.relogin_interval), 120);
    EXPECT_EQ(atomic_get(&g_core.link_allowance_a), 7);
    EXPECT_EQ(atomic_get(&g_core.keepalive_interval), 45);
    EXPECT_EQ(atomic_get(&g_core.path_rtt_limit_ms), 250);
    EXPECT_EQ(own_id(), "gw-serial-0001");
    p2p_exit();

    // An id the service cannot register is refused, and the state says so.
    ASSERT_EQ(p2p_init("127.0.0.1", service.port, "gw serial", nullptr), P2P_INIT_OK);
    EXPECT_TRUE(wait_until([] { return p2p_server_state() == SERVER_STATE_REFUSED; }, 10000, kRoundUs));
}

TEST_F(SessionAgainstService, ResetsAfterTenUnansweredRoundsAndRecovers) {
    start_service();
    uint16_t service_port = service.port;
    ASSERT_EQ(p2p_init("127.0.0.1", service_port, nullptr, nullptr), P2P_INIT_OK);
    ASSERT_TRUE(wait_until(alive, 5000));
    std::string id = own_id();
    uint16_t first_port = atomic_get(&g_core.main_port);
    int first_socket = atomic_get(&g_core.main_socket);

    ASSERT_EQ(service_stop(&service), 0);
    // Every 5 s of the clock lets one more keep-alive round go unanswered.
    ASSERT_TRUE(wait_until([&] { return atomic_get(&g_core.main_port) != first_port; }, 15000, kRoundUs));
    EXPECT_EQ(atomic_get(&g_core.main_socket), first_socket) << "the descriptor number stays";
    EXPECT_FALSE(alive());

    ASSERT_TRUE(service_start(&service, "127.0.0.1,127.0.0.2", {}, service_port));
    ASSERT_TRUE(wait_until(alive, 15000, kRoundUs));
    EXPECT_EQ(own_id(), id);
    EXPECT_EQ(servers().size(), 2u);
    for (const ServerView& s : servers()) EXPECT_EQ(s.public_port, atomic_get(&g_core.main_port));
}

ServerReach reach_now() {
    ServerReach r;
    p2p_server_reach(&r);
    return r;
}

TEST_F(SessionAgainstService, TellsWhenTheServerStopsAnsweringAndWhenItAnswersAgain) {
    start_service();
    ASSERT_EQ(p2p_init("127.0.0.1", service.port, nullptr, nullptr), P2P_INIT_OK);
    ASSERT_TRUE(wait_until(alive, 5000));
    EXPECT_EQ(reach_now().state, SERVER_REACH_ANSWERS);
    EXPECT_STREQ(reach_now().cause, "");

    // A service that hears nothing: the next keep-alive (due 30 s of the
    // clock after the last answer) goes unanswered.
    ASSERT_EQ(kill(service.pid, SIGSTOP), 0);
    clock_advance_us(int64_t(KEEPALIVE_DEFAULT_S + 1) * 1000000);
    ASSERT_TRUE(wait_until([] { return reach_now().silent_s > 0 || atomic_get(&g_core.retry_count) > 0; }, 3000));
    // A session that has answered before is not given up after one lost round ...
    clock_advance_us(int64_t(SERVER_SILENT_FIRST_S + 1) * 1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reach_now().state, SERVER_REACH_ANSWERS) << reach_now().cause;
    // ... but after two.
    ASSERT_TRUE(wait_until([] { return reach_now().state == SERVER_REACH_SILENT; }, 5000, 1000000));
    EXPECT_EQ(std::string(reach_now().cause).rfind("no answer for ", 0), 0u) << reach_now().cause;
    EXPECT_GE(reach_now().silent_s, int(SERVER_SILENT_AGAIN_S));

    ASSERT_EQ(kill(service.pid, SIGCONT), 0);
    ASSERT_TRUE(wait_until([] { return reach_now().state == SERVER_REACH_ANSWERS; }, 10000, kRoundUs));
    EXPECT_EQ(reach_now().silent_s, 0);

    // Gone: the next round comes back at once as ICMP port unreachable.
    ASSERT_EQ(service_stop(&service), 0);
    ASSERT_TRUE(wait_until([] { return reach_now().state == SERVER_REACH_REFUSED; }, 10000, kRoundUs));
    EXPECT_STREQ(reach_now().cause, "Connection refused (ICMP port unreachable)");
    char text[SERVER_CAUSE_SIZE + 200];
    ServerReach r = reach_now();
    p2p_server_reach_text(&r, text, sizeof text);
    EXPECT_EQ(std::string(text), "rendezvous server 127.0.0.1:" + std::to_string(g_core.server_port) +
                                     " does not answer: Connection refused (ICMP port unreachable)");
}

TEST_F(SessionAgainstService, StopsPromptlyInEveryPhaseWithNoThreadLeft) {
    start_service();
    int threads = thread_count();
    std::function<bool()> phases[] = {
        [] { return true; },
        [] { return server_count() > 0; },
        [] { return atomic_get(&g_core.answered_count) > 0; },
        [] { return atomic_get(&g_core.nat_type) != NAT_UNKNOWN; },
        alive,
    };
    for (int round = 0; round < 2; ++round) {
        for (const std::function<bool()>& reached : phases) {
            ASSERT_EQ(p2p_init("127.0.0.1", service.port, nullptr, nullptr), P2P_INIT_OK);
            EXPECT_EQ(thread_count(), threads + CORE_THREAD_COUNT);
            EXPECT_TRUE(wait_until(reached, 10000, kRoundUs));
            auto t0 = std::chrono::steady_clock::now();
            p2p_exit();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
            EXPECT_EQ(thread_count_settled(threads), threads);
            EXPECT_EQ(p2p_server_state(), SERVER_STATE_NO_SOCKET);
        }
    }
}

// A server that gives a one-entry list, answers probes and refuses every
// keep-alive.
class RefusingServer {
public:
    bool start() {
        if (!test_socket_open(&sock_)) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~RefusingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return sock_.port; }
    int refusals() const { return refusals_; }

private:
    void serve() {
        while (!stop_) {
            TestDgram d;
            if (!test_recv(sock_, 50, &d)) continue;
            if (d.header.type == MSG_SERVER_LIST_REQUEST) {
                test_send(sock_, d.from, MSG_SERVER_LIST, "127.0.0.1");
            } else if (d.header.type == MSG_SERVER_PROBE) {
                std::string seen = "127.0.0.1:" + std::to_string(ntohs(d.from.sin_port));
                test_send(sock_, d.from, MSG_SERVER_PROBE_ANSWER, seen.c_str());
            } else if (d.header.type == MSG_KEEPALIVE) {
                test_send(sock_, d.from, MSG_KEEPALIVE_ANSWER, "0|30|0");
                ++refusals_;
            }
        }
    }

    TestSocket sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refusals_{0};
};

// What the scripted servers let through: the NAT they play (the first test
// whose reply gets in: 1 full cone, 2 restricted, 3 port-restricted) and how
// many datagrams of a kind they lose before they take one.
struct ServerScript {
    int first_passing_test = 3;
    int lost_probes_to_second = 0;  // probes to 127.0.0.2, which then cannot be the primary
    int lost_asks[NAT_TESTS] = {};  // requests of test 1..3 (or their replies: the node cannot tell)
};

// Two servers on 127.0.0.1 and 127.0.0.2 (one port) that play a NAT in
// front of the node and a lossy path to it, as the script says.
class ScriptedServers {
public:
    explicit ScriptedServers(const ServerScript& script = {}) : script_(script) {}
    bool start() {
        for (int i = 0; i < 20 && !b_; ++i) {
            auto a = std::make_unique<TestSocket>();
            auto b = std::make_unique<TestSocket>();
            if (!test_socket_open(a.get(), "127.0.0.1")) return false;
            if (!test_socket_open(b.get(), "127.0.0.2", a->port)) continue;
            a_ = std::move(a);
            b_ = std::move(b);
        }
        if (!b_) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~ScriptedServers() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return a_->port; }

private:
    // Whether to lose this one of a kind, counting it.
    static bool lose(int* lost_so_far, int to_lose) {
        return (*lost_so_far)++ < to_lose;
    }

    void serve() {
        int probes_to_second = 0;
        int asks[NAT_TESTS] = {};
        while (!stop_) {
            for (const TestSocket* s : {a_.get(), b_.get()}) {
                TestDgram d;
                if (!test_recv(*s, 10, &d)) continue;
                const TestSocket* other = s == a_.get() ? b_.get() : a_.get();
                std::string seen = "127.0.0.1:" + std::to_string(ntohs(d.from.sin_port));
                int test = d.text.empty() ? 0 : d.text.back() - '0';
                if (d.header.type == MSG_SERVER_LIST_REQUEST) {
                    test_send(*s, d.from, MSG_SERVER_LIST, "127.0.0.1|127.0.0.2");
                } else if (d.header.type == MSG_SERVER_PROBE) {
                    if (s == b_.get() && lose(&probes_to_second, script_.lost_probes_to_second)) continue;
                    // The answer carries the probe's own time.
                    std::vector<uint8_t> bytes(DGRAM_MAX_SIZE);
                    bytes.resize(size_t(dgram_build_at(bytes.data(), MSG_SERVER_PROBE_ANSWER, seen.c_str(), 1,
                                                       d.header.time_sec, d.header.time_usec)));
                    test_send_raw(*s, d.from, bytes);
                } else if (d.header.type == MSG_NAT_TEST_REQUEST && test >= 1 && test <= NAT_TESTS) {
                    if (lose(&asks[test - 1], script_.lost_asks[test - 1])) continue;
                    if (test >= script_.first_passing_test) {
                        test_send(*other, d.from, MSG_NAT_TEST_REPLY, std::to_string(test).c_str());
                    }
                } else if (d.header.type == MSG_KEEPALIVE) {
                    test_send(*s, d.from, MSG_KEEPALIVE_ANSWER, "1|20|0");
                }
            }
        }
    }

    ServerScript script_;
    std::unique_ptr<TestSocket> a_, b_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Behind a port-restricted NAT only the third test socket hears the reply;
// the test does not wait out its ten rounds after that (the session is
// ready well within the second they would take).
TEST(SessionNatTest, EndsSoonAfterTheFirstReply) {
    pin_local_addresses("");
    clock_advance_us(kRoundUs);
    ScriptedServers servers;
    ASSERT_TRUE(servers.start());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(p2p_init("127.0.0.1", servers.port(), nullptr, nullptr), P2P_INIT_OK);
    // The first reply shows at once; the keep-alive goes out when the test
    // has ended.
    ASSERT_TRUE(wait_until(alive, 5000));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(atomic_get(&g_core.nat_type), NAT_PORT_RESTRICTED);
    EXPECT_LT(took, std::chrono::milliseconds(900)) << "ten rounds of 100 ms were waited out";
    RecordProperty("alive_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    p2p_exit();
}

// Lost probes, requests and replies are sent for again within the test:
// they neither leave it with too few servers or no reply, nor make the NAT
// look stricter than it is.
TEST(SessionNatTest, LostDatagramsChangeNothing) {
    struct Case {
        const char* what;
        ServerScript script;
        int32_t nat_type;
    };
    const Case cases[] = {
        {"the second server's first two probe answers lost", {3, 2, {0, 0, 0}}, NAT_PORT_RESTRICTED},
        {"port-restricted, test 3 lost twice", {3, 0, {0, 0, 2}}, NAT_PORT_RESTRICTED},
        {"full cone, test 1 lost once", {1, 0, {1, 0, 0}}, NAT_FULL_CONE},
        {"full cone, a probe answer and test 1 lost three times", {1, 1, {3, 0, 0}}, NAT_FULL_CONE},
        {"full cone, every test lost once", {1, 0, {1, 1, 1}}, NAT_FULL_CONE},
        {"restricted, test 2 lost once", {2, 0, {0, 1, 0}}, NAT_RESTRICTED},
        {"restricted, second server's answer and test 2 lost", {2, 1, {0, 1, 0}}, NAT_RESTRICTED},
    };
    pin_local_addresses("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock_advance_us(kRoundUs);
        ScriptedServers servers(c.script);
        ASSERT_TRUE(servers.start());
        ASSERT_EQ(p2p_init("127.0.0.1", servers.port(), nullptr, nullptr), P2P_INIT_OK);
        // The keep-alive goes out once the test has ended.
        EXPECT_TRUE(wait_until(alive, 5000));
        EXPECT_EQ(atomic_get(&g_core.nat_type), c.nat_type);
        EXPECT_EQ(atomic_get(&g_core.answered_count), 2);
        p2p_exit();
    }
}

TEST(SessionStop, EndsThePauseAfterARefusedKeepAlive) {
    pin_local_addresses("");
    clock_advance_us(kRoundUs);
    RefusingServer server;
    ASSERT_TRUE(server.start());
    int threads = thread_count();
    ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), P2P_INIT_OK);

    // One server: the NAT test ends at once, and the keep-alive is refused.
    ASSERT_TRUE(wait_until([&] { return atomic_get(&g_core.keepalive_interval) == 0; }, 5000));
    EXPECT_EQ(atomic_get(&g_core.nat_type), NAT_TOO_FEW_SERVERS);
    EXPECT_GE(server.refusals(), 1);
    uint16_t port = atomic_get(&g_core.main_port);
    // Past the 5 s rhythm the step takes the refusal: the interval is back at
    // 30 and the loop pauses 5..59 s before it resets.
    clock_advance_us(kRoundUs);
    ASSERT_TRUE(wait_until([] { return atomic_get(&g_core.keepalive_interval) == 30; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(atomic_get(&g_core.main_port), port) << "still pausing, not yet reset";

    auto t0 = std::chrono::steady_clock::now();
    p2p_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(thread_count_settled(threads), threads);
}

// A server that gives a one-entry list, answers probes, accepts every
// keep-alive with a 20 s interval and counts what each client sends it.
class CountingServer {
public:
    bool start() {
        if (!test_socket_open(&sock_)) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~CountingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return sock_.port; }
    int openers() const { return openers_; }
    int keepalives() const { return keepalives_; }

private:
    void serve() {
        while (!stop_) {
            TestDgram d;
            if (!test_recv(sock_, 50, &d)) continue;
            if (d.header.type == MSG_SERVER_LIST_REQUEST) {
                test_send(sock_, d.from, MSG_SERVER_LIST, "127.0.0.1");
            } else if (d.header.type == MSG_SERVER_PROBE) {
                std::string seen = "127.0.0.1:" + std::to_string(ntohs(d.from.sin_port));
                test_send(sock_, d.from, MSG_SERVER_PROBE_ANSWER, seen.c_str());
            } else if (d.header.type == MSG_KEEPALIVE) {
                test_send(sock_, d.from, MSG_KEEPALIVE_ANSWER, "1|20|0");
                ++keepalives_;
            } else if (d.header.type == MSG_NAT_OPENER) {
                ++openers_;
            }
        }
    }

    TestSocket sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> openers_{0};
    std::atomic<int> keepalives_{0};
};

// With a NAT keep-alive of 2 s, something leaves for the primary server at
// least every 2 s of the clock although the server asks for keep-alives
// only every 20 s: an opener, which nothing answers and which therefore
// never makes the server look silent. Without one, nothing goes between
// keep-alives.
TEST(SessionNatKeepalive, OpenersKeepTheWayFromTheServerOpen) {
    struct Case {
        int keepalive_s;
        int openers;
    } cases[] = {{2, 5}, {0, 0}};
    pin_local_addresses("");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "NAT keep-alive " << c.keepalive_s << " s");
        clock_advance_us(kRoundUs);
        CountingServer server;
        ASSERT_TRUE(server.start());
        p2p_set_nat_keepalive(c.keepalive_s);
        ASSERT_EQ(p2p_init("127.0.0.1", server.port(), nullptr, nullptr), P2P_INIT_OK);
        ASSERT_TRUE(wait_until([&] { return alive() && server.keepalives() == 1; }, 5000));
        for (int i = 1; i <= 5; ++i) {
            clock_advance_us(2000000);
            // The next opener, or (without) a look long enough to see one.
            wait_until([&] { return server.openers() >= i; }, c.openers > 0 ? 2000 : 300);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // (A slow machine may add one of real time.)
        EXPECT_GE(server.openers(), c.openers);
        EXPECT_LE(server.openers(), c.openers == 0 ? 0 : c.openers + 1);
        EXPECT_EQ(server.keepalives(), 1) << "the server's 20 s are not up";
        EXPECT_EQ(reach_now().state, SERVER_REACH_ANSWERS) << reach_now().cause;
        EXPECT_TRUE(alive());
        p2p_exit();
    }
    p2p_set_nat_keepalive(NAT_KEEPALIVE_OFF);
}

}  // namespace
