// SOCKS requests: the target taken from them, the bytes they take, and the
// refusals.
#include "tunnel/socks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the front by value, so a braced temporary can be extended and handed back. The string is
// copied by its length, not up to a zero, so std::string("me", 3) adds 'm', 'e' and the ending
// zero: 8 + 3 = 11 bytes in the user id row.
Bytes operator+(Bytes a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

// V4 also covers the 4a rows, since both forms go to socks4_parse. The two messages of a SOCKS5
// client have separate values because separate functions parse them.
enum Kind { V4, V5_GREETING, V5 };

// One row: the bytes given and the outcome expected. Host, port and length are compared only after
// SOCKS_OK, and refusal only after SOCKS_REFUSED from a request; elsewhere the zeros and empty
// strings are filler. A greeting row compares the result and, when accepted, the length.
struct SocksCase {
    const char* name;
    Kind kind;
    Bytes in;
    int result;
    std::string host;           // SOCKS_OK
    int port;
    int length;
    int refusal;                // SOCKS_REFUSED
};

// Must stand before kCases, which copies it during initialization in order of definition. Its row
// has no ending zero and still expects a refusal: a name already too long must not be answered
// with SOCKS_MORE.
const std::string kLongName(256, 'n');

// Ports are big-endian: 0x1F, 0x90 is 31 * 256 + 144 = 8080. The length counts the whole request:
// the SOCKS5 host name row has 5 bytes up to the name's length, 9 of name and 2 of port, so 16.
// Some refusals are expected from an incomplete request, such as {5, 3}, because the bytes present
// already decide them.
const SocksCase kCases[] = {
    {"4: connect", V4, {4, 1, 0, 0x50, 10, 0, 0, 1, 0}, SOCKS_OK, "10.0.0.1", 80, 9, 0},
    {"4: user id", V4, Bytes{4, 1, 0x1F, 0x90, 127, 0, 0, 1} + std::string("me", 3), SOCKS_OK, "127.0.0.1", 8080, 11, 0},
    {"4: fewer than 8 bytes", V4, {4, 1, 0, 0x50, 10}, SOCKS_MORE, "", 0, 0, 0},
    {"4: user id not ended", V4, {4, 1, 0, 0x50, 10, 0, 0, 1, 'u'}, SOCKS_MORE, "", 0, 0, 0},
    {"4: bind refused", V4, {4, 2, 0, 0x50, 10, 0, 0, 1, 0}, SOCKS_REFUSED, "", 0, 0, SOCKS4_REFUSED},
    {"4: port 0 refused", V4, {4, 1, 0, 0, 10, 0, 0, 1, 0}, SOCKS_REFUSED, "", 0, 0, SOCKS4_REFUSED},
    {"4a: host name", V4, Bytes{4, 1, 0, 80, 0, 0, 0, 7, 0} + std::string("localhost", 10), SOCKS_OK, "localhost", 80, 19, 0},
    {"4a: name not ended", V4, Bytes{4, 1, 0, 80, 0, 0, 0, 7, 0} + "local", SOCKS_MORE, "", 0, 0, 0},
    {"4a: empty name", V4, {4, 1, 0, 80, 0, 0, 0, 7, 0, 0}, SOCKS_REFUSED, "", 0, 0, SOCKS4_REFUSED},
    {"4a: name too long", V4, Bytes{4, 1, 0, 80, 0, 0, 0, 7, 0} + kLongName, SOCKS_REFUSED, "", 0, 0, SOCKS4_REFUSED},
    {"4: 0.0.0.0 is an address", V4, {4, 1, 0, 80, 0, 0, 0, 0, 0}, SOCKS_OK, "0.0.0.0", 80, 9, 0},
    {"5 greeting: no authentication offered", V5_GREETING, {5, 2, 2, 0}, SOCKS_OK, "", 0, 4, 0},
    {"5 greeting: methods not all here", V5_GREETING, {5, 3, 0}, SOCKS_MORE, "", 0, 0, 0},
    {"5 greeting: only user/password", V5_GREETING, {5, 1, 2}, SOCKS_REFUSED, "", 0, 0, 0},
    {"5 greeting: no methods", V5_GREETING, {5, 0}, SOCKS_REFUSED, "", 0, 0, 0},
    {"5: IPv4", V5, {5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, SOCKS_OK, "127.0.0.1", 8080, 10, 0},
    {"5: host name", V5, Bytes{5, 1, 0, 3, 9} + "localhost" + std::string("\x01\xBB", 2), SOCKS_OK, "localhost", 443, 16, 0},
    {"5: port not here yet", V5, Bytes{5, 1, 0, 3, 9} + "localhost", SOCKS_MORE, "", 0, 0, 0},
    {"5: IPv6 refused", V5, {5, 1, 0, 4, 0, 0}, SOCKS_REFUSED, "", 0, 0, SOCKS5_ADDRESS_NOT_SUPPORTED},
    {"5: unknown address type", V5, {5, 1, 0, 9}, SOCKS_REFUSED, "", 0, 0, SOCKS5_ADDRESS_NOT_SUPPORTED},
    {"5: BIND refused", V5, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, SOCKS_REFUSED, "", 0, 0, SOCKS5_COMMAND_NOT_SUPPORTED},
    {"5: UDP ASSOCIATE refused early", V5, {5, 3}, SOCKS_REFUSED, "", 0, 0, SOCKS5_COMMAND_NOT_SUPPORTED},
    {"5: name with a zero byte", V5, Bytes{5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}, SOCKS_REFUSED, "", 0, 0, SOCKS5_GENERAL_FAILURE},
    {"5: empty name", V5, {5, 1, 0, 3, 0, 0, 80}, SOCKS_REFUSED, "", 0, 0, SOCKS5_GENERAL_FAILURE},
    {"5: port 0", V5, {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}, SOCKS_REFUSED, "", 0, 0, SOCKS5_GENERAL_FAILURE},
};

TEST(Socks, Requests) {
    for (const SocksCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Past the given bytes lies garbage that must not be read.
        Bytes in = c.in;
        in.push_back(0xEE);
        // Counted from c.in, not from the longer copy, so the added byte stays outside the length
        // the parser is told.
        int n = int(c.in.size());
        SocksRequest r;
        // A greeting yields only a length, with no target or refusal code to compare, so these
        // rows leave the loop before the request checks.
        if (c.kind == V5_GREETING) {
            int32_t length = 0;
            EXPECT_EQ(socks5_greeting(in.data(), n, &length), c.result);
            if (c.result == SOCKS_OK) {
                EXPECT_EQ(length, c.length);
            }
            continue;
        }
        int result = c.kind == V4 ? socks4_parse(in.data(), n, &r) : socks5_parse(in.data(), n, &r);
        EXPECT_EQ(result, c.result);
        if (result == SOCKS_OK) {
            EXPECT_EQ(r.host, c.host);
            EXPECT_EQ(r.port, c.port);
            EXPECT_EQ(r.length, c.length);
        }
        if (result == SOCKS_REFUSED) {
            EXPECT_EQ(r.refusal, c.refusal);
        }
        // Every shorter front of a whole request asks for more, never more than it has.
        for (int k = 0; result == SOCKS_OK && k < n; ++k) {
            // For a 9-byte request k runs from 0 to 8. Only accepted rows are cut short like this,
            // because a refused one may rightly be refused from a shorter front. Overwriting r is
            // fine here, as its fields have been compared by now.
            EXPECT_EQ(c.kind == V4 ? socks4_parse(in.data(), k, &r) : socks5_parse(in.data(), k, &r), SOCKS_MORE) << k;
        }
    }
}

// The SOCKS4 reply is 8 bytes: a zero, the code, then the port and address copied from bytes 2 to
// 7 of the request. The SOCKS5 reply is 10 bytes with an all-zero IPv4 address and port, so it
// needs no request. The buffer has the larger size and serves both.
TEST(Socks, Replies) {
    const uint8_t request[] = {4, 1, 0, 0x50, 10, 0, 0, 1, 0};
    uint8_t out[SOCKS5_REPLY_SIZE];
    socks4_reply(request, SOCKS4_GRANTED, out);
    EXPECT_EQ(Bytes(out, out + SOCKS4_REPLY_SIZE), (Bytes{0, 0x5A, 0, 0x50, 10, 0, 0, 1}));
    socks5_reply(SOCKS5_HOST_UNREACHABLE, out);
    EXPECT_EQ(Bytes(out, out + SOCKS5_REPLY_SIZE), (Bytes{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
