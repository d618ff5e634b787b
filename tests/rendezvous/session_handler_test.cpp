// The server session's handlers, fed crafted answers directly: parsing of
// server lists, probe answers, login and keep-alive answers. No thread runs.
#include "core/base/net.h"
#include "core/session/session.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// These tests call the answer handlers as plain functions and then read the results out of the
// global g_core, which all of them share. SetUp rebuilds that state for each test. The helpers
// turn a payload text into an opened datagram plus a sender address and pass both to one handler.
// Order matters within a test: a server list has to be taken first, because a probe answer counts
// only when its sender matches a listed entry. Most starting values are chosen to differ from the
// expected results, so a field left alone can be told from one written.
const uint16_t kServerPort = 8888;
const uint16_t kMainPort = 40000;

class SessionHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_addresses("10.9.8.7");
        // Zeroing has to come before lock_init, or it would wipe the freshly made locks.
        std::memset(&g_core, 0, sizeof g_core);
        lock_init(&g_core.server_list_lock);
        lock_init(&g_core.link_list_lock);
        g_core.server_port = kServerPort;
        g_core.main_port = kMainPort;
        g_core.keepalive_interval = KEEPALIVE_DEFAULT_S;
        sockaddr_in none;
        std::memset(&none, 0, sizeof none);
        core_set_primary(reinterpret_cast<sockaddr*>(&none), 0, "");
    }
    void TearDown() override {
        // Free the entries here, since the next SetUp zeroes g_core and would lose the only
        // pointer to them.
        servers_free_all();
        lock_destroy(&g_core.server_list_lock);
        lock_destroy(&g_core.link_list_lock);
    }

    // The checked, unscrambled datagram a handler is given.
    struct Dgram {
        uint8_t buf[DGRAM_MAX_SIZE];
        int len;
    };
    // Builds a datagram and opens it in place, so buf ends up as the receive path would hand it
    // over. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    static Dgram answer(uint16_t type, const std::string& text) {
        Dgram d;
        d.len = dgram_build(d.buf, type, text.c_str(), 1);
        DgramHeader h;
        EXPECT_EQ(dgram_open(d.buf, d.len, &h), 1);
        return d;
    }
    // inet_addr already yields network byte order, so only the port needs converting.
    static sockaddr_in from(const char* address, uint16_t port = kServerPort) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(address);
        return a;
    }

    void server_list(const std::string& text) {
        Dgram d = answer(MSG_SERVER_LIST, text);
        sockaddr_in a = from("10.0.0.1");
        on_server_list(0, d.buf, d.len, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The sender is a parameter because the handler matches it against the list, and the round
    // trip is passed in rather than measured, so a test can choose even 0.
    void probe_answer(const char* address, uint16_t port, const std::string& text, uint32_t rtt_us) {
        Dgram d = answer(MSG_SERVER_PROBE_ANSWER, text);
        sockaddr_in a = from(address, port);
        on_server_probe_answer(0, d.buf, d.len, reinterpret_cast<sockaddr*>(&a), sizeof a, rtt_us);
    }
    void login_answer(const std::string& text) {
        Dgram d = answer(MSG_LOGIN_ANSWER, text);
        sockaddr_in a = from("10.0.0.1");
        on_login_answer(0, d.buf, d.len, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void keepalive_answer(const std::string& text) {
        Dgram d = answer(MSG_KEEPALIVE_ANSWER, text);
        sockaddr_in a = from("10.0.0.1");
        on_keepalive_answer(0, d.buf, d.len, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Copies the texts under the lock, in list order from the head.
    static std::vector<std::string> servers() {
        std::vector<std::string> texts;
        lock_enter(&g_core.server_list_lock);
        for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) texts.push_back(e->ipv4_text);
        lock_leave(&g_core.server_list_lock);
        return texts;
    }
    // Returns a pointer into the live list without taking the lock, which works only while no
    // other thread changes the list. It is valid until the entries are freed, and null if the
    // address is not listed.
    static ServerEntry* entry(const char* text) {
        for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
            if (std::strcmp(e->ipv4_text, text) == 0) return e;
        }
        return nullptr;
    }
};

TEST_F(SessionHandlers, ServerListTakesIpv4EntriesOnceNewestFirst) {
    g_core.retry_count = 7;
    server_list("10.0.0.1|10.0.0.2,fe80::1|gateway.example|10.0.0.1||,10.0.0.3");
    EXPECT_EQ(servers(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ(g_core.retry_count, 0);

    // Only the first 100 entries of a list are taken, and lists from anyone
    // cannot grow the list beyond 100.
    std::string many;
    for (int i = 1; i <= 150; ++i) many += "10.1.0." + std::to_string(i) + "|";
    server_list(many);
    EXPECT_EQ(server_count(), 100);
    EXPECT_NE(entry("10.1.0.98"), nullptr);
    EXPECT_EQ(entry("10.1.0.99"), nullptr);
    EXPECT_EQ(entry("10.1.0.101"), nullptr);
}

TEST_F(SessionHandlers, ProbeAnswersSetPublicAddressPrimaryAndAnonymousId) {
    server_list("10.0.0.1|10.0.0.2|10.0.0.3");

    // From the right address but another port: only the retry count changes.
    g_core.retry_count = 4;
    probe_answer("10.0.0.1", 9999, "203.0.113.5:41000", 1500);
    EXPECT_EQ(g_core.retry_count, 0);
    EXPECT_EQ(g_core.answered_count, 0);
    EXPECT_EQ(entry("10.0.0.1")->public_port, 0);
    EXPECT_STREQ(g_core.own_id, "");

    // The first answer that matches an entry does several things at once: it fills the entry,
    // makes its server the primary and creates the anonymous id.
    probe_answer("10.0.0.1", kServerPort, "203.0.113.5:41000", 1500);
    ServerEntry* first = entry("10.0.0.1");
    EXPECT_STREQ(first->public_text, "203.0.113.5");
    EXPECT_EQ(first->public_port, 41000);
    EXPECT_EQ(first->probe_rtt_us, 1500u);
    EXPECT_EQ(g_core.answered_count, 1);
    EXPECT_STREQ(g_core.primary_text, "10.0.0.1");
    sockaddr_storage primary;
    ASSERT_EQ(core_get_primary(&primary), socklen_t(sizeof(sockaddr_in)));
    sockaddr_in expected = from("10.0.0.1");
    EXPECT_EQ(sockaddr_same(reinterpret_cast<sockaddr*>(&primary), sizeof(sockaddr_in),
                            reinterpret_cast<sockaddr*>(&expected), sizeof expected),
              1);
    std::string id = g_core.own_id;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(g_core.nat_type, NAT_UNKNOWN);  // another address than ours

    // A repeated answer keeps the first round trip and counts once; an answer
    // whose round trip reads as 0 still counts once.
    probe_answer("10.0.0.1", kServerPort, "203.0.113.5:41000", 900);
    EXPECT_EQ(first->probe_rtt_us, 1500u);
    // A stored round trip of 0 marks an entry that has not answered, so a measured 0 must be
    // stored as something else; otherwise the second call would count this server again and give
    // 3.
    probe_answer("10.0.0.2", kServerPort, "203.0.113.5:41000", 0);
    probe_answer("10.0.0.2", kServerPort, "203.0.113.5:41000", 0);
    EXPECT_EQ(g_core.answered_count, 2);
    EXPECT_NE(entry("10.0.0.2")->probe_rtt_us, 0u);
    EXPECT_EQ(g_core.nat_type, NAT_UNKNOWN);  // same port seen by both
    EXPECT_EQ(std::string(g_core.own_id), id);

    // An overlong address text does not read (and overflows nothing); a
    // third server that saw another port makes the NAT symmetric.
    probe_answer("10.0.0.3", kServerPort, std::string(600, '1') + ":41001", 700);
    EXPECT_EQ(entry("10.0.0.3")->probe_rtt_us, 0u);
    EXPECT_EQ(g_core.answered_count, 2);
    probe_answer("10.0.0.3", kServerPort, "203.0.113.5:41001", 700);
    EXPECT_EQ(g_core.nat_type, NAT_SYMMETRIC);
    // The primary goes by who answered first, not by speed: its 1500 us is the slowest of the
    // three.
    EXPECT_STREQ(g_core.primary_text, "10.0.0.1");
    lock_enter(&g_core.server_list_lock);
    ServerEntry* second = fastest_other_server();
    lock_leave(&g_core.server_list_lock);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->ipv4_text, "10.0.0.2");  // rtt 1 beats 700
}

TEST_F(SessionHandlers, FirstAnswerNamingOurOwnAddressAndPortMeansOpen) {
    // Address and port must both match; the second and third cases each change just one of them.
    struct Case {
        const char* payload;
        int32_t nat_type;
    } cases[] = {
        {"10.9.8.7:40000", NAT_OPEN},
        {"10.9.8.7:40001", NAT_UNKNOWN},
        {"10.9.8.6:40000", NAT_UNKNOWN},
        {"garbage", NAT_UNKNOWN},
    };
    for (const Case& c : cases) {
        // A fresh entry and a zero count make each payload a first answer again; a kept entry
        // would treat it as a repeat.
        servers_free_all();
        g_core.answered_count = 0;
        g_core.nat_type = NAT_UNKNOWN;
        server_list("10.0.0.1");
        probe_answer("10.0.0.1", kServerPort, c.payload, 800);
        EXPECT_EQ(g_core.nat_type, c.nat_type) << c.payload;
    }
}

TEST_F(SessionHandlers, KeepAliveAnswerIntervalAndLimit) {
    // Intervals from 6 to 60 are taken and others become 30, not the previous 17. A missing third
    // field gives limit 0. Without a second field, or with an unreadable first, nothing changes. A
    // readable first field other than 1 is a refusal: it sets the interval to 0, which the session
    // loop later acts on, and leaves the rest alone.
    struct Case {
        const char* payload;
        int32_t interval;
        int32_t limit_ms;
        bool answered;
    } cases[] = {
        {"1|5|0", 30, 0, true},   {"1|6|0", 6, 0, true},      {"1|60|250", 60, 250, true},
        {"1|61|0", 30, 0, true},  {"1|-1|0", 30, 0, true},    {"1|45", 45, 0, true},
        {"1", 17, 99, false},     {"x|45|0", 17, 99, false},  {"0|45|0", 0, 99, false},
        {"2|45|0", 0, 99, false},
    };
    for (const Case& c : cases) {
        g_core.keepalive_interval = 17;
        g_core.path_rtt_limit_ms = 99;
        g_core.keepalive_answer_time = {0, 0};
        g_core.retry_count = 3;
        keepalive_answer(c.payload);
        EXPECT_EQ(g_core.keepalive_interval, c.interval) << c.payload;
        EXPECT_EQ(g_core.path_rtt_limit_ms, c.limit_ms) << c.payload;
        EXPECT_EQ(g_core.keepalive_answer_time.sec != 0, c.answered) << c.payload;
        EXPECT_EQ(g_core.retry_count, c.answered ? 0 : 3) << c.payload;
    }
}

TEST_F(SessionHandlers, LoginAnswerFieldsAndAnonymousNodes) {
    // The second, third and seventh fields are stored as they are reached, so an empty fourth
    // field keeps the first two and leaves allowance_b at 9. A very long fourth field does not
    // stop the reading.
    struct Case {
        // A std::string, because one payload is put together at run time and must outlive the
        // initializer.
        std::string payload;
        int32_t state, allowance_a, relogin, allowance_b;
    } cases[] = {
        {"1|3|120|0|0|0|4", SERVER_LOGIN_ACCEPTED, 3, 120, 4},
        {"1|3|120|1,2-3|5|6|4", SERVER_LOGIN_ACCEPTED, 3, 120, 4},
        {"1|3|120||0|0|4", SERVER_LOGIN_ACCEPTED, 3, 120, 9},  // stops at the empty field
        {"0|3|120|0|0|0|4", SERVER_LOGIN_REFUSED, 3, 120, 4},
        {"garbage", SERVER_LOGIN_REFUSED, 8, 77, 9},
        {"1|3|120|" + std::string(1400, '5') + "|0|0|4", SERVER_LOGIN_ACCEPTED, 3, 120, 4},
    };
    for (const Case& c : cases) {
        g_core.login_state = SERVER_LOGIN_NONE;
        g_core.link_allowance_a = 8;
        g_core.relogin_interval = 77;
        g_core.link_allowance_b = 9;
        g_core.login_answer_time = 0;
        login_answer(c.payload);
        EXPECT_EQ(g_core.login_state, c.state) << c.payload;
        EXPECT_EQ(g_core.link_allowance_a, c.allowance_a) << c.payload;
        EXPECT_EQ(g_core.relogin_interval, c.relogin) << c.payload;
        EXPECT_EQ(g_core.link_allowance_b, c.allowance_b) << c.payload;
        // The time is stamped for refusals and unreadable answers too.
        EXPECT_NE(g_core.login_answer_time, 0) << c.payload;
    }
    // An anonymous node stays anonymous whatever login answer reaches it.
    g_core.login_state = SERVER_LOGIN_ANONYMOUS;
    // On any other node this payload would set SERVER_LOGIN_REFUSED.
    login_answer("0|0|0|0|0|0|0");
    EXPECT_EQ(g_core.login_state, SERVER_LOGIN_ANONYMOUS);
}

}  // namespace
