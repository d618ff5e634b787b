// The front end's pieces that need no tunnel: ParseUrl, the status texts and
// the pace of the rates line.
#include "cli/status.h"
#include "program/exit_status.h"
#include "tunnel/tunnel.h"
#include "tunnel/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace cli;

// Calls three kinds of helper directly with fixed input: the address parser, the status texts with
// their exit statuses, and the decision whether a status line is due. Each UrlCase row goes
// through one parameterized test, which compares the result code first and the parts only after
// URL_OK, so host, port and path in a refused row are mere fillers. The pace test hands one
// StatusPrinter through a fixed order of calls, because each answer depends on what was printed
// before; its times are offsets from one start, so nothing sleeps.
struct UrlCase {
    const char* text;
    int result;
    const char* host;
    int port;
    const char* path;
};

// GoogleTest finds this by argument-dependent lookup when it names a failing row; without it the
// struct would be shown as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.text;
}

class ParseUrlCases : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlCases, HostPortPath) {
    const UrlCase& c = GetParam();
    UrlParts url;
    // ASSERT leaves the test on a wrong result, so the parts are not read after a parse that
    // failed unexpectedly.
    ASSERT_EQ(ParseUrl(c.text, &url), c.result) << c.text;
    if (c.result != URL_OK) return;
    EXPECT_STREQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_STREQ(url.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlCases,
    ::testing::Values(UrlCase{"http://192.168.1.10/cgi/index.htm", URL_OK, "192.168.1.10", 80, "cgi/index.htm"},
                      UrlCase{"https://192.168.1.10", URL_OK, "192.168.1.10", 443, ""},
                      UrlCase{"http://192.168.1.10:8080", URL_OK, "192.168.1.10", 8080, ""},
                      UrlCase{"ftp://192.168.1.10:21", URL_OK, "192.168.1.10", 21, ""},
                      UrlCase{"http://10.0.0.5abc/x", URL_OK, "10.0.0.5", 80, "x"},
                      UrlCase{"http://010.0.0.5:0080/a/b?c", URL_OK, "10.0.0.5", 80, "a/b?c"},
                      UrlCase{"http://10.0.0.5:", URL_OK, "10.0.0.5", 80, ""},
                      UrlCase{"HTTP://192.168.1.10", URL_BAD, "", 0, ""},
                      UrlCase{"ftp://192.168.1.10", URL_BAD, "", 0, ""},
                      UrlCase{"http://router.local/", URL_BAD, "", 0, ""},
                      UrlCase{"http://192.168.1.256/", URL_BAD, "", 0, ""},
                      UrlCase{"http://192.168.1/", URL_BAD, "", 0, ""},
                      UrlCase{"192.168.1.10", URL_BAD, "", 0, ""},
                      UrlCase{"", URL_BAD, "", 0, ""},
                      UrlCase{"http://10.0.0.5:0", URL_BAD, "", 0, ""},
                      UrlCase{"http://10.0.0.5:65536", URL_BAD, "", 0, ""},
                      UrlCase{"http://10.0.0.5:99999999999999999999", URL_BAD, "", 0, ""},
                      UrlCase{"http://-1.0.0.5/", URL_BAD, "", 0, ""}));

TEST(ParseUrl, OverlongTextIsRefused) {
    UrlParts url;
    std::string text = "http://10.0.0.1/" + std::string(4079, 'a');
    ASSERT_EQ(text.size(), 4095u);
    EXPECT_EQ(ParseUrl(text.c_str(), &url), URL_OK);
    EXPECT_EQ(std::string(url.path).size(), 4079u);
    text += "a";
    EXPECT_EQ(ParseUrl(text.c_str(), &url), URL_BAD);
}

TEST(StatusText, EachResultHasTheWindowsText) {
    LinkInfo info = {};
    info.conn_type = 2;
    info.send_rate = 1.5f;
    info.recv_rate = 1234.567f;
    // Rates are rounded to two decimals: 1234.567 shows as 1234.57.
    EXPECT_EQ(status_text(1, 4321, info), "Port:4321 Type:2 Send:1.50KB/s Recv:1234.57KB/s");
    EXPECT_EQ(status_text(0, 4321, info), "正在连接……");
    EXPECT_EQ(status_text(LINK_PEER_OFFLINE, 4321, info), "网关不在线！");
    EXPECT_EQ(status_text(TUNNEL_STATUS_LOGIN_REFUSED, 4321, info), "网关密码错误！");
    EXPECT_EQ(status_text(LINK_TIMED_OUT, 4321, info), "连接失败 Ret:-3");
    EXPECT_EQ(status_text(TUNNEL_STATUS_LOGIN_FAILED, 4321, info), "连接失败 Ret:-9");
    // The secure login's refusal is the same verdict to the user; its reason
    // says that the gateway may not be the real one.
    EXPECT_EQ(status_text(TUNNEL_STATUS_SECURE_REFUSED, 4321, info), "网关密码错误！");
    EXPECT_EQ(failure_line(TUNNEL_STATUS_PLAIN_REFUSED),
              "连接失败 Ret:-13 (the gateway no longer offers a secure login: refusing to send the password)");
    // The two refusals end in different exit statuses, so a caller can tell a refused password
    // from a gateway without a secure login.
    EXPECT_EQ(failure_exit_status(TUNNEL_STATUS_SECURE_REFUSED, false), EXIT_PASSWORD_REFUSED);
    EXPECT_EQ(failure_exit_status(TUNNEL_STATUS_PLAIN_REFUSED, false), EXIT_NOT_SECURE);
    EXPECT_EQ(failure_exit_status(TUNNEL_STATUS_FORGED_FRAME, false), EXIT_LINK_LOST);
}

TEST(StatusPace, ChangesPrintAtOnceButRatesAtMostOnceASecond) {
    using namespace std::chrono;
    StatusPrinter p;
    auto t0 = steady_clock::now();
    EXPECT_TRUE(status_should_print(&p, "正在连接……", false, t0));
    EXPECT_FALSE(status_should_print(&p, "正在连接……", false, t0 + milliseconds(200)));
    // Only 400 ms have passed since the last print, but the change from a text to rates is not
    // held back.
    EXPECT_TRUE(status_should_print(&p, "Port:1 Type:2 Send:0.00KB/s Recv:0.00KB/s", true, t0 + milliseconds(400)));
    EXPECT_FALSE(status_should_print(&p, "Port:1 Type:2 Send:9.00KB/s Recv:0.00KB/s", true, t0 + milliseconds(600)));
    // Exactly 1000 ms after the rates line printed at 400. The one held back at 600 neither
    // restarted the second nor counted as shown, although its text is the same.
    EXPECT_TRUE(status_should_print(&p, "Port:1 Type:2 Send:9.00KB/s Recv:0.00KB/s", true, t0 + milliseconds(1400)));
    // A failure after a rates line is shown at once.
    EXPECT_TRUE(status_should_print(&p, "连接失败 Ret:-3", false, t0 + milliseconds(1600)));
}
