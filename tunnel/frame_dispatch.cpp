// Whole frames from the gateway: checking and unscrambling, and the
// handlers of the types the tool takes; and the tool's data frames.
#include "tunnel/frame_dispatch.h"

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "tunnel/frames/frames.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/secure_login.h"

#include <sys/socket.h>

namespace {

void on_login_result(TunnelSession* s, const uint8_t* payload) {
    // Only the answer to the original login: after a hello, only the
    // exchange's own result may log the session in.
    if (s->login != LOGIN_SENT) return;
    int32_t result = int32_t(get_u32(payload));
    if (result > 0) {
        s->login = LOGIN_ACCEPTED;
        accept_wake();      // its listener is watched from now on
        return;
    }
    outbox_drop(s->link);
    p2p_close(s->link);
    s->link = 0;
    frame_reader_reset(&s->reader);
    session_secure_reset(s);
    if (result == 0) {
        // The password is wrong: no new attempt for a day.
        s->code = TUNNEL_STATUS_LOGIN_REFUSED;
        session_retry_from(s, now_seconds() + REFUSAL_HOLD_S);
        s->login = LOGIN_REFUSED;
    } else {
        // A negative result is no verdict on the password: try again later.
        s->code = TUNNEL_STATUS_LOGIN_FAILED;
        session_retry_from(s, now_seconds());
        s->login = LOGIN_NOT_SENT;
    }
    pump_wake();
    accept_wake();
}

void on_close(TunnelSession* s, const uint8_t* payload) {
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn* c = conn_find(s->link, get_u16(payload));
    if (c != nullptr && !c->closing && c->out.len > 0) {
        // What the gateway sent before its close reaches the browser first;
        // the pump ends the connection once the buffer is empty.
        c->close_when_drained = 1;
    } else if (c != nullptr && !c->closing) {
        // A proxy request the gateway could not connect: say so, as a proxy would.
        if (c->error_on_refusal && !c->answered) proxy_answer_error(c->sock, PROXY_BAD_GATEWAY);
        if (c->opened && !c->answered) refused_open_note(c);
        // The browser sees the end at once; the socket itself goes when reaped.
        if (c->sock > 0) shutdown(c->sock, SHUT_WR);
        conn_mark_closing(c);
    }
    lock_leave(&g_tunnel.conn_lock);
}

// Gives n bytes of a data frame to their connection. True when its buffer
// cannot take them yet and the frame is to be held; a connection that has
// taken nothing for CONN_WRITE_STALL_MS by then is closed instead, and the
// bytes dropped.
bool deliver(TunnelSession* s, uint16_t id, const uint8_t* data, int n) {
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn* c = conn_find(s->link, id);
    if (c != nullptr && n > 0) c->answered = 1;
    bool hold = false;
    int r = c != nullptr && c->sock > 0 ? conn_deliver(c, data, n) : CONN_DELIVERED;
    // A connection already closing has told the gateway; it takes what fits.
    if (r == CONN_NO_ROOM && !c->closing && !conn_stalled(c)) {
        hold = true;
        // Without flow control the buffers of browsers that take nothing may
        // be what fills the budget; the link waits for none of them longer
        // than for its own.
        if (!c->credit.on) conn_close_stalled(s->link);
    } else if (r != CONN_DELIVERED) {
        // A browser that is gone or takes nothing ends the connection at both
        // ends, once.
        if (!c->closing) {
            send_close_frame(s->link, id);
            conn_mark_closing(c);
        }
        // These bytes are lost to it, so it takes no later ones.
        conn_cut(c);
    }
    lock_leave(&g_tunnel.conn_lock);
    return hold;
}

bool on_data(TunnelSession* s, const uint8_t* payload) {
    uint16_t id = get_u16(payload);
    int n = get_u16(payload + 2);
    const uint8_t* data = payload + FRAME_DATA_PREFIX;
    if (!deliver(s, id, data, n)) return false;
    s->held = HeldData{data, n, s->link, id};
    return true;
}

// More room for what this end sends on one of the link's connections.
void on_credit(TunnelSession* s, const uint8_t* payload) {
    if (!s->fast) return;
    uint16_t id = 0;
    uint32_t bytes = 0;
    credit_read(payload, &id, &bytes);
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn* c = conn_find(s->link, id);
    if (c != nullptr) {
        bool was_out = c->credit.send == 0;
        credit_take_grant(&c->credit, bytes);
        // The pump stopped watching the browser for want of credit.
        if (was_out && c->credit.send > 0) pump_wake();
    }
    lock_leave(&g_tunnel.conn_lock);
}

}  // namespace

bool frame_dispatch(TunnelSession* s, uint8_t* frame, int count) {
    TunnelFrameHeader h;
    if (frame_open(frame, count, &h) != FRAME_OK) return false;
    const uint8_t* payload = frame + FRAME_HEADER_SIZE;
    switch (h.type) {
    case TF_LOGIN_RESULT: on_login_result(s, payload); break;
    case TF_CLOSE: on_close(s, payload); break;
    case TF_DATA: return on_data(s, payload);
    // Only inside a sealed frame: a clear one never reaches here on a link
    // that agreed on flow control.
    case TF_CREDIT: on_credit(s, payload); break;
    case TF_NOTICE: secure_on_notice(s, payload, h.payload_length); break;
    case TF_SECURE_RESULT: secure_on_result(s, payload, h.payload_length); break;
    default: break;     // anything else: no effect
    }
    return false;
}

bool frames_retry_held(TunnelSession* s) {
    HeldData h = s->held;
    if (h.data == nullptr) return false;
    if (h.link == s->link && s->link > 0 && deliver(s, h.id, h.data, h.n)) return true;
    s->held = HeldData{};
    return false;
}

void frames_received(TunnelSession* s, int n, int message_end) {
    frame_reader_take(&s->reader, n, message_end);
    uint8_t* frame = nullptr;
    int count = 0;
    // A login result that ends the link resets the reader: what is left of
    // the old link's stream is not read.
    while (s->link > 0) {
        int r = frame_reader_next(&s->reader, &frame, &count);
        if (r == FRAME_READ_WHOLE) {
            // After the secure login, every frame comes sealed; one that
            // is not, or fails its check, has closed the link.
            if (s->sealed && !secure_open_frame(s, frame, count, &frame, &count)) break;
            // A held data frame stops the reading here, its bytes in place.
            if (frame_dispatch(s, frame, count)) break;
            continue;
        }
        if (r == FRAME_READ_BROKEN) session_link_failed(s, TUNNEL_STATUS_BAD_FRAME);
        break;
    }
}

int send_data_frame(TunnelConn* conn, const uint8_t* data, int n) {
    credit_spend(&conn->credit, n);
    return send_data_frame_on(conn->link, conn->id, conn->scramble != 0, data, n);
}
