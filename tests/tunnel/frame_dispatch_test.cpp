// What the tool does with whole, split, malformed and oversized frames from
// the gateway: read through the session's FrameReader and frame_dispatch.
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/secret.h"
#include "core/base/threads.h"
#include "tests/frames/frame_bytes.h"
#include "tests/support/child_process.h"
#include "tests/tunnel/support.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/secure/secure.h"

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
    // The core has no link of this number. It must be positive, because a session with s->link at
    // 0 counts as closed, and the tests check for that value.
    static constexpr int32_t kLink = 424242;
    // The case tables write this id out as 9, and take 10 as the id without a connection. A change
    // here means changing those numbers too, and the ids in the wrap test.
    static constexpr uint16_t kId = 9;
    TunnelSession* s = nullptr;
    TunnelConn* conn = nullptr;
    int browser = -1;

    // Runs once for the suite: the core and the locks in g_tunnel are shared by its tests, while
    // session and connection are made anew for each test.
    static void SetUpTestSuite() {
        pin_local_addresses("");
        int dead_port = free_udp_port_pair();
        ASSERT_EQ(p2p_init("127.0.0.1", uint16_t(dead_port), nullptr, nullptr), P2P_INIT_OK);
        // Zeroed before the locks are set up; the other way round this would wipe them. conn_list
        // starts out null by it as well.
        std::memset(&g_tunnel, 0, sizeof g_tunnel);
        lock_init(&g_tunnel.session_lock);
        lock_init(&g_tunnel.conn_lock);
        outbox_init();
    }
    static void TearDownTestSuite() {
        // The core stops first, while the locks still exist.
        p2p_exit();
        lock_destroy(&g_tunnel.session_lock);
        lock_destroy(&g_tunnel.conn_lock);
    }

    // Puts the session where a link is up and the original login has been sent but not answered.
    // calloc leaves every other field zero, the reader's included, so no test starts with part of
    // a frame.
    void SetUp() override {
        s = static_cast<TunnelSession*>(std::calloc(1, sizeof(TunnelSession)));
        s->link = kLink;
        s->code = LINK_CONNECTED;
        s->login = LOGIN_SENT;
        int tunnel_end = -1;
        ASSERT_TRUE(tcp_pair(&browser, &tunnel_end));
        // conn_create gives out the number after the last one, so 8 here yields 9, which the
        // assertion below confirms. The new connection stands at the head of conn_list and owns
        // tunnel_end; the browser end stays with the test.
        g_tunnel.last_conn_id = kId - 1;
        ASSERT_EQ(conn_create(s, tunnel_end), CONN_CREATE_OK);
        conn = g_tunnel.conn_list;
        ASSERT_EQ(conn->id, kId);
    }
    void TearDown() override {
        // Empties the list by its head, so connections a test added itself go too. Each is
        // unlinked before it is freed, and its queued output goes before the struct that points to
        // it.
        while (g_tunnel.conn_list != nullptr) {
            TunnelConn* c = g_tunnel.conn_list;
            g_tunnel.conn_list = c->next;
            close_socket(&c->sock);
            proxy_conn_free(c);     // the session has no fixed target
            std::free(c->out.bytes);
            std::free(c);
        }
        close(browser);
        outbox_drop(kLink);     // a sealer registered for the link goes with its session
        session_free(s);
    }

    // As tunnel_recv_thread does with what one read of the link returned;
    // ends: the bytes end their message.
    void receive(const uint8_t* piece, int n, bool ends = true) {
        // The reader says where the next bytes belong and how many fit, so a piece larger than the
        // room must not be copied. The assertion leaves only this helper, not the test that called
        // it.
        int32_t room = 0;
        uint8_t* at = frame_reader_room(&s->reader, &room);
        ASSERT_LE(n, room);
        std::memcpy(at, piece, size_t(n));
        // Does the rest: completes the frame, acts on it or refuses it. With ends true, a frame
        // that is still incomplete counts as broken; with ends false it waits for its next piece.
        frames_received(s, n, ends);
    }

    // Bytes the reader holds of a frame not yet whole.
    int32_t held() { return s->reader.handed ? 0 : s->reader.have; }

    // Takes the bytes out of the socket, so a later call shows only what has come since.
    std::string browser_got() { return read_available(browser, 50); }
};

// One message and the state expected after it. The frame is a function, so its bytes are built
// inside the running test.
struct DispatchCase {
    const char* name;
    std::function<Bytes()> frame;
    std::string written;        // what the browser receives
    int32_t login;              // the session's login afterwards
    // The session's code afterwards: 1 while the link is still up, a negative status once it was
    // closed. The test checks s->link only for the negative ones.
    int32_t code;
    bool conn_closing;
};

// Lets GoogleTest name the case in its messages; without it, it would print the struct's raw
// bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter to the existing fixture instead of deriving from TestWithParam, so that plain
// TEST_F tests can go on using FrameDispatch.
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

// 18 bytes. With the connection id and the data length before it, two bytes each, the payload is
// 22 bytes, the number the cases below work from.
const std::string kText = "GET / HTTP/1.1\r\n\r\n";

// Two kinds of bad message are told apart. One that holds a complete frame with wrong contents or
// a wrong length is dropped and the link stays, with login and code unchanged. One that ends
// before its frame is complete closes the link, and the login goes back to LOGIN_NOT_SENT.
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
                         // Built under index 1 and relabelled afterwards: bytes 2 and 3 of the
                         // header hold the key index. Index 19 passes as clear text in the case
                         // above, while 18 drops the frame.
                         Bytes f = raw_frame(TF_DATA, 1, uint16_t(4 + kText.size()), data_payload(9, kText));
                         put_u16(&f[2], 18);
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"ScrambledPartBlockDropped",
                     [] {
                         // Bytes 6 and 7 hold the length on the wire, without the 8 header bytes.
                         // Lowering it to match keeps the frame complete by its own count, so what
                         // is wrong is only that the scrambled part no longer fills whole blocks.
                         Bytes f = raw_frame(TF_DATA, 3, uint16_t(4 + kText.size()), data_payload(9, kText));
                         f.pop_back();
                         put_u16(&f[6], uint16_t(f.size() - 8));
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"DataOneByteLongDropped",
                     [] {
                         // The header still gives the old length, so the message is one byte
                         // longer than its frame. The extra byte must not stay in the reader
                         // either, where it would pass for the start of the next frame.
                         Bytes f = data_frame(9, kText, 1);
                         f.push_back(0);
                         return f;
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"DataLengthPastPayloadDropped",
                     [] {
                         // Bytes 2 and 3 of the payload are the data length. It claims 19 where
                         // the payload of 22 has room for 18 behind its first 4 bytes; believing
                         // it would read one byte too far.
                         Bytes p = data_payload(9, kText);
                         put_u16(&p[2], uint16_t(kText.size() + 1));
                         return raw_frame(TF_DATA, 0, uint16_t(p.size()), p);
                     },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"PayloadLengthAboveWireDropped",
                     [] {
                         // The header announces 23 payload bytes, but only 22 travel.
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
                         // The message ends while the reader still waits for one byte, which
                         // closes the link. Compare DataFrameOneByteShortWaitsForTheRest, where
                         // the message goes on and the same gap is only a pause.
                         Bytes f = login_result(1);
                         f.pop_back();
                         return f;
                     },
                     "", LOGIN_NOT_SENT, TUNNEL_STATUS_BAD_FRAME, false},
        DispatchCase{"LoginResultTooShortDropped", [] { return raw_frame(TF_LOGIN_RESULT, 0, 3, Bytes{0, 0, 1}); },
                     "", LOGIN_SENT, 1, false},
        DispatchCase{"CloseMarksConnection",
                     [] {
                         // Cut to the length the builder returns: spare bytes of the buffer would
                         // make the message longer than its frame, and it would be dropped. The
                         // connection is only marked as closing and stays in the list, so the test
                         // can still look at it.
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
    // The pattern repeats after 256 bytes, and 1400 is no multiple of that (the rest is 120), so a
    // piece that is lost, doubled or put in the wrong place shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    Bytes f = data_frame(kId, data, 1);
    ASSERT_EQ(f.size(), size_t(FRAME_MAX_SIZE));
    receive(f.data(), 1400, false);
    EXPECT_EQ(held(), 1400);
    receive(f.data() + 1400, 1400, false);
    EXPECT_EQ(browser_got(), "") << "nothing is written before the frame is whole";
    // Only this last piece ends the message. The browser must then have exactly the data, so a
    // second write of the frame would fail the test too.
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
    // Every field but the size is in order: key index 0 for clear text, equal payload and wire
    // lengths, an open connection, and a data length of 30000 - 4 = 29996. So the size alone can
    // be the reason for the refusal.
    put_u16(&big[0], TF_DATA);
    put_u16(&big[2], 0);
    put_u16(&big[4], 30000);
    put_u16(&big[6], 30000);
    put_u16(&big[8], kId);
    put_u16(&big[10], 29996);
    // The message is left open on purpose: an incomplete frame at a message's end gives the same
    // status, and the test would not show that the announced length was enough.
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
    // The number after 65535 does not fit 16 bits; the next id is 1, not 0.
    g_tunnel.last_conn_id = 65535;
    ASSERT_EQ(conn_create(s, b), CONN_CREATE_OK);
    EXPECT_EQ(g_tunnel.conn_list->id, 1);
    // The next number would be 9, which the fixture's connection holds, so the new one gets 10.
    g_tunnel.last_conn_id = 8;
    ASSERT_EQ(conn_create(s, d), CONN_CREATE_OK);
    EXPECT_EQ(g_tunnel.conn_list->id, 10);
    // Only the browser ends are closed here; b and d belong to the connections, and TearDown
    // closes them.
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
        // The three cases share one connection. If closing stayed set from the case before, the
        // next close would count as a repeat, and the cases that expect no note would pass without
        // testing anything.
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
        // Clears the text that the case with data left in the socket.
        browser_got();
    }
    EXPECT_EQ(missed, 0u);
}

// ---- after the secure login ---------------------------------------------------
// The session takes only frames sealed under the gateway's key, in order: a
// changed, replayed or unsealed frame closes the link and none of its bytes
// reach the browser.

class SealedDispatch : public FrameDispatch {
protected:
    SecureKeys gateway = {};        // the gateway's sending key is the session's receiving key

    void SetUp() override {
        // Must come first: it creates the session whose fields are set below.
        FrameDispatch::SetUp();
        ASSERT_TRUE(secure_init());
        s->secrets = static_cast<TunnelSecrets*>(secret_alloc(sizeof(TunnelSecrets)));
        ASSERT_NE(s->secrets, nullptr);
        // Both sides get the same key directly, which stands in for the exchange that would
        // otherwise agree on it.
        for (int i = 0; i < SECURE_KEY_SIZE; ++i) s->secrets->keys.recv_key[i] = gateway.send_key[i] = uint8_t(i * 5);
        // Together these three put the session where a finished secure login leaves it, so the
        // reader expects sealed frames from the first byte on.
        s->login = LOGIN_ACCEPTED;
        s->secure_login = 1;
        s->sealed = 1;
    }

public:
    // The frame as the gateway seals it, under its next number.
    Bytes sealed(const Bytes& inner) {
        // Room for the frame and what sealing adds, then cut to the length written. Each call uses
        // up a number, so the order of these calls fixes the order in which the session will
        // accept the frames.
        Bytes out(inner.size() + SECURE_SEAL_OVERHEAD);
        out.resize(size_t(secure_seal(&gateway, inner.data(), int(inner.size()), out.data())));
        return out;
    }
};

struct SealedCase {
    const char* name;
    // Gets the running fixture, because sealing needs its key and its count. The functions in the
    // table are not members of it, which is why sealed() is public.
    std::function<std::vector<Bytes>(SealedDispatch*)> frames;
    std::string written;
    int32_t code;
};

void PrintTo(const SealedCase& c, std::ostream* os) {
    *os << c.name;
}

class SealedDispatchCases : public SealedDispatch, public ::testing::WithParamInterface<SealedCase> {};

TEST_P(SealedDispatchCases, Effect) {
    const SealedCase& c = GetParam();
    for (const Bytes& f : c.frames(this)) {
        // Once a frame has closed the link, the rest of the case is not handed over.
        if (s->link > 0) receive(f.data(), int(f.size()));
    }
    EXPECT_EQ(browser_got(), c.written);
    EXPECT_EQ(s->code, c.code);
    if (c.code < 0) {
        EXPECT_EQ(s->link, 0);
        EXPECT_EQ(s->sealed, 0) << "the next link starts without keys";
        EXPECT_EQ(s->login, LOGIN_NOT_SENT) << "retried on the normal schedule";
        EXPECT_LT(s->retry_at, now_seconds() + 5) << "no day-long hold";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SealedDispatchCases,
    ::testing::Values(
        SealedCase{"InOrderReachTheBrowser",
                   [](SealedDispatch* t) {
                       // A braced list is evaluated from left to right, so "abc" surely takes the
                       // first number and "def" the second. Once opened, the inner frame is read
                       // as usual, clear or scrambled.
                       return std::vector<Bytes>{t->sealed(data_frame(9, "abc", 0)), t->sealed(data_frame(9, "def", 1))};
                   },
                   "abcdef", LINK_CONNECTED},
        SealedCase{"FlippedBitClosesTheLink",
                   [](SealedDispatch* t) {
                       Bytes f = t->sealed(data_frame(9, "abc", 0));
                       f[FRAME_HEADER_SIZE + 13] ^= 0x01;
                       return std::vector<Bytes>{f};
                   },
                   "", TUNNEL_STATUS_FORGED_FRAME},
        SealedCase{"ChangedOuterHeaderClosesTheLink",
                   [](SealedDispatch* t) {
                       Bytes f = t->sealed(data_frame(9, "abc", 0));
                       f[3] = 1;    // key_index: part of the associated data
                       return std::vector<Bytes>{f};
                   },
                   "", TUNNEL_STATUS_FORGED_FRAME},
        SealedCase{"ReplayedFrameClosesTheLink",
                   [](SealedDispatch* t) {
                       // The first copy is good and its bytes are delivered. By the second the
                       // session expects the next number, so the same bytes no longer open.
                       Bytes f = t->sealed(data_frame(9, "abc", 0));
                       return std::vector<Bytes>{f, f};
                   },
                   "abc", TUNNEL_STATUS_FORGED_FRAME},
        SealedCase{"FramesOutOfOrderCloseTheLink",
                   [](SealedDispatch* t) {
                       // Sealed as first and second but delivered the other way round: b fails
                       // because a's number is still due, and a is then never handed over.
                       Bytes a = t->sealed(data_frame(9, "abc", 0));
                       Bytes b = t->sealed(data_frame(9, "def", 0));
                       return std::vector<Bytes>{b, a};
                   },
                   "", TUNNEL_STATUS_FORGED_FRAME},
        SealedCase{"UnsealedFrameClosesTheLink",
                   [](SealedDispatch*) { return std::vector<Bytes>{data_frame(9, "abc", 0)}; }, "",
                   TUNNEL_STATUS_FORGED_FRAME}),
    [](const auto& info) { return std::string(info.param.name); });

// Between the hello and the gateway's result, only that result decides: the
// original protocol's "accepted" from a gateway that took no password means
// nothing, and a result without the right confirmation is a refusal that is
// retried on the normal schedule.
TEST_F(FrameDispatch, AfterTheHelloOnlyTheExchangeLogsIn) {
    ASSERT_TRUE(secure_init());
    s->password = static_cast<char*>(secret_alloc(32));
    std::strcpy(s->password, "correct horse");
    std::strcpy(s->serial, "GW1");
    // SetUp left the original login as sent; the exchange has to begin on a session that has sent
    // nothing yet.
    s->login = LOGIN_NOT_SENT;
    SecureExchange gateway = {};
    // Serial and link are the session's own, so both sides tie the exchange to the same gateway
    // and link.
    SecureBinding binding = {"GW1", kLink, 0};
    Bytes offer(SECURE_OFFER_FRAME);
    ASSERT_EQ(secure_gateway_offer(&gateway, &binding, "correct horse", offer.data()), SECURE_OK);
    receive(offer.data(), int(offer.size()));
    EXPECT_EQ(s->login, LOGIN_HELLO_SENT) << "the offer is answered at once";
    // The same offer again must not start a second exchange.
    receive(offer.data(), int(offer.size()));
    EXPECT_EQ(s->login, LOGIN_HELLO_SENT) << "one hello per link";

    // The very frame that logs in a session at LOGIN_SENT, in the case LoginAccepted; here it must
    // change neither login nor code, and the link stays up.
    Bytes accepted = login_result(1);
    receive(accepted.data(), int(accepted.size()));
    EXPECT_EQ(s->login, LOGIN_HELLO_SENT);
    EXPECT_EQ(s->code, LINK_CONNECTED);

    Bytes result(SECURE_RESULT_PAYLOAD, 0);
    put_u32(result.data(), 1);      // "accepted", without the gateway's confirmation
    Bytes frame = raw_frame(TF_SECURE_RESULT, 0, SECURE_RESULT_PAYLOAD, result);
    receive(frame.data(), int(frame.size()));
    EXPECT_EQ(s->code, TUNNEL_STATUS_SECURE_REFUSED);
    EXPECT_EQ(s->link, 0);
    EXPECT_EQ(s->login, LOGIN_NOT_SENT);
    EXPECT_LT(s->retry_at, now_seconds() + 5) << "no day-long hold";
    secure_exchange_wipe(&gateway);
}
