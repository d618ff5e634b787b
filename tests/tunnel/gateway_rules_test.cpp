// The gateway's rules: networks, password check, login pace, options.
#include "core/base/net.h"
#include "gateway/access.h"
#include "gateway/options.h"
#include "tests/tunnel/support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gateway;

// Applies the gateway's decisions to plain values: which targets are allowed, whether a password
// field matches, when a source may try to log in again, and how arguments become options. Network
// rules come from the private defaults, from a parsed list or from the parsed options, and the
// same target_allowed judges them all. The parsers and the password loader report failure through
// their result and have an error text to fill. The login guard keeps its state per source, so the
// order of calls in that test matters.
TEST(GatewayAllow, DefaultIsThePrivateRangesOnly) {
    std::vector<CidrRule> rules = private_ranges();
    for (const char* yes : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.1.10"}) {
        EXPECT_TRUE(target_allowed(yes, rules)) << yes;
    }
    for (const char* no : {"127.0.0.1", "172.32.0.1", "172.15.255.255", "192.169.0.1", "8.8.8.8", "11.0.0.1",
                           "router.local", "10.0.0.1x", ""}) {
        EXPECT_FALSE(target_allowed(no, rules)) << no;
    }
}

TEST(GatewayAllow, ParsesNetworksAndRefusesOthers) {
    std::vector<CidrRule> rules;
    std::string error;
    ASSERT_TRUE(parse_cidr_list("127.0.0.0/8,192.168.7.9", &rules, &error));
    EXPECT_TRUE(target_allowed("127.9.9.9", rules));
    EXPECT_TRUE(target_allowed("192.168.7.9", rules));
    // An address without a prefix length stands for that single host, so its neighbour is refused.
    EXPECT_FALSE(target_allowed("192.168.7.10", rules));
    ASSERT_TRUE(parse_cidr_list("10.1.2.3/16", &rules, &error));  // host bits are masked away
    EXPECT_TRUE(target_allowed("10.1.200.1", rules));
    ASSERT_TRUE(parse_cidr_list("0.0.0.0/0", &rules, &error));
    EXPECT_TRUE(target_allowed("1.2.3.4", rules));
    for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/8,", "host/8", "10.0.0.0/-1"}) {
        EXPECT_FALSE(parse_cidr_list(bad, &rules, &error)) << bad;
    }
}

TEST(GatewayPassword, MatchesTheFieldUpToItsZeroByteOnly) {
    std::string error;
    GatewayPassword mine;
    // The first line without its \r\n is the password, here the six characters "s3cret".
    ASSERT_TRUE(load_password_file(temp_file("pw", "s3cret\r\nsecond line\n"), &mine, &error));
    uint8_t field[32] = {};
    std::memcpy(field, "s3cret", 6);
    EXPECT_TRUE(password_matches(mine, field));
    field[7] = 'x';     // after the zero byte: not part of the text
    EXPECT_TRUE(password_matches(mine, field));
    // The sixth byte copied is the literal's own zero, so the field now reads "s3cre".
    std::memcpy(field, "s3cre", 6);
    EXPECT_FALSE(password_matches(mine, field));
    // Seven bytes without a zero; the 'x' still at index 7 follows them, so the field reads
    // "s3cretXx".
    std::memcpy(field, "s3cretX", 7);
    EXPECT_FALSE(password_matches(mine, field));
    std::memset(field, 'a', 32);    // no zero byte at all
    EXPECT_FALSE(password_matches(mine, field));

    // An empty first line is no password. A password of 32 characters would leave no room for the
    // zero byte in the 32-byte field, so 31 is the longest.
    EXPECT_FALSE(load_password_file(temp_file("pw", "\nx\n"), &mine, &error));
    EXPECT_FALSE(load_password_file(temp_file("pw", std::string(32, 'a')), &mine, &error));
    EXPECT_TRUE(load_password_file(temp_file("pw", std::string(31, 'a')), &mine, &error));
    EXPECT_FALSE(load_password_file("/nonexistent/pw", &mine, &error));
}

TEST(GatewayLoginPace, FailuresSpaceOutTheNextAttemptPerSource) {
    LoginGuard guard;
    auto t0 = std::chrono::steady_clock::now();
    // A source without failures may try at once: its time is not later than now.
    EXPECT_LE(login_allowed_at(guard, "a"), t0);
    login_failed(&guard, "a", t0);
    EXPECT_EQ(login_allowed_at(guard, "a"), t0 + std::chrono::milliseconds(1000));
    login_failed(&guard, "a", t0);
    EXPECT_EQ(login_allowed_at(guard, "a"), t0 + std::chrono::milliseconds(2000));
    // With the two before, this makes 22 failures; the wait stops growing at 60 seconds.
    for (int i = 0; i < 20; ++i) login_failed(&guard, "a", t0);
    EXPECT_EQ(login_allowed_at(guard, "a"), t0 + std::chrono::milliseconds(60000));
    EXPECT_LE(login_allowed_at(guard, "b"), t0) << "other sources are not held";
    login_succeeded(&guard, "a");
    EXPECT_LE(login_allowed_at(guard, "a"), t0);
}

TEST(GatewayOptions, RequiredOptionsAndValues) {
    GatewayOptions o;
    std::string error;
    // Values are given both as "--name value" and as "--name=value". The empty text after
    // --local-addresses is a value too and must count as set.
    const char* good[] = {"gw", "--server", "127.0.0.1:9000", "--serial", "GW1", "--password-file=/tmp/p",
                          "--allow", "127.0.0.0/8", "--local-addresses", "", "--verbose", "--nat-keepalive=0"};
    ASSERT_EQ(parse_gateway_options(12, good, &o, &error), GW_OPTIONS_OK) << error;
    EXPECT_EQ(o.nat_keepalive_s, 0);
    EXPECT_EQ(o.server_host, "127.0.0.1");
    EXPECT_EQ(o.server_port, 9000);
    EXPECT_TRUE(o.local_addresses_set);
    EXPECT_EQ(o.local_addresses, "");
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(target_allowed("127.0.0.1", o.allow));
    // Networks given with --allow replace the private defaults instead of adding to them.
    EXPECT_FALSE(target_allowed("10.0.0.1", o.allow));

    const char* defaults[] = {"gw", "--server", "rv.example", "--serial", "GW1", "--password-file", "/tmp/p"};
    // The same object is parsed into again, so port 9000, the address flag and the allowed
    // loopback network of the first run must not linger.
    ASSERT_EQ(parse_gateway_options(7, defaults, &o, &error), GW_OPTIONS_OK);
    EXPECT_EQ(o.server_port, 8888);
    EXPECT_FALSE(o.local_addresses_set);
    EXPECT_EQ(o.nat_keepalive_s, GW_DEFAULT_NAT_KEEPALIVE_S);
    EXPECT_TRUE(target_allowed("10.0.0.1", o.allow));
    EXPECT_FALSE(target_allowed("127.0.0.1", o.allow));
    EXPECT_TRUE(o.extensions) << "the secure login is offered by default";
    EXPECT_FALSE(o.secure_only) << "and the original login still taken";

    const char* no_password[] = {"gw", "--server", "h", "--serial", "GW1"};
    EXPECT_EQ(parse_gateway_options(5, no_password, &o, &error), GW_OPTIONS_BAD);
    const char* bad_port[] = {"gw", "--server", "h:70000", "--serial", "GW1", "--password-file", "p"};
    EXPECT_EQ(parse_gateway_options(7, bad_port, &o, &error), GW_OPTIONS_BAD);
    // A password cannot be given as an argument, only as the name of a file.
    const char* password_given[] = {"gw", "--password", "x"};
    EXPECT_EQ(parse_gateway_options(3, password_given, &o, &error), GW_OPTIONS_BAD);
    EXPECT_EQ(error, "unknown option --password");
    const char* help[] = {"gw", "--help"};
    EXPECT_EQ(parse_gateway_options(2, help, &o, &error), GW_OPTIONS_HELP);
}
