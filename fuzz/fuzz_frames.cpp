// Tunnel frames as a link's stream hands them over, in pieces of any size
// and in messages of any length, through the frame reader into the tool's
// frame handlers or the gateway's: login and its result, open, data and
// close, against a live connection on either side. The reader never hands
// over more than a frame's bytes nor anything after a frame that did not fit
// its message, and a frame the codec builds always measures and opens as
// built.
//
// The first input byte picks the side (even: the tool, odd: the gateway),
// and with its bit 2 set, a link that agreed on flow control per connection
// (TF_CREDIT taken, data counted against credit).
// Records (fuzz/records.h): tag % 4 == 3 starts a new link (the reader is
// reset); anything else is the next piece read from the link, which ends its
// message unless tag & 4 is set, and is also built into a data frame
// (scrambled when the tag is odd) for the round trip. A frame that breaks
// the reader closes the link, and a new one takes its place.
#include "core/base/bytes.h"
#include "core/state.h"
#include "fuzz/records.h"
#include "fuzz/tunnel_state.h"
#include "gateway/access.h"
#include "gateway/internal.h"
#include "program/program.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/frames.h"
#include "tunnel/state.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int32_t kLink = 3;
const uint16_t kConnId = 1;
const char kPassword[] = "fuzz-password";

// The far end of a connection's socket, emptied after every frame so that
// writes to it never wait.
void drain(int sock) {
    uint8_t buf[65536];
    while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void build_round_trip(const uint8_t* bytes, size_t size, bool scramble) {
    if (size > FRAME_MAX_DATA) size = FRAME_MAX_DATA;
    static uint8_t out[FRAME_MAX_SIZE];
    int n = frame_build_data(out, 77, bytes, int(size), scramble ? 1 : 0);
    FUZZ_CHECK(n >= FRAME_HEADER_SIZE && n <= FRAME_MAX_SIZE);
    int total = 0;
    FUZZ_CHECK(frame_measure(out, n, &total) == FRAME_WHOLE && total == n);
    TunnelFrameHeader h;
    FUZZ_CHECK(frame_open(out, n, &h) == FRAME_OK);
    FUZZ_CHECK(h.type == TF_DATA && h.payload_length == FRAME_DATA_PREFIX + size);
    FUZZ_CHECK(get_u16(out + FRAME_HEADER_SIZE) == 77 && get_u16(out + FRAME_HEADER_SIZE + 2) == size);
    FUZZ_CHECK(size == 0 || std::memcmp(out + FRAME_HEADER_SIZE + FRAME_DATA_PREFIX, bytes, size) == 0);
}

// Hands a piece of a message to the reader as reads from the link would, in
// as many reads as its room asks for; the last one ends the message when
// ends is set. The whole frames go to handle, which says whether the link is
// still open. False when the link is over: a handler closed it, or a frame
// broke the reader.
template <typename Handle>
bool feed(FrameReader* reader, const uint8_t* bytes, size_t size, bool ends, Handle handle) {
    for (;;) {
        int32_t room = 0;
        uint8_t* at = frame_reader_room(reader, &room);
        FUZZ_CHECK(at != nullptr && room >= 0);
        FUZZ_CHECK(at >= reader->buf && at + room <= reader->buf + sizeof reader->buf);
        FUZZ_CHECK(room > 0 || size == 0);      // a sound reader always takes more of a message
        int n = size < size_t(room) ? int(size) : room;
        std::memcpy(at, bytes, size_t(n));
        bytes += n;
        size -= size_t(n);
        frame_reader_take(reader, n, size == 0 && ends);
        uint8_t* frame = nullptr;
        int count = 0;
        int got;
        while ((got = frame_reader_next(reader, &frame, &count)) == FRAME_READ_WHOLE) {
            FUZZ_CHECK(frame >= reader->buf && count >= FRAME_HEADER_SIZE && frame + count <= reader->buf + sizeof reader->buf);
            int total = 0;
            FUZZ_CHECK(frame_measure(frame, count, &total) == FRAME_WHOLE && total == count);
            if (!handle(frame, count)) return false;
        }
        if (got == FRAME_READ_BROKEN) {
            FUZZ_CHECK(reader->fault != FRAME_FAULT_NONE);
            char why[160];
            frame_reader_fault_text(reader, why, sizeof why);
            FUZZ_CHECK(why[0] != 0);
            int32_t after = -1;
            frame_reader_room(reader, &after);
            FUZZ_CHECK(after == 0 && frame_reader_next(reader, &frame, &count) == FRAME_READ_BROKEN);
            return false;
        }
        FUZZ_CHECK(got == FRAME_READ_MORE && reader->fault == FRAME_FAULT_NONE);
        if (size == 0) return true;
    }
}

// The browser's buffer of the fuzzed connection.
uint8_t g_conn_buffer[CONN_BUFFER_SIZE];

void tool_side(const uint8_t* data, size_t size, bool fast) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    TunnelSession session = {};
    session.link = kLink;
    std::strcpy(session.serial, "gw");
    char password[PASSWORD_SIZE] = {};
    std::strcpy(password, kPassword);
    session.password = password;
    std::strcpy(session.target_host, "127.0.0.1");
    session.target_port = 80;
    session.login = LOGIN_SENT;
    session.fast = fast ? 1 : 0;
    TunnelConn conn = {};
    conn.out.bytes = g_conn_buffer;
    conn.out.size = sizeof g_conn_buffer;
    conn.out.cap = sizeof g_conn_buffer;
    if (fast) credit_start(&conn.credit);
    conn.sock = pair[0];
    conn.link = kLink;
    conn.id = kConnId;
    conn.opened = 1;
    conn.error_on_refusal = 1;
    g_tunnel.conn_list = &conn;
    // The last run's connection took its bytes and its window with it.
    g_tunnel.waiting = 0;
    g_tunnel.credit_budget = {};

    RecordReader records(data, size);
    Record r;
    while (records.next(&r)) {
        if (r.tag % 4 == 3) {
            frame_reader_reset(&session.reader);
            continue;
        }
        build_round_trip(r.bytes, r.size, r.tag & 1);
        lock_enter(&g_tunnel.session_lock);
        bool open = feed(&session.reader, r.bytes, r.size, !(r.tag & 4), [&](uint8_t* frame, int count) {
            // A held frame would wait for the browser; here it is dropped,
            // as when its connection is closed, and the reading goes on.
            if (frame_dispatch(&session, frame, count)) session.held = HeldData{};
            // What the browser takes now, then what waited for it.
            drain(pair[1]);
            lock_enter(&g_tunnel.conn_lock);
            FUZZ_CHECK(conn.out.len <= conn.out.size);
            conn_flush(&conn);
            lock_leave(&g_tunnel.conn_lock);
            drain(pair[1]);
            return session.link != 0;
        });
        lock_leave(&g_tunnel.session_lock);
        // A refused login or a broken frame ends the link; the session waits
        // for a new one.
        if (!open) {
            if (session.link != 0) session_link_failed(&session, TUNNEL_STATUS_BAD_FRAME);
            frame_reader_reset(&session.reader);
            session.link = kLink;
        }
    }
    g_tunnel.conn_list = nullptr;
    close(pair[0]);
    close(pair[1]);
}

void gateway_side(const uint8_t* data, size_t size, bool fast) {
    gateway::Gateway gw;
    std::memset(gw.password.field, 0, sizeof gw.password.field);
    std::memcpy(gw.password.field, kPassword, sizeof kPassword - 1);
    std::string error;
    // Opens are allowed to one address only, where nothing listens (and the
    // guard refuses every connection anyway).
    gateway::parse_cidr_list("127.255.255.254/32", &gw.allow, &error);
    auto link = std::make_unique<gateway::GwLink>();
    link->id = kLink;
    link->fast = fast;
    gateway::GwLink* l = link.get();
    gw.links.push_back(std::move(link));

    RecordReader records(data, size);
    Record r;
    while (records.next(&r)) {
        if (r.tag % 4 == 3) {
            frame_reader_reset(&l->reader);
            continue;
        }
        build_round_trip(r.bytes, r.size, r.tag & 1);
        bool open = feed(&l->reader, r.bytes, r.size, !(r.tag & 4), [&](uint8_t* frame, int count) {
            // A held frame is dropped, as when its connection is closed.
            if (gateway::handle_frame(&gw, l, frame, count)) {
                FUZZ_CHECK(l->held.data != nullptr && l->held.n <= FRAME_MAX_DATA);
                l->held = gateway::GwHeld{};
            }
            return l->id != 0;
        });
        // Too many refused logins or a broken frame close the link; a new one
        // takes its place.
        if (!open) {
            if (l->id != 0) gateway::close_link(l, "a frame did not fit its message");
            frame_reader_reset(&l->reader);
            l->id = kLink;
        }
    }
    for (auto& c : l->conns) {
        if (c->sock >= 0) close(c->sock);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_setup("fuzz-frames", LOG_LEVEL_ERROR);
    fuzz_tunnel_state_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool fast = (data[0] & 2) != 0;
    if (data[0] % 2 == 0) tool_side(data + 1, size - 1, fast);
    else gateway_side(data + 1, size - 1, fast);
    return 0;
}
