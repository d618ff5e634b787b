// One slow browser must not hold up the other connections of a tunnel:
// tesselweb, tessel-gateway, the rendezvous service and nginx as real
// processes, with a browser connection that stops reading and one that
// reads slowly beside a normal download and small page loads. Between our
// own peers (flow control per connection) the stalled connection stays open
// and finally gets every byte; on the original stream it is closed after
// 3 s without progress, and what it got is the front of the answer. The
// same for a web server that stops reading an upload, at the gateway.
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include "tunnel/frames/credit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* kPassword = "correct horse";
#ifdef TESSEL_SLOW_BUILD
constexpr size_t kStalledFile = size_t(16) << 20;    // sanitizers: the same paths, fewer bytes
constexpr size_t kDownloadFile = size_t(4) << 20;
#else
constexpr size_t kStalledFile = size_t(64) << 20;
constexpr size_t kDownloadFile = size_t(16) << 20;
#endif
constexpr size_t kSlowFile = size_t(2) << 20;

struct FlowMode {
    const char* name;
    std::vector<std::string> gateway_args;
    std::vector<std::string> tool_args;
    bool credit;                    // flow control per connection agreed
};

void PrintTo(const FlowMode& m, std::ostream* os) {
    *os << m.name;
}

// A browser connection of the test's own: sends a GET, reads as told.
struct RawGet {
    int sock = -1;
    std::string got;
    ~RawGet() {
        if (sock >= 0) close(sock);
    }
};

// Connects with a small receive buffer, so that a reader that stops stops
// the bytes soon, and asks for the path.
bool raw_get(RawGet* g, int port, const std::string& path) {
    g->sock = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16384;
    setsockopt(g->sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(g->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    std::string req = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return send(g->sock, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
}

// Reads up to max bytes per wake-up, pausing pause_ms between reads, until
// the end or timeout_ms. True when the connection ended.
bool read_to_end(RawGet* g, size_t max, int pause_ms, int timeout_ms) {
    std::vector<char> buf(max);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        pollfd p = {g->sock, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(g->sock, buf.data(), buf.size(), 0);
        if (n <= 0) return true;
        g->got.append(buf.data(), size_t(n));
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return false;
}

// The body of an HTTP answer ("" without a whole head).
std::string body_of(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class FlowControl : public ::testing::TestWithParam<FlowMode> {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    ChildProcess tool;
    std::string serial = "FLOW" + std::to_string(getpid());
    int port = 0;

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", temp_dir().c_str(), 1);
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
    }

    void TearDown() override {
        if (tool.pid > 0) {
            child_signal(&tool, SIGINT);
            child_wait(&tool, 10000);
        }
        if (gw.proc.pid > 0) gateway_stop(&gw);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    // Gateway and tool up, logged in; port is the tool's local port. The
    // tool's target is nginx, or the given port.
    void start(const FlowMode& m, int target_port = 0) {
        std::string gpw = temp_file("gwpw", std::string(kPassword) + "\n");
        chmod(gpw.c_str(), 0600);
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial, gpw, "127.0.0.0/8", m.gateway_args));
        std::string pw = temp_file("pw", std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--local-addresses", "", "--server",
                                         "127.0.0.1:" + std::to_string(rv.port), "--serial", serial,
                                         "--password-file", pw, "--url",
                                         "http://127.0.0.1:" + std::to_string(target_port ? target_port : web.port) + "/",
                                         "--connect-timeout",
                                         "30"};
        argv.insert(argv.end(), m.tool_args.begin(), m.tool_args.end());
        ASSERT_TRUE(child_start(&tool, argv, true));
        std::string line;
        ASSERT_TRUE(child_wait_for(&tool, "http://127.0.0.1:", &line, 10000));
        port = std::atoi(line.c_str() + std::string("http://127.0.0.1:").size());
        ASSERT_TRUE(child_wait_for(&tool, "Port:", &line, 30000)) << "the tool did not log in";
    }

    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
};

TEST_P(FlowControl, StalledAndSlowBrowsersHoldUpOnlyThemselves) {
    const FlowMode& m = GetParam();
    std::string big = web_add_file(&web, "big.bin", kStalledFile, 1);
    std::string slow_file = web_add_file(&web, "slow.bin", kSlowFile, 2);
    std::string download = web_add_file(&web, "download.bin", kDownloadFile, 3);
    std::string page = file_bytes(web.dir + "/site/index.html");
    start(m);
    EXPECT_EQ(gateway_count_log(&gw, " fast: flow control per connection", 500) > 0, m.credit);

    // A browser that asks for the big file and never reads.
    RawGet stalled;
    ASSERT_TRUE(raw_get(&stalled, port, "big.bin"));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // One that reads slowly (about 800 KB/s), and a normal download.
    RawGet slow;
    ASSERT_TRUE(raw_get(&slow, port, "slow.bin"));
    bool slow_ended = false;
    std::thread slow_reader([&] { slow_ended = read_to_end(&slow, 16384, 20, 120000); });
    std::string out = temp_dir() + "/download.bin";
    int download_status = -1;
    std::thread downloader([&] { download_status = curl({"-sf", "-o", out, url("download.bin")}, nullptr); });

    // Small pages load meanwhile, each within a few seconds, even on the
    // original stream, where the stalled browser holds its link for 3 s.
    for (int i = 0; i < 3; ++i) {
        std::string got;
        EXPECT_EQ(curl({"-sf", "--max-time", "10", url("index.html")}, &got), 0) << "page " << i;
        EXPECT_EQ(got, page);
    }
    downloader.join();
    slow_reader.join();
    EXPECT_EQ(download_status, 0);
    EXPECT_TRUE(file_bytes(out) == download) << "the download arrived changed";
    EXPECT_TRUE(slow_ended);
    EXPECT_TRUE(body_of(slow.got) == slow_file) << "the slow reader got " << slow.got.size() << " bytes";

    // The stalled browser reads at last.
    bool ended = read_to_end(&stalled, 1 << 20, 0, 120000);
    ASSERT_TRUE(ended);
    std::string stalled_body = body_of(stalled.got);
    if (m.credit) {
        // Held only itself, for as long as it liked: every byte, in order.
        EXPECT_EQ(stalled_body.size(), big.size());
        EXPECT_TRUE(stalled_body == big) << "the stalled download arrived changed";
    } else {
        // Closed after 3 s without progress: the front of the file, unchanged.
        EXPECT_LT(stalled_body.size(), big.size());
        EXPECT_TRUE(big.compare(0, stalled_body.size(), stalled_body) == 0) << "what arrived was changed";
    }
}

// The process's resident memory in KiB, or -1.
long rss_kib(int pid) {
    std::string status = file_bytes("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Many browsers that ask for a file and stop reading: the bytes waiting for
// them in the tool stay within its budget (with credit, each holds a few
// starting windows at most; without, all of them at most the budget),
// while a download beside them arrives whole.
TEST_P(FlowControl, ManyStalledBrowsersStayWithinTheBudget) {
    const FlowMode& m = GetParam();
#ifdef TESSEL_SLOW_BUILD
    constexpr int kStalled = 12;
    constexpr size_t kFile = size_t(2) << 20;
#else
    constexpr int kStalled = 48;                            // 96 MiB at a full buffer each
    constexpr size_t kFile = size_t(4) << 20;
#endif
    std::string stall_file = web_add_file(&web, "stall.bin", kFile, 4);
    std::string download = web_add_file(&web, "download.bin", kDownloadFile, 3);
    start(m);
    long before = rss_kib(tool.pid);
    ASSERT_GT(before, 0);

    // On the original stream each of them holds the link for up to 3 s in
    // turn (the bytes behind its held frame reach the next one only then):
    // fewer, so that the web server does not give up on the download.
    const int count = m.credit ? kStalled : kStalled / 6;
    std::vector<RawGet> stalled(static_cast<size_t>(count));
    for (RawGet& g : stalled) ASSERT_TRUE(raw_get(&g, port, "stall.bin"));
    std::string out = temp_dir() + "/download.bin";
    int download_status = -1;
    std::thread downloader([&] { download_status = curl({"-sf", "-o", out, url("download.bin")}, nullptr); });
    long peak = before;
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peak = std::max(peak, rss_kib(tool.pid));
    }
    downloader.join();
    EXPECT_EQ(download_status, 0);
    EXPECT_TRUE(file_bytes(out) == download) << "the download arrived changed";
#ifndef TESSEL_SLOW_BUILD
    // The sanitizers' own bookkeeping of freed blocks would count here.
    long budget_kib = (CREDIT_LINK_BUDGET + long(count) * CREDIT_START) / 1024;
    EXPECT_LT(peak - before, budget_kib + 8 * 1024) << "the tool grew from " << before << " KiB";
    // What the kernel's buffers took for them before they stalled did not
    // count as keeping up: each widened by a few starting windows at most,
    // and most of the link's budget stays for the download (counting only
    // the tool's own buffers, they took all of it: about 30 MiB here).
    if (m.credit) {
        EXPECT_LT(peak - before, long(count) * 4 * CREDIT_START / 1024 + 4 * 1024)
            << "the tool grew from " << before << " KiB";
    }
#endif

    // The stalled browsers read at last.
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(read_to_end(&stalled[size_t(i)], 1 << 20, 0, 60000)) << "stalled browser " << i;
        std::string body = body_of(stalled[size_t(i)].got);
        if (m.credit) {
            EXPECT_TRUE(body == stall_file) << "stalled browser " << i << " got " << body.size() << " bytes";
        } else {
            // Closed by the stall rule, or served whole: the front of the file, unchanged.
            EXPECT_TRUE(stall_file.compare(0, body.size(), body) == 0) << "what browser " << i << " got was changed";
        }
    }
}

// A web server of the test's own: the first connection is never read; the
// others get a short answer once their request head is in.
struct DeafServer {
    int listener = -1;
    int port = 0;
    int deaf = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    bool start() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(listener, 16) != 0) return false;
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
        port = ntohs(at.sin_port);
        thread = std::thread([this] { serve(); });
        return true;
    }

    void serve() {
        while (!stop) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            if (deaf < 0) {
                int small = 16384;
                setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                deaf = c;
                continue;
            }
            std::string head = read_available(c, 2000, 65536);
            (void)head;
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            close(c);
        }
    }

    ~DeafServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (deaf >= 0) close(deaf);
        if (listener >= 0) close(listener);
    }
};

// Writes as much of an endless upload as the socket takes within ms.
size_t upload_for(int sock, int ms) {
    std::vector<char> chunk(65536, 'u');
    size_t sent = 0;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        pollfd p = {sock, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = send(sock, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (n > 0) sent += size_t(n);
    }
    return sent;
}

TEST_P(FlowControl, WebServerThatStopsReadingHoldsUpOnlyItsUpload) {
    const FlowMode& m = GetParam();
    DeafServer server;
    ASSERT_TRUE(server.start());
    start(m, server.port);

    RawGet upload;
    ASSERT_TRUE(raw_get(&upload, port, "upload"));
    size_t sent = upload_for(upload.sock, 2000);
    EXPECT_GT(sent, size_t(0));
    // The gateway's backlog for it is full now, or its credit spent.
    for (int i = 0; i < 3; ++i) {
        std::string got;
        EXPECT_EQ(curl({"-s", "--max-time", "10", url("page")}, &got), 0) << "page " << i;
        EXPECT_EQ(got, "ok");
    }
    const char* dropped = "closed: the web server took nothing for 3 s";
    if (m.credit) {
        EXPECT_EQ(gateway_count_log(&gw, dropped, 4000), 0) << "with credit, no one waits for it";
    } else {
        EXPECT_TRUE(gateway_wait_log(&gw, dropped, 10000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FlowControl,
    ::testing::Values(FlowMode{"OurPeers", {}, {}, true},
                      FlowMode{"GatewayOriginal", {"--no-extensions"}, {}, false},
                      FlowMode{"ToolNoFast", {}, {"--no-fast"}, false},
                      FlowMode{"GatewayNoFast", {"--no-fast"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
