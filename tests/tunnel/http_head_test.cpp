// HTTP proxy request heads: the target taken from them and the head the web
// server gets.
#include "tunnel/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds raw proxy request heads to the parser and checks the target it takes from them and the
// head rebuilt for the web server. A row flows through parse_request_head, which yields a record
// with host, port and head length, then through build_request_head if the port is not 0, and the
// record is freed at the end. A null record means that no whole head is there yet, while a whole
// head that cannot be served gives a record with port 0. Further tests cover the count of bytes
// given, the body's start and an output that does not fit.
struct HeadCase {
    const char* name;
    std::string in;
    // Compared only when the port is not 0, so the host in a refused row goes unchecked.
    std::string host;
    int port;
    std::string out;                // rewritten head; "" when not served (port 0)
};

// The request line is rebuilt from its first three tokens with single spaces, and the scheme and
// authority are cut from the target. A Connection or Proxy-Connection line is replaced where it
// stands; without either, "Connection: close" goes last. The long rows sit at the limits: an
// authority of 1020 + 3 for ":80" is 1023, a request line of 20 + 4066 + 9 is 4095, and a header
// line of 3 + 4092 is 4095.
const HeadCase kCases[] = {
    {"absolute address with port and query", "GET http://10.0.0.5:8080/a/b?x=1 HTTP/1.1\r\nHost: 10.0.0.5:8080\r\n\r\n",
     "10.0.0.5", 8080, "GET /a/b?x=1 HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nConnection: close\r\n\r\n"},
    {"no port is 80", "GET http://10.0.0.5/ HTTP/1.0\r\n\r\n", "10.0.0.5", 80, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
    {"https without port is 80 too", "GET https://10.0.0.5/ HTTP/1.1\r\n\r\n", "10.0.0.5", 80,
     "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
    {"host name", "POST http://localhost:81/f HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "localhost", 81,
     "POST /f HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
    {"no slash after the authority", "GET http://10.0.0.5 HTTP/1.1\r\n\r\n", "", 0, ""},
    {"no scheme", "GET /index.html HTTP/1.1\r\n\r\n", "", 0, ""},
    {"two tokens", "GET http://10.0.0.5/\r\n\r\n", "", 0, ""},
    {"runs of spaces and a fourth token", "GET  http://10.0.0.5/x   HTTP/1.1 extra\r\n\r\n", "10.0.0.5", 80,
     "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"},
    {"Proxy-Connection becomes Connection: Close",
     "GET http://10.0.0.5/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n", "10.0.0.5", 80,
     "GET / HTTP/1.1\r\nConnection: Close\r\nAccept: */*\r\n\r\n"},
    {"in any letter case", "GET http://10.0.0.5/ HTTP/1.1\r\nproxy-connection: keep-alive\r\n\r\n", "10.0.0.5", 80,
     "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n"},
    {"Connection becomes close, once",
     "GET http://10.0.0.5/ HTTP/1.1\r\nconnection: keep-alive, Upgrade\r\nProxy-Connection: keep-alive\r\n\r\n",
     "10.0.0.5", 80, "GET / HTTP/1.1\r\nconnection: close\r\n\r\n"},
    {"headers byte for byte, a line without colon dropped",
     "GET http://10.0.0.5/ HTTP/1.1\r\nHost: 10.0.0.5\r\nno colon here\r\nX-A:b:c \r\nX-Empty:\r\n\r\n", "10.0.0.5", 80,
     "GET / HTTP/1.1\r\nHost: 10.0.0.5\r\nX-A:b:c \r\nX-Empty:\r\nConnection: close\r\n\r\n"},
    {"CONNECT keeps its request line", "CONNECT 10.0.0.5:8443 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\n\r\n", "10.0.0.5", 8443,
     "CONNECT 10.0.0.5:8443 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\nConnection: close\r\n\r\n"},
    {"CONNECT without port is 80", "connect 10.0.0.5 HTTP/1.1\r\n\r\n", "10.0.0.5", 80,
     "connect 10.0.0.5 HTTP/1.1\r\nConnection: close\r\n\r\n"},
    {"port out of range", "CONNECT 10.0.0.5:65536 HTTP/1.1\r\n\r\n", "10.0.0.5", 0, ""},
    {"port not a number", "GET http://10.0.0.5:x/ HTTP/1.1\r\n\r\n", "10.0.0.5", 0, ""},
    {"empty host", "GET http://:80/ HTTP/1.1\r\n\r\n", "", 0, ""},
    {"authority over 1023", "GET http://" + std::string(1021, 'a') + ":80/ HTTP/1.1\r\n\r\n", "", 0, ""},
    {"authority of 1023", "GET http://" + std::string(1020, 'a') + ":80/ HTTP/1.1\r\n\r\n", std::string(1020, 'a'), 80,
     "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
    {"request line over 4095", "GET http://10.0.0.5/" + std::string(4080, 'p') + " HTTP/1.1\r\n\r\n", "", 0, ""},
    {"request line of 4095", "GET http://10.0.0.5/" + std::string(4066, 'p') + " HTTP/1.1\r\n\r\n", "10.0.0.5", 80,
     "GET /" + std::string(4066, 'p') + " HTTP/1.1\r\nConnection: close\r\n\r\n"},
    {"header line over 4095", "GET http://10.0.0.5/ HTTP/1.1\r\nX: " + std::string(4093, 'v') + "\r\n\r\n", "10.0.0.5", 0, ""},
    {"header line of 4095", "GET http://10.0.0.5/ HTTP/1.1\r\nX: " + std::string(4092, 'v') + "\r\n\r\n", "10.0.0.5", 80,
     "GET / HTTP/1.1\r\nX: " + std::string(4092, 'v') + "\r\nConnection: close\r\n\r\n"},
};

TEST(HttpHead, TargetAndRewrittenHead) {
    for (const HeadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpRequestHead* head = parse_request_head(reinterpret_cast<const uint8_t*>(c.in.data()), int(c.in.size()));
        // Refused rows need a record as well: null would mean an incomplete head, not a bad one.
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->port, c.port);
        // Holds for refused rows too, so a caller knows where the head ends even when it will not
        // serve it.
        EXPECT_EQ(head->head_length, int(c.in.size()));
        if (c.port != 0) {
            EXPECT_EQ(head->host, c.host);
            char out[HEAD_MAX];
            int n = build_request_head(head, out, HEAD_MAX);
            ASSERT_GT(n, 0);
            // Built from the returned count, so the check does not depend on a closing zero in
            // out.
            EXPECT_EQ(std::string(out, size_t(n)), c.out);
        }
        http_head_free(head);
    }
}

TEST(HttpHead, NoWholeHeadNoRecord) {
    // The second text is given its length of 36, or the string would end at the zero byte: 31
    // bytes of request line, the zero, then four bytes that look like the end of a head.
    const std::string cases[] = {
        "GET http://10.0.0.5/ HTTP/1.1\r\nHost: x\r\n",         // the empty line comes in a later read
        std::string("GET http://10.0.0.5/ HTTP/1.1\r\n\0\r\n\r\n", 36),  // a zero byte ends the text
        "",
    };
    for (const std::string& in : cases) {
        EXPECT_EQ(parse_request_head(reinterpret_cast<const uint8_t*>(in.data()), int(in.size())), nullptr) << in;
    }
    // Nothing past the count is looked at.
    std::string in = "GET http://10.0.0.5/ HTTP/1.1\r\n\r\n";
    // The count leaves out the last \n, although it lies in memory right behind.
    EXPECT_EQ(parse_request_head(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()) - 1), nullptr);
}

TEST(HttpHead, BodyFollowsTheHead) {
    std::string in = "POST http://10.0.0.5/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    HttpRequestHead* head = parse_request_head(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
    ASSERT_NE(head, nullptr);
    // head_length includes the empty line, which makes it the offset of the first body byte.
    EXPECT_EQ(in.substr(size_t(head->head_length)), "body");
    http_head_free(head);
}

TEST(HttpHead, RewrittenHeadThatDoesNotFitIsRefused) {
    // A head that fills the whole read has no room left for "Connection: close".
    std::string in = "GET http://1.2.3.4/ HTTP/1.1\r\n";
    while (in.size() + 4000 < HEAD_MAX) in += "X: " + std::string(3990, 'v') + "\r\n";
    in += "Y: " + std::string(HEAD_MAX - in.size() - 7, 'w') + "\r\n\r\n";
    // The 7 taken off the last line's filler are "Y: " and the closing \r\n\r\n, so the head fills
    // HEAD_MAX to the byte. The X lines stay at 3993 characters, below the limit for a line.
    ASSERT_EQ(in.size(), size_t(HEAD_MAX));
    HttpRequestHead* head = parse_request_head(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
    ASSERT_NE(head, nullptr);
    // The head itself is acceptable, so the failure below comes from the missing room alone.
    ASSERT_EQ(head->port, 80);
    char out[HEAD_MAX];
    EXPECT_EQ(build_request_head(head, out, HEAD_MAX), -1);
    EXPECT_EQ(build_request_head(head, out, 40), -1);
    http_head_free(head);
}

}  // namespace
