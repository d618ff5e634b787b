// Known answers that guard the wire: bytes worked out from the formats
// alone, independently of the code, for the cipher, a whole datagram and
// the text payloads. If one of these changes, a peer built elsewhere no
// longer understands us.
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "core/wire/tea.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Compares what the cipher, the datagram builder and the message formatters produce with fixed
// bytes and texts. Inputs that would otherwise vary, such as the time stamp, are passed in, so the
// results are the same on each run. The cipher and datagram tests also go the other way and
// recover the text from the scrambled bytes. This helper turns a raw buffer into a vector, so that
// one comparison covers both length and content.
std::vector<uint8_t> bytes_of(const uint8_t* p, int n) {
    return std::vector<uint8_t>(p, p + n);
}

}  // namespace

TEST(KnownAnswer, Tea8Block) {
    // The expected block holds for this round constant only. The constant is process-wide, so a
    // different one stops the test here instead of showing up as a puzzling mismatch of bytes.
    ASSERT_EQ(tea_round_constant(), 0x7F4A7C15u);
    const uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    uint8_t block[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    tea8_encrypt(block, key);
    const std::vector<uint8_t> expected = {0xa9, 0xf4, 0x8d, 0xad, 0x74, 0x8e, 0x4a, 0x58};
    EXPECT_EQ(bytes_of(block, 8), expected);
    tea8_decrypt(block, key);
    // The block has no zero byte at its end, so the string is given its length of 8.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), "ABCDEFGH");
}

// A login for the id "GW-1", stamped 1700000000 s 123456 us, sequence 42.
TEST(KnownAnswer, WholeDatagram) {
    const std::vector<uint8_t> expected = {
        0x56, 0x01,                 // magic, version
        0x10, 0x07,                 // MSG_LOGIN
        0x65, 0x53, 0xf1, 0x00,     // seconds 1700000000
        0x00, 0x01, 0xe2, 0x40,     // microseconds 123456
        0x00, 0x00, 0x00, 0x2a,     // sequence 42
        0x00, 0x08,                 // payload length: "GW-1", its zero byte, padding to one block
        0x00, 0x00,                 // reserved
        // "GW-1\0\0\0\0" under TEA-8 keyed with the first 16 header bytes
        0x72, 0x85, 0x39, 0xf5, 0x6b, 0xf2, 0xd3, 0x49,
    };
    uint8_t buf[DGRAM_MAX_SIZE];
    // The time is passed in because it sits in header bytes 4 to 11, which are part of the
    // payload's key. Another time would change the last eight bytes as well as the header.
    int len = dgram_build_at(buf, MSG_LOGIN, "GW-1", 42, 1700000000u, 123456u);
    EXPECT_EQ(bytes_of(buf, len), expected);

    std::vector<uint8_t> received = expected;
    // Gives the datagram a full-sized buffer, as the other tests do. The length passed on is still
    // the 28 bytes of expected; the added zeros do not count as received, and dgram_open refuses a
    // length that disagrees with the header.
    received.resize(DGRAM_MAX_SIZE);
    DgramHeader h;
    ASSERT_EQ(dgram_open(received.data(), int(expected.size()), &h), 1);
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(received.data(), int(expected.size()), text, sizeof text);
    EXPECT_STREQ(text, "GW-1");
    EXPECT_EQ(h.seq, 42u);
}

TEST(KnownAnswer, TextPayloads) {
    char out[DGRAM_MAX_TEXT + 1];
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers, and formatters
        // with different arguments fit one table. A new row has to keep its values inside the
        // lambda.
        int (*format)(char*, int);
        const char* expected;
    } cases[] = {
        {"server probe answer",
         [](char* o, int n) { return msg_format_server_probe_answer(o, n, "198.51.100.7", 40001); },
         "198.51.100.7:40001"},
        {"NAT test request", [](char* o, int n) { return msg_format_nat_test_request(o, n, "192.0.2.2", 8888, 3); },
         "192.0.2.2|8888|3"},
        {"NAT test reply", [](char* o, int n) { return msg_format_nat_test_reply(o, n, 2); }, "2"},
        {"login answer", [](char* o, int n) { return msg_format_login_answer(o, n, ANSWER_ACCEPTED, 5, 300, 0); },
         "1|5|300|0|0|0|0"},
        {"keep-alive", [](char* o, int n) { return msg_format_keepalive(o, n, "GW-1", 22, 4, 0); },
         "GW-1|22|4|2|0|0"},
        {"anonymous keep-alive", [](char* o, int n) { return msg_format_keepalive(o, n, "a1b2", 22, 2, 1); },
         "a1b2|22|2|2|0|1"},
        {"keep-alive answer", [](char* o, int n) { return msg_format_keepalive_answer(o, n, ANSWER_REFUSED, 30, 0); },
         "0|30|0"},
        {"link answer", [](char* o, int n) { return msg_format_link_answer(o, n, LINK_ANSWER_ONLINE, 7); }, "1|7"},
        {"link request",
         [](char* o, int n) {
             // The three empty strings at the end still get their separators, hence "40000|||":
             // the text has eleven fields whether or not they are filled.
             LinkRequestText r = {"GW-1", 0, "a1b2", 7, 22, 4, "10.1.2.3", 40000, "", "", ""};
             return msg_format_link_request(o, n, &r);
         },
         "GW-1|0|a1b2|7|22|4|10.1.2.3|40000|||"},
        {"forwarded link request",
         [](char* o, int n) {
             // Here the empty field is in the middle and shows as "2||41000", so the later fields
             // keep their positions.
             LinkRequestText r = {"a1b2", 7, "GW-1", 3, 22, 2, "", 41000, "203.0.113.9:41000", "192.0.2.1:8890",
                                  "192.0.2.1:8891"};
             return msg_format_link_request(o, n, &r);
         },
         "a1b2|7|GW-1|3|22|2||41000|203.0.113.9:41000|192.0.2.1:8890|192.0.2.1:8891"},
        {"probe", [](char* o, int n) { return msg_format_probe(o, n, "GW-1", 3, "a1b2", 7, 2, 1, "10.1.2.3", 40000); },
         "GW-1|3|a1b2|7|2|1|10.1.2.3|40000"},
        {"probe answer",
         [](char* o, int n) {
             // The second, fourth and fifth values are passed as text and the times as numbers; in
             // the message they look alike.
             return msg_format_probe_answer(o, n, "a1b2", "7", "GW-1", "3", "2", 1700000000, 123456, 1, "10.1.2.3",
                                            40000);
         },
         "a1b2|7|GW-1|3|2|1700000000|123456|1|10.1.2.3|40000"},
        {"heartbeat", [](char* o, int n) { return msg_format_heartbeat(o, n, 40, 1234u, 5u); }, "40|1234|5"},
    };
    for (const Case& c : cases) {
        int n = c.format(out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.name;
        // The returned length leaves out the closing zero byte: "1|7" gives 3.
        EXPECT_EQ(n, int(std::strlen(c.expected))) << c.name;
    }
}
