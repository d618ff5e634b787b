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
    if (c != nullptr && !c->closing) {
        // A proxy request the gateway could not connect: say so, as a proxy would.
        if (c->error_on_refusal && !c->answered) proxy_answer_error(c->sock, PROXY_BAD_GATEWAY);
        if (c->opened && !c->answered) refused_open_note(c);
        // The browser sees the end at once; the socket itself goes when reaped.
        if (c->sock > 0) shutdown(c->sock, SHUT_WR);
        conn_mark_closing(c);
    }
    lock_leave(&g_tunnel.conn_lock);
}

void on_data(TunnelSession* s, const uint8_t* payload) {
    uint16_t id = get_u16(payload);
    int n = get_u16(payload + 2);
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn* c = conn_find(s->link, id);
    if (c != nullptr && n > 0) c->answered = 1;
    if (c != nullptr && c->sock > 0 && !conn_write_all(c->sock, payload + FRAME_DATA_PREFIX, n)) {
        // A browser that is gone or takes nothing ends the connection at both
        // ends, once: a connection already closing has told the gateway.
        if (!c->closing) {
            send_close_frame(s->link, id);
            conn_mark_closing(c);
        }
    }
    lock_leave(&g_tunnel.conn_lock);
}

}  // namespace

void frame_dispatch(TunnelSession* s, uint8_t* frame, int count) {
    TunnelFrameHeader h;
    if (frame_open(frame, count, &h) != FRAME_OK) return;
    const uint8_t* payload = frame + FRAME_HEADER_SIZE;
    switch (h.type) {
    case TF_LOGIN_RESULT: on_login_result(s, payload); break;
    case TF_CLOSE: on_close(s, payload); break;
    case TF_DATA: on_data(s, payload); break;
    case TF_NOTICE: secure_on_notice(s, payload, h.payload_length); break;
    case TF_SECURE_RESULT: secure_on_result(s, payload, h.payload_length); break;
    default: break;     // anything else: no effect
    }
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
            frame_dispatch(s, frame, count);
            continue;
        }
        if (r == FRAME_READ_BROKEN) session_link_failed(s, TUNNEL_STATUS_BAD_FRAME);
        break;
    }
}

int send_data_frame(TunnelConn* conn, const uint8_t* data, int n) {
    return send_data_frame_on(conn->link, conn->id, conn->scramble != 0, data, n);
}
