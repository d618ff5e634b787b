// More browser connections at once than the tool serves, each with a
// request through `tesselweb connect` to the web server: every one gets
// its answer or is closed at once, none is starved, and the tunnel serves
// on. (Proxy mode's limit and running out of descriptors are tested with
// the command line's system tests.)
#include "tests/attack/attack_fixture.h"
#include "tests/tunnel/support.h"
#include "tunnel/tunnel.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBrowsers = 1100;

struct Browser {
    int sock = -1;
    std::string got;
    bool ended = false;
    int64_t ended_ms = 0;           // since the requests went out
};

class ManyConnections : public AttackFixture {
protected:
    rlimit files{};

    void SetUp() override {
        // The tool, the gateway and nginx inherit the raised limit.
        getrlimit(RLIMIT_NOFILE, &files);
        rlimit raised = files;
        raised.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ASSERT_GE(raised.rlim_cur, rlim_t(kBrowsers + 300)) << "the open-files limit is too low for this test";
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    void TearDown() override {
        AttackFixture::TearDown();
        setrlimit(RLIMIT_NOFILE, &files);
    }
};

}  // namespace

TEST_F(ManyConnections, EveryOneIsAnsweredOrClosedAtOnce) {
    start(false, false, size_t(1) << 20);
    if (HasFatalFailure()) return;
    std::string small = web_add_file(&v.web, "small.bin", 3000, 8);
    std::string request = "GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    std::vector<Browser> browsers(kBrowsers);
    for (int i = 0; i < kBrowsers; ++i) {
        browsers[size_t(i)].sock = connect_local(v.tool_port);
        ASSERT_GE(browsers[size_t(i)].sock, 0) << "connection " << i;
    }
    auto sent = Clock::now();
    for (Browser& b : browsers) send(b.sock, request.data(), request.size(), MSG_NOSIGNAL);

    // Read every one until it ends, for at most a minute.
    int open = kBrowsers;
    auto deadline = sent + std::chrono::seconds(60);
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<Browser*> of;
        for (Browser& b : browsers) {
            if (b.ended) continue;
            polls.push_back(pollfd{b.sock, POLLIN, 0});
            of.push_back(&b);
        }
        if (poll(polls.data(), polls.size(), 200) <= 0) continue;
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0) continue;
            char buf[8192];
            ssize_t n = recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                of[k]->got.append(buf, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                of[k]->ended = true;
                of[k]->ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
                close(of[k]->sock);
                of[k]->sock = -1;
                --open;
            }
        }
    }

    int answered = 0, refused = 0;
    for (int i = 0; i < kBrowsers; ++i) {
        Browser& b = browsers[size_t(i)];
        if (!b.ended) {
            ADD_FAILURE() << "connection " << i << " neither answered nor closed after 60 s (" << b.got.size()
                          << " bytes so far)";
            close(b.sock);
            continue;
        }
        if (b.got.empty()) {
            ++refused;
            EXPECT_LE(b.ended_ms, 5000) << "connection " << i << " was refused only after " << b.ended_ms << " ms";
        } else if (b.got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && b.got.size() > small.size() &&
                   b.got.compare(b.got.size() - small.size(), small.size(), small) == 0) {
            ++answered;
        } else {
            ADD_FAILURE() << "connection " << i << " ended with a part of an answer: " << b.got.size() << " bytes, "
                          << b.got.substr(0, b.got.find('\r'));
        }
    }
    RecordProperty("answered", answered);
    RecordProperty("refused", refused);
    // At most TUNNEL_CONNS_MAX are open at a time, and every one accepted
    // below that is served.
    EXPECT_GE(answered, int(TUNNEL_CONNS_MAX)) << refused << " refused";
    EXPECT_EQ(answered + refused, kBrowsers);

    // Said so, and the tunnel serves on.
    log_drain(&v.tool, 200);
    if (refused > 0) {
        EXPECT_FALSE(log_find(v.tool, " closed at once: ").empty());
    }
    download_checked("after " + std::to_string(kBrowsers) + " connections at once");
    expect_unharmed("after " + std::to_string(kBrowsers) + " connections at once", " closed at once: ");
}
