// What the tool does with whole, split, malformed and oversized frames from
// the gateway: read through the session's FrameReader and frame_dispatch.
#include "core/base/bytes.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "tests/frames/frame_bytes.h"
#include "tests/support/child_process.h"
#include "tests/tunnel/support.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <vector>

// ---- frame_dispatch -----------------------------------------------------------
// A session on a made-up link with one browser connection; the core runs (so
// that p2p_close and p2p_send answer "unknown link") but no tunnel thread does.

class FrameDispatch : public ::testing::Test {
protected:
    static constexpr int32_t kLink = 424242;
    static constexpr uint16_t kId = 9;
    TunnelSession* s = nullptr;
    TunnelConn* conn = nullptr;
    int browser = -1;

    static void SetUpTestSuite() {
        pin_local_addresses("");
        int dead_port = free_udp_port_pair();
        ASSERT_EQ(p2p_init("127.0.0.1", uint16_t(dead_port), nullptr, nullptr), P2P_INIT_OK);
        std::memset(&g_tunnel, 0, sizeof g_tunnel);
        lock_init(&g_tunnel.session_lock);
        lock_init(&g_tunnel.conn_lock);
        outbox_init();
    }
    static void TearDownTestSuite() {
        p2p_exit();
        lock_destroy(&g_tunnel.session_lock);
        lock_destroy(&g_tunnel.conn_lock);
    }

    void SetUp() override {
        s = static_cast<TunnelSession*>(std::calloc(1, sizeof(TunnelSession)));
        s->link = kLink;
        s->code = LINK_CONNECTED;
        s->login = LOGIN_SENT;
        int tunnel_end = -1;
        ASSERT_TRUE(tcp_pair(&browser, &tunnel_end));
        g_tunnel.last_conn_id = kId - 1;
        ASSERT_EQ(conn_create(s, tunnel_end), CONN_CREATE_OK);
        conn = g_tunnel.conn_list;
        ASSERT_EQ(conn->id, kId);
    }
    void TearDown() override {
        while (g_tunnel.conn_list != nullptr) {
            TunnelConn* c = g_tunnel.conn_list;
            g_tunnel.conn_list = c->next;
            close_socket(&c->sock);
            proxy_conn_free(c);     // the session has no fixed target
            std::free(c);
        }
        close(browser);
        session_free(s);
    }

    // As tunnel_recv_thread does with what one read of the link returned;
    // ends: the bytes end their message.
    void receive(const uint8_t* piece, int n, bool ends = true) {
        int32_t room = 0;
        uint8_t* at = frame_reader_room(&s->reader, &room);
        ASSERT_LE(n, room);
        std::memcpy(at, piece, size_t(n));
        frames_received(s, n, ends);
    }

    // Bytes the reader holds of a frame not yet whole.
    int32_t held() { return s->reader.handed ? 0 : s->reader.have; }

    std::string browser_got() { return read_available(browser, 50); }
};

struct DispatchCase {
    const char* name;
    std::function<Bytes()> frame;
    std::string written;        // what the browser receives
    int32_t login;              // the session's login afterwards
    int32_t code;
    bool conn_closing;
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameDispatchCases : public FrameDispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(FrameDispatchCases, Effect) {
    const DispatchCase& c = GetParam();
    Bytes f = c.frame();
    receive(f.data(), int(f.size()));
    EXPECT_EQ(browser_got(), c.written);
    EXPECT_EQ(s->login, c.login);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(conn->closing != 0, c.conn_closing);
    EXPECT_EQ(held(), 0) << "a whole message leaves nothing behind";
    if (c.code < 0) {
        EXPECT_EQ(s->link, 0) << "a refused or failed login, or a frame past its message, closes the link";
    }
}

const std::string kText = "GET / HTTP/1.1\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDispatchCases,
    ::testing::Values(
        DispatchCase{"DataScrambled", [] { return data_frame(9, kText, 1); }, kText, LOGIN_SENT, 1, false},
        DispatchCase{"DataClearKeyIndex0", [] { return data_frame(9, kText, 0); }, kText, LOGIN_SENT, 1, false},
        DispatchCase{"DataClearKeyIndex19",
                     [] { return raw_frame(TF_DATA, 19, uint16_t(4 + kText.size()), data_payload(9, kText)); },
                     kText, LOGIN_SENT, 1, false},
        DispatchCase{"KeyIndex18Dropped",
                     [] {
                         Bytes f = raw_frame(TF_DATA, 1, uint16_t(4 + kText.size()), data_payload(9, kText));
                         put_u16(&f[2], 18);
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"ScrambledPartBlockDropped",
                     [] {
                         Bytes f = raw_frame(TF_DATA, 3, uint16_t(4 + kText.size()), data_payload(9, kText));
                         f.pop_back();
                         put_u16(&f[6], uint16_t(f.size() - 8));
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"DataOneByteLongDropped",
                     [] {
                         Bytes f = data_frame(9, kText, 1);
                         f.push_back(0);
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"DataLengthPastPayloadDropped",
                     [] {
                         Bytes p = data_payload(9, kText);
                         put_u16(&p[2], uint16_t(kText.size() + 1));
                         return raw_frame(TF_DATA, 0, uint16_t(p.size()), p);
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"PayloadLengthAboveWireDropped",
                     [] {
                         Bytes p = data_payload(9, kText);
                         return raw_frame(TF_DATA, 0, uint16_t(p.size() + 1), p);
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"ShorterThanHeaderClosesTheLink", [] { return Bytes{0x10, 0x07, 0, 0, 0}; }, "", LOGIN_NOT_SENT,
                     TUNNEL_STATUS_BAD_FRAME, false},
        DispatchCase{"DataForOtherIdDropped", [] { return data_frame(10, kText, 1); }, "", LOGIN_SENT, 1, false},
        DispatchCase{"LoginAccepted", [] { return login_result(1); }, "", LOGIN_ACCEPTED, 1, false},
        DispatchCase{"LoginRefused", [] { return login_result(0); }, "", LOGIN_REFUSED,
                     TUNNEL_STATUS_LOGIN_REFUSED, false},
        DispatchCase{"LoginNegativeFails", [] { return login_result(-3); }, "", LOGIN_NOT_SENT,
                     TUNNEL_STATUS_LOGIN_FAILED, false},
        DispatchCase{"LoginResultOneByteLongDropped",
                     [] {
                         Bytes f = login_result(1);
                         f.push_back(0);
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"LoginResultOneByteShortClosesTheLink",
                     [] {
                         Bytes f = login_result(1);
                         f.pop_back();
                         return f;
                     },
                     "", LOGIN_NOT_SENT, TUNNEL_STATUS_BAD_FRAME, false},
        DispatchCase{"LoginResultTooShortDropped", [] { return raw_frame(TF_LOGIN_RESULT, 0, 3, Bytes{0, 0, 1}); },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"CloseMarksConnection",
                     [] {
                         Bytes f(SMALL_FRAME_SIZE);
                         f.resize(size_t(frame_build_close(f.data(), 9)));
                         return f;
                     },
                     "", LOGIN_SENT, 1, true},
        DispatchCase{"CloseForOtherIdIgnored",
                     [] {
                         Bytes f(SMALL_FRAME_SIZE);
                         f.resize(size_t(frame_build_close(f.data(), 10)));
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"NoticeIgnored", [] { return raw_frame(TF_NOTICE, 5, 140, Bytes(140, 1)); }, "", LOGIN_SENT, 1,
                     false},
        DispatchCase{"UnknownTypeIgnored", [] { return raw_frame(0x1008, 0, 24, data_payload(9, "12345678901234567890")); },
                     "", LOGIN_SENT, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameDispatch, SplitLargestDataFrameIsWrittenOnceWhole) {
    std::string data(FRAME_MAX_DATA, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    Bytes f = data_frame(kId, data, 1);
    ASSERT_EQ(f.size(), size_t(FRAME_MAX_SIZE));
    receive(f.data(), 1400, false);
    EXPECT_EQ(held(), 1400);
    receive(f.data() + 1400, 1400, false);
    EXPECT_EQ(browser_got(), "") << "nothing is written before the frame is whole";
    receive(f.data() + 2800, FRAME_MAX_SIZE - 2800);
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(browser_got(), data);
}

TEST_F(FrameDispatch, DataFrameOneByteShortWaitsForTheRest) {
    Bytes f = data_frame(kId, kText, 1);
    receive(f.data(), int(f.size()) - 1, false);
    EXPECT_EQ(held(), int32_t(f.size()) - 1);
    EXPECT_EQ(browser_got(), "");
    receive(f.data() + f.size() - 1, 1);
    EXPECT_EQ(browser_got(), kText);
}

TEST_F(FrameDispatch, OversizedFrameClosesTheLinkBeforeItsMessageEnds) {
    // Announces 30000 payload bytes: more than any frame may have, so the link
    // is closed at its first piece, with nothing of it written.
    Bytes big(FRAME_MAX_SIZE, 0x41);
    put_u16(&big[0], TF_DATA);
    put_u16(&big[2], 0);
    put_u16(&big[4], 30000);
    put_u16(&big[6], 30000);
    put_u16(&big[8], kId);
    put_u16(&big[10], 29996);
    receive(big.data(), int(big.size()), false);
    EXPECT_EQ(s->link, 0);
    EXPECT_EQ(s->code, TUNNEL_STATUS_BAD_FRAME);
    EXPECT_EQ(held(), 0) << "the reader starts afresh for the next link";
    EXPECT_EQ(browser_got(), "");
}

TEST_F(FrameDispatch, ConnectionIdsWrapTo1AndSkipIdsInUse) {
    // kId (9) is in use; the counter comes round past 65535 to 1, then meets 9.
    int a = -1, b = -1, c = -1, d = -1;
    ASSERT_TRUE(tcp_pair(&a, &b));
    ASSERT_TRUE(tcp_pair(&c, &d));
    g_tunnel.last_conn_id = 65535;
    ASSERT_EQ(conn_create(s, b), CONN_CREATE_OK);
    EXPECT_EQ(g_tunnel.conn_list->id, 1);
    g_tunnel.last_conn_id = 8;
    ASSERT_EQ(conn_create(s, d), CONN_CREATE_OK);
    EXPECT_EQ(g_tunnel.conn_list->id, 10);
    close(a);
    close(c);
}

// A close before any data is a refused open the front end hears of, once; a
// close after data, or for a connection never opened, is not.
TEST_F(FrameDispatch, CloseBeforeAnyDataIsNotedForTheFrontEnd) {
    TunnelRefusedOpen taken[TUNNEL_REFUSED_KEPT];
    uint32_t missed = 0;
    tunnel_take_refused(taken, TUNNEL_REFUSED_KEPT, &missed);  // nothing left from other tests
    Bytes close_frame(SMALL_FRAME_SIZE);
    close_frame.resize(size_t(frame_build_close(close_frame.data(), kId)));
    struct {
        const char* name;
        uint16_t opened;
        bool data_first;
        int noted;
    } cases[] = {{"opened, no data", 1, false, 1}, {"opened, data came", 1, true, 0}, {"never opened", 0, false, 0}};
    for (const auto& c : cases) {
        conn->closing = 0;
        conn->answered = 0;
        conn->opened = c.opened;
        std::strcpy(conn->host, "10.0.0.5");
        conn->port = 80;
        if (c.data_first) {
            Bytes d = data_frame(kId, kText, 1);
            receive(d.data(), int(d.size()));
        }
        receive(close_frame.data(), int(close_frame.size()));
        EXPECT_TRUE(conn->closing) << c.name;
        int n = tunnel_take_refused(taken, TUNNEL_REFUSED_KEPT, &missed);
        ASSERT_EQ(n, c.noted) << c.name;
        if (n == 1) {
            EXPECT_STREQ(taken[0].host, "10.0.0.5");
            EXPECT_EQ(taken[0].port, 80);
        }
        // A second close for the same connection is not news.
        receive(close_frame.data(), int(close_frame.size()));
        EXPECT_EQ(tunnel_take_refused(taken, TUNNEL_REFUSED_KEPT, &missed), 0) << c.name;
        browser_got();
    }
    EXPECT_EQ(missed, 0u);
}
