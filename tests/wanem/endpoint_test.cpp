// The endpoint argument and the impairment values.
#include "lab/wanem/wanem.h"

#include <gtest/gtest.h>

namespace {

TEST(EndpointTest, ParsesOrRefuses) {
    struct Case {
        const char* text;
        bool ok;
        const char* netns;
        const char* ifname;
        std::vector<uint32_t> addresses;
        size_t overrides;
    };
    // The two long interface names mark the limit: Linux allows 15 characters plus the ending
    // zero, so 15 pass and 16 are refused. Empty parts are refused wherever they stand, including
    // after a last comma or a bare @.
    const Case cases[] = {
        {"wan-a-1234:wan0:198.51.100.2", true, "wan-a-1234", "wan0", {0xc6336402}, 0},
        {"inet-1234:wan0:203.0.113.1,203.0.113.2", true, "inet-1234", "wan0", {0xcb007101, 0xcb007102}, 0},
        {"a:wan0:203.0.113.1@delay=80,loss=1.5", true, "a", "wan0", {0xcb007101}, 2},
        {"a:wan0:203.0.113.1@", false, "", "", {}, 0},
        {"a:wan0:203.0.113.1@delay", false, "", "", {}, 0},
        {"a:wan0:203.0.113.1@=5", false, "", "", {}, 0},
        {"a:wan0", false, "", "", {}, 0},
        {"a:wan0:198.51.100.2:x", false, "", "", {}, 0},
        {":wan0:198.51.100.2", false, "", "", {}, 0},
        {"../etc:wan0:198.51.100.2", false, "", "", {}, 0},
        {"..:wan0:198.51.100.2", false, "", "", {}, 0},
        {"a:0123456789abcdef:198.51.100.2", false, "", "", {}, 0},   // 16 characters
        {"a:0123456789abcde:198.51.100.2", true, "a", "0123456789abcde", {0xc6336402}, 0},
        {"a:wan0:", false, "", "", {}, 0},
        {"a:wan0:198.51.100.2,", false, "", "", {}, 0},
        {"a:wan0:198.51.100.256", false, "", "", {}, 0},
        {"a:wan0:2001:db8::1", false, "", "", {}, 0},
        {"a:wan 0:198.51.100.2", false, "", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EndpointSpec spec;
        std::string error;
        // Stops the test on a mismatch, since the fields compared below mean nothing if parsing
        // went the other way.
        ASSERT_EQ(parse_endpoint(c.text, &spec, &error), c.ok) << error;
        if (!c.ok) {
            // A refusal must come with a message; its wording is left open.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(spec.netns, c.netns);
        EXPECT_EQ(spec.ifname, c.ifname);
        EXPECT_EQ(spec.addresses, c.addresses);
        EXPECT_EQ(spec.overrides.size(), c.overrides);
    }
}

TEST(EndpointTest, ImpairmentValues) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    // The whole value must be a finite number, so "5ms", "nan" and "inf" fail. A loss of 100 is
    // still allowed and 100.1 is not; "1e9" is a valid number but too large for a delay.
    const Case cases[] = {
        {"delay", "50", true},     {"delay", "0.5", true},   {"delay", "-1", false},  {"delay", "", false},
        {"delay", "5ms", false},   {"delay", "nan", false},  {"delay", "1e9", false}, {"jitter", "10", true},
        {"loss", "100", true},     {"loss", "100.1", false}, {"loss", "0.01", true},  {"duplicate", "5", true},
        {"reorder", "25", true},   {"rate", "200", true},    {"rate", "inf", false},  {"queue-ms", "20", true},
        {"latency", "5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Impairment imp;
        std::string error;
        EXPECT_EQ(impairment_set(&imp, c.key, c.value, &error), c.ok) << error;
        if (!c.ok) {
            // A refused setting must leave the fresh Impairment untouched, so it still describes
            // itself as having no effect.
            EXPECT_EQ(impairment_describe(imp), "none");
        }
    }
    // Settings add up on one object, and each is stored in another unit than it was given in: 50
    // ms becomes 50 * 1000000 ns and 2.5 percent the fraction 0.025. The description converts both
    // back.
    Impairment imp;
    std::string error;
    ASSERT_TRUE(impairment_set(&imp, "delay", "50", &error));
    ASSERT_TRUE(impairment_set(&imp, "loss", "2.5", &error));
    EXPECT_EQ(imp.delay_ns, 50000000);
    EXPECT_DOUBLE_EQ(imp.loss, 0.025);
    EXPECT_EQ(impairment_describe(imp), "delay 50 ms, loss 2.5%");
}

}  // namespace
