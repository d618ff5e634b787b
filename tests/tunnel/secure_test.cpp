// The secure login between tesselweb and tessel-gateway as real processes:
// secure when both speak it, the original login when either side is on the
// original wire, refusals where a side insists, the serial pinned after a
// secure login, and a frame that fails its check closing the link.
#include "program/secure_pins.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* kPassword = "correct horse";
#ifdef TESSEL_SLOW_BUILD
constexpr size_t kFile = size_t(4) << 20;     // sanitizers: the same paths, fewer bytes
#else
constexpr size_t kFile = size_t(20) << 20;
#endif

// tesselweb with its standard output and error in one pipe, line by line.
struct Tool {
    ChildProcess proc;
    std::vector<std::string> lines;
};

bool tool_start(Tool* t, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TESSEL_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_start(&t->proc, argv, true);
}

// Reads until a line contains the text; false when none did within timeout_ms.
bool tool_wait(Tool* t, const std::string& text, int timeout_ms) {
    for (const std::string& l : t->lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !child_read_line(&t->proc, &line, left)) return false;
        t->lines.push_back(line);
        if (line.find(text) != std::string::npos) return true;
    }
}

// Reads its output to the end; its exit status (-1: killed).
int tool_finish(Tool* t, int timeout_ms) {
    std::string line;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !child_read_line(&t->proc, &line, left)) break;
        t->lines.push_back(line);
    }
    return child_wait(&t->proc, 2000);
}

std::string all_lines(const Tool& t) {
    std::string s;
    for (const std::string& l : t.lines) s += l + "\n";
    return s;
}

std::string gateway_lines(const GatewayProcess& gw) {
    std::string s;
    for (const std::string& l : gw.log) s += l + "\n";
    return s;
}

int local_port(const Tool& t) {
    for (const std::string& l : t.lines) {
        size_t at = l.find("127.0.0.1:");
        if (at != std::string::npos) return std::atoi(l.c_str() + at + 10);
    }
    return 0;
}

class SecureSystem : public ::testing::Test {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    std::string serial = "SEC" + std::to_string(getpid());
    std::string config;

    void SetUp() override {
        // The serials this test pins, in a folder of its own.
        config = temp_dir();
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
    }

    void TearDown() override {
        if (gw.proc.pid > 0) gateway_stop(&gw);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    void start_gateway(const std::vector<std::string>& extra, const char* binary = TESSEL_GATEWAY_BIN) {
        std::string pw = temp_file("gwpw", std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        ASSERT_TRUE(gateway_start(&gw, binary, rv.port, serial, pw, "127.0.0.0/8", extra))
            << "the gateway did not come online";
    }

    bool start_tool(Tool* t, const std::vector<std::string>& extra, const char* password = kPassword) {
        std::string pw = temp_file("pw", std::string(password) + "\n");
        chmod(pw.c_str(), 0600);
        std::vector<std::string> args = {"connect", "--local-addresses", "", "--server",
                                         "127.0.0.1:" + std::to_string(rv.port), "--serial", serial,
                                         "--password-file", pw, "--url",
                                         "http://127.0.0.1:" + std::to_string(web.port) + "/", "--connect-timeout",
                                         "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool_start(t, args);
    }

    std::string page_url(const Tool& t, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(local_port(t)) + "/" + path;
    }
};

// ---- which login two of our programs agree on ---------------------------------

struct MixCase {
    const char* name;
    std::vector<std::string> gateway_args;
    std::vector<std::string> tool_args;
    const char* password;
    const char* gateway_says;       // a line of the gateway's log
    bool works;                     // the page arrives; else the tool exits
    const char* tool_says;          // a line of the tool's
    int status;                     // its exit status (0: stopped after the page)
    size_t file;                    // bytes of a file that must arrive intact too
    const char* gateway_never;      // text no line of the gateway's log has (null: none)
};

void PrintTo(const MixCase& c, std::ostream* os) {
    *os << c.name;
}

class SecureMix : public SecureSystem, public ::testing::WithParamInterface<MixCase> {};

TEST_P(SecureMix, AgreeOnTheLoginOrRefuseIt) {
    const MixCase& c = GetParam();
    start_gateway(c.gateway_args);
    Tool tool;
    ASSERT_TRUE(start_tool(&tool, c.tool_args, c.password));
    if (c.works) {
        ASSERT_TRUE(tool_wait(&tool, "Port:", 30000)) << all_lines(tool);
        std::string page;
        ASSERT_EQ(curl({"-sf", page_url(tool, "index.html")}, &page), 0);
        EXPECT_EQ(page, file_bytes(web.dir + "/site/index.html"));
        if (c.file > 0) {
            std::string big = web_add_file(&web, "big.bin", c.file, 5);
            std::string out = temp_dir() + "/big.bin";
            ASSERT_EQ(curl({"-sf", "-o", out, page_url(tool, "big.bin")}, nullptr), 0);
            EXPECT_TRUE(file_bytes(out) == big) << "the file arrived changed";
        }
        child_signal(&tool.proc, SIGINT);
    }
    EXPECT_EQ(tool_finish(&tool, 30000), c.status) << all_lines(tool);
    EXPECT_TRUE(tool_wait(&tool, c.tool_says, 0)) << all_lines(tool);
    EXPECT_TRUE(gateway_wait_log(&gw, c.gateway_says, 5000)) << c.gateway_says << "\n" << gateway_lines(gw);
    if (c.gateway_never != nullptr) {
        EXPECT_EQ(gateway_count_log(&gw, c.gateway_never, 500), 0) << c.gateway_never;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SecureMix,
    ::testing::Values(
        MixCase{"BothSecure", {}, {}, kPassword, "(secure)", true, "is now pinned to the secure login", 0, kFile,
                "(plain)"},
        MixCase{"GatewayOriginal", {"--no-extensions"}, {}, kPassword, "(plain)", true, "Port:", 0, 0, nullptr},
        MixCase{"ToolOriginal", {}, {"--no-extensions"}, kPassword, "(plain)", true, "Port:", 0, 0, nullptr},
        MixCase{"SecureOnlyRefusesOriginalTool", {"--secure-only"}, {"--no-extensions"}, kPassword,
                "refused the plain login: --secure-only", false, "the gateway closed the link", 6, 0, "accepted"},
        // The password is not sent: no login of any kind reaches the gateway.
        MixCase{"RequireSecureRefusesOriginalGateway", {"--no-extensions"}, {"--require-secure"}, kPassword,
                " up with ", false,
                "(the gateway no longer offers a secure login: refusing to send the password)", 7, 0, "login"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureSystem, RefusedSecureLoginIsCountedAndClosesTheLink) {
    start_gateway({});
    Tool tool;
    ASSERT_TRUE(start_tool(&tool, {}, "wrong horse"));
    EXPECT_EQ(tool_finish(&tool, 30000), 5) << all_lines(tool);
    EXPECT_TRUE(tool_wait(&tool,
                          "网关密码错误！ (the secure login failed: the password was refused, or the gateway is not "
                          "the real one)",
                          0))
        << all_lines(tool);
    // Counted in the pace of attempts from its source, as a refused login.
    EXPECT_TRUE(gateway_wait_log(&gw, "the secure login failed (wrong password, or not our tool)", 5000));
    // By the tool, which has its refusal, or by the gateway 2 s later.
    EXPECT_TRUE(gateway_wait_log(&gw, "link 1 closed: ", 5000)) << gateway_lines(gw);
    EXPECT_FALSE(secure_pin_known(serial));
}

TEST_F(SecureSystem, PinnedSerialRefusesTheOriginalLoginAfterwards) {
    start_gateway({});
    {
        Tool tool;
        ASSERT_TRUE(start_tool(&tool, {}));
        ASSERT_TRUE(tool_wait(&tool, "is now pinned to the secure login", 30000)) << all_lines(tool);
        child_signal(&tool.proc, SIGINT);
        EXPECT_EQ(tool_finish(&tool, 10000), 0);
    }
    EXPECT_TRUE(secure_pin_known(serial));
    EXPECT_EQ(file_bytes(config + "/Tessel/secure-serials"), serial + "\n");

    // The same serial, now on the original wire: an impostor would look so.
    // Our service would refuse it the serial, which its key is bound to; a
    // service that binds nothing (here: a fresh one) takes it.
    ASSERT_EQ(gateway_stop(&gw), 0);
    rendezvous_stop(&rv);
    ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
    start_gateway({"--no-extensions"});
    Tool again;
    ASSERT_TRUE(start_tool(&again, {}));
    EXPECT_EQ(tool_finish(&again, 30000), 7) << all_lines(again);
    EXPECT_TRUE(tool_wait(&again, "the gateway no longer offers a secure login: refusing to send the password", 0));
    EXPECT_EQ(gateway_count_log(&gw, "login", 1000), 0) << "no login reached the gateway";
}

TEST_F(SecureSystem, FrameFailingItsCheckClosesTheLinkAndDeliversNothing) {
    start_gateway({}, TESSEL_FORGING_GATEWAY_BIN);
    Tool tool;
    ASSERT_TRUE(start_tool(&tool, {}));
    ASSERT_TRUE(tool_wait(&tool, "Port:", 30000)) << all_lines(tool);
    std::string page;
    curl({"-s", "--max-time", "20", page_url(tool, "index.html")}, &page);
    EXPECT_EQ(page, "") << "no byte of the changed frame reached the browser";
    EXPECT_EQ(tool_finish(&tool, 30000), 6) << all_lines(tool);
    EXPECT_TRUE(tool_wait(&tool, "a frame from the gateway failed its authentication check", 0)) << all_lines(tool);
}

}  // namespace
