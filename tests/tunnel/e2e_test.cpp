// The tunnel service end to end on loopback: this process runs the tool's
// tunnel; our rendezvous service, our gateway and nginx run as processes,
// and curl is the browser.
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/secure/secure.h"
#include "tunnel/state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

#ifdef TESSEL_SLOW_BUILD
constexpr size_t kBigFile = size_t(8) << 20;    // sanitizers: the same paths, fewer bytes
#else
// The tests that cut a transfer short need a file that is still on its way once the first bytes
// have been read, so this must stay far larger than what sockets and send queues can hold. 50 <<
// 20 is 52,428,800 bytes.
constexpr size_t kBigFile = size_t(50) << 20;
#endif
// SetUp writes this to the gateway's password file and sessions log in with it. The file has a
// newline after it that is not part of the password.
const char* kPassword = "correct horse";

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A copy of a few TunnelConn fields, so a test can look at them after the lock is released, when
// the connection itself may already be freed.
struct ConnSeen {
    uint16_t id;
    bool closing;
    TimeVal closed_at;
};

// The tunnel's live connections.
std::vector<ConnSeen> connections() {
    std::vector<ConnSeen> out;
    // The lock is held for the whole walk because connections are freed while the tunnel runs.
    // Without it, c->next could be read from freed memory.
    lock_enter(&g_tunnel.conn_lock);
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
        out.push_back({c->id, c->closing != 0, c->closed_at});
    }
    lock_leave(&g_tunnel.conn_lock);
    return out;
}

}  // namespace

// Fixture that starts the rendezvous service, the web server, the gateway and then the tunnel in
// this process. The tunnel and its extensions setting are global to the process, so TearDown has
// to undo both before the next test.
class TunnelSystem : public ::testing::Test {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    std::string serial;
    std::string password_file;

    void SetUp() override {
        // The rendezvous service starts first because its port is passed to both the gateway and
        // tunnel_init. If a fatal assertion fails here, the test body is skipped but TearDown
        // still runs.
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        // The process id keeps serials apart when several runs of these tests share a machine.
        serial = "GW" + std::to_string(getpid());
        password_file = temp_file("password", std::string(kPassword) + "\n");
        start_gateway();
        pin_local_addresses("");
        ASSERT_EQ(tunnel_init("127.0.0.1", uint16_t(rv.port)), TUNNEL_INIT_OK);
    }

    void TearDown() override {
        // The tunnel stops first, while its peers are still up. The extensions are then switched
        // back on, because a test that turns them off may leave early through a failed assertion.
        tunnel_exit();
        tunnel_set_extensions(true);
        EXPECT_EQ(gateway_stop(&gw), 0) << "the gateway stops cleanly on SIGTERM";
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    // The default range covers all of loopback, so any 127.x.x.x target is allowed unless a test
    // passes a narrower one. It returns void because ASSERT macros need that; helpers that return
    // a value use EXPECT instead.
    virtual void start_gateway(const std::string& allow = "127.0.0.0/8") {
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial, password_file, allow))
            << "the gateway did not come online";
    }

    // A session to the web server (or the given target); its local port.
    int open_session(const char* password = kPassword, const std::string& to_serial = "",
                     const char* host = "127.0.0.1", int target_port = 0) {
        // An empty serial means this fixture's own gateway and target port 0 means the web
        // server's port. The result is the local port on which the tunnel listens for the browser.
        int port = tunnel_open(to_serial.empty() ? serial.c_str() : to_serial.c_str(), password, 1, host,
                               uint16_t(target_port ? target_port : web.port), 0);
        EXPECT_GT(port, 0);
        return port;
    }

    // Polls tunnel_status until it is not 0 (or the time is up); the last result.
    int wait_settled(int port, int timeout_ms = 20000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int r = 0;
        while (Clock::now() < deadline) {
            // 0 means still in progress. Both readiness and failure are non-zero, so this also
            // returns early on a refusal, and a time-out reaches the caller as 0.
            r = tunnel_status(uint16_t(port), nullptr);
            if (r != 0) return r;
            sleep_ms(20);
        }
        return r;
    }

    // Opens a session and waits until it is logged in. A failure is recorded but does not stop the
    // caller, which still gets the port.
    int ready_session() {
        int port = open_session();
        EXPECT_EQ(wait_settled(port), TUNNEL_STATUS_READY);
        return port;
    }

    std::string local(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
};

TEST_F(TunnelSystem, PageAndLargeFileArriveByteIdentical) {
    int port = ready_session();
    LinkInfo info = {};
    EXPECT_EQ(tunnel_status(uint16_t(port), &info), TUNNEL_STATUS_READY);
    EXPECT_EQ(info.state, LINK_CONNECTED);
    // Which path the link found is left open: anything from CONN_LOCAL to CONN_RELAY2 passes.
    EXPECT_GE(info.conn_type, CONN_LOCAL);
    EXPECT_LE(info.conn_type, CONN_RELAY2);

    std::string page;
    // With -f curl exits non-zero on an HTTP error status, so exit code 0 rules out an error page
    // being taken for the file.
    ASSERT_EQ(curl({"-sf", local(port, "index.html")}, &page), 0);
    EXPECT_EQ(page, file_bytes(web.dir + "/site/index.html"));

    std::string big = web_add_file(&web, "big.bin", kBigFile, 7);
    std::string out = web.dir + "/got.bin";
    ASSERT_EQ(curl({"-sf", "-o", out, local(port, "big.bin")}, nullptr), 0);
    std::string got = file_bytes(out);
    EXPECT_EQ(got.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files, which may be 50 MB
    // each. The size check before it tells a cut transfer from a changed one.
    EXPECT_TRUE(got == big) << "the large file arrived changed";
}

TEST_F(TunnelSystem, HundredConcurrentDownloadsAllArrive) {
    // 100 open frames at once are more than the link's 40 send buffers take:
    // they wait for room instead of being lost.
    int port = ready_session();
    std::string file = web_add_file(&web, "part.bin", 200000, 3);
    // -Z runs the transfers in parallel, up to 100 at once. The Connection: close header keeps
    // curl from reusing connections, so each download needs an open frame of its own.
    std::vector<std::string> args = {"-sf", "-Z", "--parallel-max", "100", "-H", "Connection: close"};
    for (int i = 0; i < 100; ++i) {
        args.push_back(local(port, "part.bin"));
        args.push_back("-o");
        args.push_back(web.dir + "/part" + std::to_string(i));
    }
    ASSERT_EQ(curl(args, nullptr), 0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(file_bytes(web.dir + "/part" + std::to_string(i)) == file) << i;
    // One open per download: fewer would mean shared connections, more would mean an open was
    // repeated.
    EXPECT_EQ(gateway_count_log(&gw, "open to 127.0.0.1", 100), 100);
}

TEST_F(TunnelSystem, KeptAliveConnectionCarriesManyRequests) {
    int port = ready_session();
    std::string file = web_add_file(&web, "small.bin", 3000, 5);
    // curl writes the number of new connections after each transfer. With full reuse, the 50 lines
    // are one 1 followed by 49 zeros.
    std::vector<std::string> args = {"-sf", "-w", "%{num_connects}\n"};
    for (int i = 0; i < 50; ++i) {
        args.push_back(local(port, "small.bin"));
        args.push_back("-o");
        args.push_back(web.dir + "/small" + std::to_string(i));
    }
    std::string connects;
    ASSERT_EQ(curl(args, &connects), 0);
    int total = 0;
    // Adds one for each '1' character, so the expected output sums to 1, while a new connection
    // per request would give 50.
    for (char c : connects) total += c == '1';
    EXPECT_EQ(total, 1) << "every request after the first went over the same connection";
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(file_bytes(web.dir + "/small" + std::to_string(i)) == file) << i;
    // The gateway's log confirms it from the other end: one local connection caused one open
    // there.
    EXPECT_EQ(gateway_count_log(&gw, "open to", 100), 1);
}

TEST_F(TunnelSystem, BrowserClosingMidDownloadSendsOneCloseAndIsReaped) {
    int port = ready_session();
    web_add_file(&web, "big.bin", kBigFile, 11);
    int s = connect_local(port);
    ASSERT_GT(s, 0);
    std::string get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(s, get.data(), get.size(), 0), ssize_t(get.size()));
    // Waits for the first bytes of the answer, so that the close below falls in the middle of the
    // download.
    ASSERT_GT(read_available(s, 5000, 100000).size(), 0u);
    close(s);

    // The pump sees the close, tells the gateway and marks the connection;
    // its socket goes about 100 ms later.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool seen_closing = false;
    TimeVal closed_at = {};
    while (Clock::now() < deadline) {
        auto conns = connections();
        if (conns.empty()) break;
        // The closing state is short, hence the 2 ms polling. The close time is copied at the
        // first sighting because the connection is gone when it is checked. If polling misses the
        // state, seen_closing stays false and the delay check is skipped.
        if (conns[0].closing && !seen_closing) {
            seen_closing = true;
            closed_at = conns[0].closed_at;
        }
        sleep_ms(2);
    }
    ASSERT_TRUE(connections().empty()) << "the connection was not freed";
    if (seen_closing) {
        // Measured after the connection has left the list, so it can only be later than the real
        // moment of freeing. A connection gone after 30 ms would show roughly 30,000 us and fail
        // against a delay of about 100 ms.
        EXPECT_GE(elapsed_us(&closed_at), uint32_t(REAP_DELAY_US)) << "freed before its reap delay";
    }
    ASSERT_TRUE(gateway_wait_log(&gw, "closed by the tool", 5000));
    sleep_ms(300);  // late data frames from the gateway must not bring a second close
    EXPECT_EQ(gateway_count_log(&gw, "closed by the tool", 50), 1);
    // The close has to be put down to the tool. A line blaming the web server would mean the
    // gateway mixed up which side ended the connection.
    EXPECT_EQ(gateway_count_log(&gw, "closed by the web server"), 0);

    std::string page;
    EXPECT_EQ(curl({"-sf", local(port, "index.html")}, &page), 0) << "the tunnel still serves";
}

TEST_F(TunnelSystem, WebServerThatClosesEndsTheBrowserConnection) {
    int port = ready_session();
    std::string out;
    // curl exits with 52 when the connection ends before any reply byte. A close that was not
    // passed on through the tunnel would end in a time-out instead.
    EXPECT_EQ(curl({"-s", local(port, "close")}, &out, 10000), 52) << "curl's 'empty reply from server'";
    EXPECT_TRUE(gateway_wait_log(&gw, "closed by the web server", 5000));
}

// The original login's refusal holds the session for a day; the secure
// login's may come from an impostor, and is retried after the normal delay.
TEST_F(TunnelSystem, WrongPasswordIsHeldOnlyInTheOriginalLogin) {
    // links_after_delay counts the links the gateway takes up from opening the session until the
    // normal retry delay has passed: 1 if the session is held, 2 if it tried again.
    struct {
        bool extensions;
        int code;
        int links_after_delay;
    } cases[] = {{false, TUNNEL_STATUS_LOGIN_REFUSED, 1}, {true, TUNNEL_STATUS_SECURE_REFUSED, 2}};
    for (const auto& c : cases) {
        // SetUp has already started a tunnel, so it is stopped, and the extensions are chosen
        // before the new start.
        tunnel_exit();
        tunnel_set_extensions(c.extensions);
        ASSERT_EQ(tunnel_init("127.0.0.1", uint16_t(rv.port)), TUNNEL_INIT_OK);
        // The gateway and its log live on through both cases, so links are counted from here.
        // Taken after open_session, this number could already include the first link.
        int before = gateway_count_log(&gw, "taken up", 50);
        int port = open_session("wrong horse");
        EXPECT_EQ(wait_settled(port), c.code) << c.extensions;
        EXPECT_TRUE(gateway_wait_log(&gw, "login refused", 2000));
        // The limit is one second above the longest normal delay with its jitter. The original
        // login's hold must lie above it, the secure login's retry at or below it.
        EXPECT_EQ(tunnel_retry_in(uint16_t(port)) > RETRY_DELAY_S + RETRY_JITTER_S + 1, !c.extensions)
            << "held for a day: " << !c.extensions;
        // Moves the clock two seconds past the longest normal delay: a normal retry becomes due, a
        // day's hold does not. The multiplication is done in 64 bits, since a product in
        // microseconds outgrows 32 bits after about 2,147 seconds.
        clock_advance_us(int64_t(RETRY_DELAY_S + RETRY_JITTER_S + 2) * 1000000);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // In the held case the first link already meets the count and the loop ends at once. The
        // 300 ms pause after it is what gives an unwanted second link time to show up.
        while (gateway_count_log(&gw, "taken up", 50) - before < c.links_after_delay && Clock::now() < deadline) {
            sleep_ms(50);
        }
        sleep_ms(300);
        EXPECT_EQ(gateway_count_log(&gw, "taken up", 50) - before, c.links_after_delay) << c.extensions;
        // The retry used the same wrong password, so the session has to settle on the same code
        // again.
        EXPECT_EQ(wait_settled(port), c.code) << c.extensions;
    }
}

// Another tool at the same address (its own port) logs in at once after a
// wrong password: the wait is for the source that failed.
TEST_F(TunnelSystem, AWrongPasswordDelaysOnlyItsOwnSource) {
    int wrong = open_session("wrong horse");
    ASSERT_EQ(wait_settled(wrong), TUNNEL_STATUS_SECURE_REFUSED);
    int right = open_session(kPassword);
    EXPECT_EQ(wait_settled(right), TUNNEL_STATUS_READY);
    // Having become ready is not enough, as a short wait would also end that way. The log shows
    // that the gateway did not make the second session wait.
    EXPECT_EQ(gateway_count_log(&gw, "waits after earlier failures", 50), 0);
}

TEST_F(TunnelSystem, SerialNotOnline) {
    int port = open_session(kPassword, "NOBODY");
    // Here the status is a link state and not a TUNNEL_STATUS code: a link that fails before the
    // login passes its own reason through.
    EXPECT_EQ(wait_settled(port), LINK_PEER_OFFLINE);
}

TEST_F(TunnelSystem, TargetOutsideTheAllowedNetworksIsRefused) {
    gateway_stop(&gw);
    start_gateway("127.0.0.1/32");
    int port = open_session(kPassword, "", "127.0.0.2");
    // The session still becomes ready, because the target is checked when a connection is opened
    // and not at login. The refusal therefore reaches curl as a connection closed without a reply.
    ASSERT_EQ(wait_settled(port), TUNNEL_STATUS_READY);
    std::string out;
    EXPECT_EQ(curl({"-s", local(port, "index.html")}, &out, 10000), 52);
    EXPECT_TRUE(gateway_wait_log(&gw, "is not allowed", 2000));
}

TEST_F(TunnelSystem, TunnelCloseEndsItsBrowserConnections) {
    int port = ready_session();
    web_add_file(&web, "big.bin", kBigFile, 13);
    int s = connect_local(port);
    std::string get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(s, get.data(), get.size(), 0), ssize_t(get.size()));
    ASSERT_GT(read_available(s, 5000, 50000).size(), 0u);
    tunnel_close(uint16_t(port));
    EXPECT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_NO_SESSION);
    // The pump finds the link gone and closes the browser's socket: reading
    // reaches the end well before the whole file.
    size_t got = 0;
    // Bytes already in the socket's buffers can still be read after the close, so the sum may be
    // above zero. The loop ends at the first read that brings nothing.
    for (std::string more = read_available(s, 3000); !more.empty(); more = read_available(s, 3000)) got += more.size();
    EXPECT_LT(got, kBigFile);
    EXPECT_TRUE(connections().empty());
    EXPECT_LT(connect_local(port), 0) << "the listener is closed";
    close(s);
    EXPECT_TRUE(gateway_wait_log(&gw, "closed:", 5000)) << "the gateway let the link go";
}

TEST_F(TunnelSystem, TunnelExitClosesEverything) {
    int port = ready_session();
    int other = open_session();
    int s = connect_local(port);
    std::string get = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(s, get.data(), get.size(), 0), ssize_t(get.size()));
    // The whole page first: what was already delivered stays readable
    // after the exit, and only the end of the stream shows the close.
    std::string reply = read_available(s, 3000, 50);
    // more starts as "x" just to enter the loop; it is replaced before being appended. The loop
    // ends once the page's last line has arrived or a read comes back empty.
    for (std::string more = "x"; reply.find("</html>\n") == std::string::npos && !more.empty(); reply += more) {
        more = read_available(s, 3000, 1);
    }
    ASSERT_NE(reply.find("</html>\n"), std::string::npos) << reply;
    tunnel_exit();
    EXPECT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_NO_SESSION);
    // The page was drained above, so anything read here would be data sent after the exit.
    EXPECT_EQ(read_available(s, 1000), "") << "the browser's connection is closed";
    EXPECT_LT(connect_local(port), 0);
    EXPECT_LT(connect_local(other), 0);
    EXPECT_EQ(p2p_server_state(), SERVER_STATE_NO_SOCKET) << "the core is stopped";
    close(s);
    // A second start works again.
    ASSERT_EQ(tunnel_init("127.0.0.1", uint16_t(rv.port)), TUNNEL_INIT_OK);
    // A start while running is turned down with its own code and leaves the running tunnel for
    // TearDown to stop.
    EXPECT_EQ(tunnel_init("127.0.0.1", uint16_t(rv.port)), TUNNEL_INIT_RUNNING);
}

TEST_F(TunnelSystem, GatewayKilledMidTransferThenBackAgain) {
    int port = ready_session();
    web_add_file(&web, "big.bin", kBigFile, 17);
    int s = connect_local(port);
    std::string get = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(s, get.data(), get.size(), 0), ssize_t(get.size()));
    ASSERT_GT(read_available(s, 5000, 50000).size(), 0u);
    // SIGKILL gives the gateway no chance to say goodbye, so the tool has to notice the loss by
    // itself. The process is waited for before gw is used for a new one.
    child_signal(&gw.proc, SIGKILL);
    child_wait(&gw.proc, 3000);

    // The link's heartbeats go unanswered; the moved clock lets its timers
    // run out in a moment instead of many seconds.
    int r = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && (r = tunnel_status(uint16_t(port), nullptr)) >= 0) {
        // Each round takes about 50 ms and moves the tunnel's clock on by a further second, so a
        // ten-second timer runs out in about half a second. The test's own deadline uses
        // steady_clock, which this does not move.
        clock_advance_us(1000000);
        sleep_ms(50);
    }
    EXPECT_LT(r, 0) << "the session shows the failure";
    close(s);

    start_gateway();
    deadline = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < deadline && (r = tunnel_status(uint16_t(port), nullptr)) != TUNNEL_STATUS_READY) {
        // The clock is pushed only while the session shows a failure, to bring the next retry
        // forward. During an attempt (0) time runs normally, so the new link's own timers are not
        // made to expire.
        if (r < 0) clock_advance_us(int64_t(RETRY_DELAY_S) * 1000000);
        sleep_ms(100);
    }
    ASSERT_EQ(r, TUNNEL_STATUS_READY) << "the session came back with the gateway";
    std::string page;
    EXPECT_EQ(curl({"-sf", local(port, "index.html")}, &page), 0);
}

// The gateway's side of the protocol, spoken frame by frame from a bare core.
class GatewayProtocol : public TunnelSystem {
protected:
    int32_t link = 0;
    // Holds the latest frame from its first byte. Tests read payload fields straight from it, so
    // they must do so, or copy them, before the next call of next_frame.
    uint8_t rx[FRAME_MAX_SIZE];

    void SetUp() override {
        TunnelSystem::SetUp();
        // The peer-to-peer core is shared by the whole process and the tunnel runs on it, so the
        // tunnel has to be stopped before p2p_init can start the core for this test.
        tunnel_exit();      // this test speaks frames itself
        pin_local_addresses("");
        ASSERT_EQ(p2p_init("127.0.0.1", uint16_t(rv.port), nullptr, nullptr), P2P_INIT_OK);
        // One 15-second limit covers both waits: reaching the rendezvous service, then connecting
        // the link.
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (p2p_server_state() != SERVER_STATE_ALIVE && Clock::now() < deadline) sleep_ms(20);
        link = p2p_connect(serial.c_str());
        ASSERT_GT(link, 0);
        LinkInfo info = {};
        while (Clock::now() < deadline && p2p_get_info(link, &info) == 0 && info.state == LINK_CONNECTING) sleep_ms(10);
        ASSERT_EQ(info.state, LINK_CONNECTED);
    }
    void TearDown() override {
        // The core this test started goes first. The base TearDown then calls tunnel_exit again
        // with no tunnel running, so that call has to tolerate being repeated.
        p2p_exit();
        TunnelSystem::TearDown();
    }

    // The next whole frame from the gateway but a notice (unless notices are
    // asked for), unscrambled; its type (0 on time-out).
    int next_frame(TunnelFrameHeader* h, int timeout_ms = 5000, bool notices = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int have = 0;
        while (Clock::now() < deadline) {
            int n = p2p_recv(link, rx + have, int32_t(sizeof rx) - have);
            // Errors are treated like no data, so a link that has closed also ends in a time-out
            // and the result 0.
            if (n <= 0) {
                sleep_ms(2);
                continue;
            }
            have += n;
            int total = 0;
            int m = frame_measure(rx, have, &total);
            // A frame may come in several pieces, which are gathered in rx until it is whole.
            // Anything malformed gives -1, which matches no frame type and so fails the caller's
            // comparison.
            if (m == FRAME_INCOMPLETE) continue;
            if (m != FRAME_WHOLE || frame_open(rx, have, h) != FRAME_OK) return -1;
            // The offer of the secure login: ignored, as the original
            // protocol ignores every notice.
            if (h->type == TF_NOTICE && !notices) {
                have = 0;
                continue;
            }
            return h->type;
        }
        return 0;
    }
};

TEST_F(GatewayProtocol, NothingOpensBeforeLoginAndDataFlowsAfter) {
    TunnelFrameHeader h;
    send_open_frame(link, 1, "127.0.0.1", uint16_t(web.port));
    ASSERT_EQ(next_frame(&h), TF_CLOSE) << "an open before the login is refused";
    // The frame header takes 8 bytes and the connection id comes right after it, so this is the id
    // of the refused open.
    EXPECT_EQ(get_u16(rx + 8), 1);
    EXPECT_TRUE(gateway_wait_log(&gw, "refused: no login yet", 2000));

    send_login_frame(link, "wrong", 1);
    ASSERT_EQ(next_frame(&h), TF_LOGIN_RESULT);
    // A login result of 0 is a refusal; a positive value, as checked below, is an acceptance.
    EXPECT_EQ(get_u32(rx + 8), 0u);

    // After a failure this source waits its turn; the answer comes then.
    send_login_frame(link, kPassword, 1);
    ASSERT_EQ(next_frame(&h, 5000), TF_LOGIN_RESULT);
    EXPECT_GT(int32_t(get_u32(rx + 8)), 0);
    EXPECT_NE(h.key_index, 0) << "login results are always scrambled";

    send_open_frame(link, 2, "127.0.0.1", uint16_t(web.port));
    std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
    // The request follows the open without waiting for an answer, so the gateway has to keep it
    // until its connection to the web server is up.
    send_data_frame_on(link, 2, 0, reinterpret_cast<const uint8_t*>(get.data()), int(get.size()));
    std::string answer;
    int type;
    while ((type = next_frame(&h)) == TF_DATA) {
        EXPECT_NE(h.key_index, 0) << "the login asked for scrambled data";
        // In a data frame the id is at offset 8, the byte count at 10 and the bytes themselves
        // from 12 on. HTTP/1.0 makes the server close after its answer, which brings the close
        // frame that ends this loop.
        answer.append(reinterpret_cast<char*>(rx + 12), get_u16(rx + 10));
    }
    EXPECT_EQ(type, TF_CLOSE) << "the web server closed after its answer";
    EXPECT_NE(answer.find("The page behind the gateway."), std::string::npos);
    for (const std::string& l : gw.log) EXPECT_EQ(l.find(kPassword), std::string::npos) << "the log shows the password";
}

// The secure login from a bare peer: after a refused original login the
// hello waits out its source's turn like a login, is then accepted, and from
// there on every frame is sealed both ways.
TEST_F(GatewayProtocol, PacedHelloIsAcceptedAndFramesAreSealedAfter) {
    ASSERT_TRUE(secure_init());
    TunnelFrameHeader h;
    ASSERT_EQ(next_frame(&h, 5000, true), TF_NOTICE) << "the offer comes first";
    ASSERT_TRUE(secure_is_offer(rx + FRAME_HEADER_SIZE, h.payload_length));
    // Copied because the next frame overwrites rx, while the offer is still needed to build the
    // hello.
    std::vector<uint8_t> offer(rx + FRAME_HEADER_SIZE, rx + FRAME_HEADER_SIZE + h.payload_length);

    send_login_frame(link, "wrong", 1);
    ASSERT_EQ(next_frame(&h), TF_LOGIN_RESULT);
    EXPECT_EQ(get_u32(rx + 8), 0u);

    SecureExchange ex = {};
    SecureKeys keys = {};
    // Ties the exchange to this gateway and this link through the serial and both ends' link ids,
    // so both sides must fill in matching values for the login to succeed.
    SecureBinding binding = {serial.c_str(), link, p2p_peer_link_id(link)};
    uint8_t hello[SECURE_HELLO_FRAME];
    int hello_len = 0;
    ASSERT_EQ(secure_tool_hello(&ex, &binding, kPassword, offer.data(), int(offer.size()), hello, &hello_len, &keys),
              SECURE_OK);
    ASSERT_EQ(p2p_send(link, hello, hello_len), hello_len);
    EXPECT_TRUE(gateway_wait_log(&gw, "waits after earlier failures", 2000)) << "paced like a login";
    ASSERT_EQ(next_frame(&h, 5000), TF_SECURE_RESULT);
    // ex carries the state from the hello to this check of the gateway's answer. Sealed frames are
    // sent only after this point.
    EXPECT_EQ(secure_tool_check(&ex, rx + FRAME_HEADER_SIZE, h.payload_length), SECURE_OK);
    EXPECT_TRUE(gateway_wait_log(&gw, "login accepted from 127.0.0.1", 2000));
    EXPECT_TRUE(gateway_wait_log(&gw, "(secure)", 100));

    // Seals one complete inner frame and sends it as a single message. A failed assertion in here
    // leaves just the lambda, not the test.
    auto send_sealed = [&](const uint8_t* inner, int len) {
        uint8_t out[FRAME_MAX_SIZE];
        int n = secure_seal(&keys, inner, len, out);
        ASSERT_GT(n, 0);
        ASSERT_EQ(p2p_send(link, out, n), n);
    };
    uint8_t f[FRAME_MAX_SIZE];
    // The frame is built into f while the arguments are evaluated, so f is filled and its length
    // known before the lambda runs.
    send_sealed(f, frame_build_open(f, 3, "127.0.0.1", uint16_t(web.port)));
    std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
    send_sealed(f, frame_build_data(f, 3, reinterpret_cast<const uint8_t*>(get.data()), int(get.size()), 0));
    std::string answer;
    int inner_type = 0;
    while (next_frame(&h) == TF_SEALED) {
        uint8_t* inner = nullptr;
        int inner_len = 0;
        // The sealed frame on the wire is its header plus wire_length bytes. Inside it is an
        // ordinary frame with a header of its own, which is why frame_open follows.
        ASSERT_EQ(secure_open(&keys, rx, FRAME_HEADER_SIZE + h.wire_length, &inner, &inner_len), SECURE_OK);
        TunnelFrameHeader ih;
        ASSERT_EQ(frame_open(inner, inner_len, &ih), FRAME_OK);
        inner_type = ih.type;
        // Leaves on the close frame before its bytes are read as data. If no sealed frame had come
        // at all, inner_type would still be 0 and the check below would fail.
        if (ih.type != TF_DATA) break;
        EXPECT_EQ(ih.key_index, 0) << "sealed data is not scrambled as well";
        answer.append(reinterpret_cast<char*>(inner + 12), get_u16(inner + 10));
    }
    EXPECT_EQ(inner_type, TF_CLOSE) << "the web server closed after its answer";
    EXPECT_NE(answer.find("The page behind the gateway."), std::string::npos);

    // A frame the gateway cannot open closes the link.
    uint8_t out[FRAME_MAX_SIZE];
    int n = secure_seal(&keys, f, frame_build_close(f, 3), out);
    // Flips one bit behind the header after sealing. The header stays valid, so the gateway still
    // takes it as a whole frame and fails it only on authentication.
    out[FRAME_HEADER_SIZE + 2] ^= 0x80;
    ASSERT_EQ(p2p_send(link, out, n), n);
    EXPECT_TRUE(gateway_wait_log(&gw, "closed: a frame failed its authentication check", 5000));
    secure_keys_wipe(&keys);
}

TEST_F(GatewayProtocol, FrameLongerThanItsMessageClosesTheLinkAndNothingAfterIsTaken) {
    // A data frame whose header announces 1024 payload bytes, in a message of
    // 20; a good login follows as the next message. Taken as the rest of the
    // frame, the login would go unanswered and the link stay.
    uint8_t front[20] = {};
    // Both length fields say 1024. The data count of 1020 agrees with them, as id and count take 4
    // bytes, so the header is consistent in itself and the one thing wrong is the size of the
    // message.
    put_u16(front, TF_DATA);
    put_u16(front + 4, 1024);
    put_u16(front + 6, 1024);
    put_u16(front + 8, 1);
    put_u16(front + 10, 1020);
    ASSERT_EQ(p2p_send(link, front, sizeof front), int(sizeof front));
    send_login_frame(link, kPassword, 1);
    // 1032 is the 8-byte header plus the announced 1024 bytes; 20 is what was really sent.
    EXPECT_TRUE(gateway_wait_log(&gw, "closed: a frame announces 1032 bytes, but its message ends after 20", 5000));
    LinkInfo info = {};
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && p2p_get_info(link, &info) == 0 && info.state == LINK_CONNECTED) sleep_ms(10);
    EXPECT_EQ(info.state, LINK_CLOSED_BY_PEER) << "the gateway closed the link and said so";
    TunnelFrameHeader h;
    // A waiting offer of the secure login is skipped as a notice, so 0 here means that no login
    // result arrived.
    EXPECT_EQ(next_frame(&h, 500), 0) << "the login after the frame was not answered";
}
