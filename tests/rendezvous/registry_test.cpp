// The service's registry of who is online: lifetime and cap, on a clock the
// test moves by hand.
#include "rendezvous/registry.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

using namespace rendezvous;

namespace {

sockaddr_in addr(const char* text, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(text);
    return a;
}

TEST(RendezvousRegistry, AnEntryLivesIntervalPlusThirtySecondsPastItsLastRefresh) {
    Registry reg;
    registry_init(&reg, 100, 30);
    sockaddr_in home = addr("198.51.100.7", 40000), other = addr("198.51.100.7", 40001);
    ASSERT_EQ(registry_login(&reg, "gw", home, 0, 1000), REG_OK);
    ASSERT_EQ(registry_keepalive(&reg, "gw", home, 1, false, 22, 2, 1030), REG_OK);
    const RvClient* client = registry_find(&reg, "gw", 1090);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->server, 1);
    EXPECT_EQ(client->node_class, 22);
    EXPECT_EQ(registry_find(&reg, "gw", 1091), nullptr);

    // Once lapsed, another address may register it, also before a sweep has
    // dropped it; a lapsed login does not carry a logged-in keep-alive.
    EXPECT_EQ(registry_keepalive(&reg, "anon", home, 0, true, 22, 2, 1000), REG_OK);
    EXPECT_EQ(registry_keepalive(&reg, "anon", other, 0, true, 22, 2, 1061), REG_OK);
    EXPECT_EQ(registry_keepalive(&reg, "gw", home, 0, false, 22, 2, 1091), REG_NOT_LOGGED_IN);

    std::vector<std::string> dropped;
    registry_expire(&reg, 1200, &dropped);
    EXPECT_EQ(dropped.size(), 1u);  // "gw" was already dropped on the way above
    EXPECT_TRUE(reg.clients.empty());
}

// A keep-alive from another address than the bound one: refused while the
// bound address refreshed less than half the interval ago (the same id is
// online from two places), taken once it has been quiet that long (a router
// gave the session a new port). Interval 30: quiet after 15 s.
TEST(RendezvousRegistry, KeepAliveFromANewAddressMovesTheIdOnlyOnceTheBoundOneIsQuiet) {
    sockaddr_in home = addr("198.51.100.7", 40000), moved = addr("198.51.100.7", 40001);
    struct Case {
        const char* name;
        bool anonymous;
        int64_t last_refresh;       // of home; the keep-alive from moved comes at 1100
        int result;
    } cases[] = {
        {"logged in, refreshed 1 s ago", false, 1099, REG_BOUND_ELSEWHERE},
        {"logged in, refreshed 14 s ago", false, 1086, REG_BOUND_ELSEWHERE},
        {"logged in, quiet 15 s", false, 1085, REG_MOVED},
        {"logged in, quiet 50 s", false, 1050, REG_MOVED},
        {"anonymous, refreshed 5 s ago", true, 1095, REG_BOUND_ELSEWHERE},
        {"anonymous, quiet 20 s", true, 1080, REG_MOVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry reg;
        registry_init(&reg, 100, 30);
        if (c.anonymous) {
            ASSERT_EQ(registry_keepalive(&reg, "id", home, 0, true, 22, 2, c.last_refresh), REG_OK);
        } else {
            ASSERT_EQ(registry_login(&reg, "id", home, 0, c.last_refresh - 5), REG_OK);
            ASSERT_EQ(registry_keepalive(&reg, "id", home, 0, false, 22, 2, c.last_refresh), REG_OK);
        }
        sockaddr_in from = {};
        EXPECT_EQ(registry_keepalive(&reg, "id", moved, 1, c.anonymous, 22, 4, 1100, &from), c.result);
        const RvClient* client = registry_find(&reg, "id", 1100);
        ASSERT_NE(client, nullptr);
        bool taken = c.result == REG_MOVED;
        EXPECT_EQ(client->addr.sin_port, taken ? moved.sin_port : home.sin_port);
        EXPECT_EQ(client->server, taken ? 1 : 0);
        if (taken) {
            EXPECT_EQ(from.sin_port, home.sin_port);
            // Now the old address is the newcomer.
            EXPECT_EQ(registry_keepalive(&reg, "id", home, 0, c.anonymous, 22, 2, 1101), REG_BOUND_ELSEWHERE);
        }
    }
    // A logged-in keep-alive does not take over an id that never logged in.
    Registry reg;
    registry_init(&reg, 100, 30);
    ASSERT_EQ(registry_keepalive(&reg, "anon", home, 0, true, 22, 2, 1000), REG_OK);
    EXPECT_EQ(registry_keepalive(&reg, "anon", moved, 0, false, 22, 2, 1030), REG_NOT_LOGGED_IN);
    EXPECT_EQ(registry_find(&reg, "anon", 1030)->addr.sin_port, home.sin_port);
}

TEST(RendezvousRegistry, IsCappedAndMakesRoomOnlyFromLapsedEntries) {
    Registry reg;
    registry_init(&reg, 2, 6);
    sockaddr_in a = addr("198.51.100.1", 1000);
    EXPECT_EQ(registry_login(&reg, "one", a, 0, 100), REG_OK);
    EXPECT_EQ(registry_keepalive(&reg, "two", a, 0, true, 22, 2, 110), REG_OK);
    EXPECT_EQ(registry_login(&reg, "three", a, 0, 130), REG_FULL);
    EXPECT_EQ(registry_keepalive(&reg, "three", a, 0, true, 22, 2, 130), REG_FULL);
    // Known ids still refresh and move while the registry is full.
    EXPECT_EQ(registry_login(&reg, "one", addr("198.51.100.2", 1000), 0, 130), REG_OK);
    // "two" lapses after 6 + 30 s.
    EXPECT_EQ(registry_login(&reg, "three", a, 0, 147), REG_OK);
    EXPECT_EQ(reg.clients.size(), 2u);
    EXPECT_EQ(registry_find(&reg, "two", 147), nullptr);
}

TEST(RendezvousRegistry, IdsThatFitTheFieldsOfForwardedRequests) {
    struct Case {
        const char* id;
        int valid;
    } cases[] = {
        {"gw-0001", 1}, {"0123456789abcdef0123456789abcdef", 1}, {"", 0}, {"a b", 0},
        {"a|b", 0}, {"a,b", 0}, {"a\tb", 0}, {"caf\xc3\xa9", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(client_id_valid(c.id), c.valid) << c.id;
    EXPECT_EQ(client_id_valid(std::string(99, 'x').c_str()), 1);
    EXPECT_EQ(client_id_valid(std::string(100, 'x').c_str()), 0);
}

}  // namespace
