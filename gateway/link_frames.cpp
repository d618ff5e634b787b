// Frames from a link and their handlers: login (either kind), open, data
// and close.
#include "core/base/bytes.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <cstring>

namespace gateway {

namespace {

void on_open(Gateway* gw, GwLink* l, const uint8_t* payload) {
    uint16_t id = get_u16(payload);
    uint16_t port = get_u16(payload + 2);
    char host[FRAME_HOST_FIELD];
    std::memcpy(host, payload + 4, sizeof host);
    host[sizeof host - 1] = 0;
    if (!l->logged_in) {
        gw_event("link %d conn %u refused: no login yet", l->id, id);
        send_close_frame(l->id, id);
        return;
    }
    if (port == 0 || !target_allowed(host, gw->allow)) {
        gw_event("link %d conn %u refused: %s:%u is not allowed (--allow)", l->id, id, host, port);
        send_close_frame(l->id, id);
        return;
    }
    target_open(l, id, host, port);
}

// True when the connection's backlog cannot take the data yet: the frame
// waits in l->held.
bool on_data(GwLink* l, const uint8_t* payload) {
    if (!l->logged_in) return false;
    uint16_t id = get_u16(payload);
    GwConn* c = find_conn(l, id);
    if (c == nullptr || c->closing) return false;
    const uint8_t* data = payload + FRAME_DATA_PREFIX;
    int n = get_u16(payload + 2);
    if (target_write(l, c, data, n)) return false;
    l->held = GwHeld{data, n, id};
    return true;
}

// More room for what the gateway sends on one of the link's connections.
void on_credit(GwLink* l, const uint8_t* payload) {
    if (!l->fast) return;
    uint16_t id = 0;
    uint32_t bytes = 0;
    credit_read(payload, &id, &bytes);
    if (GwConn* c = find_conn(l, id)) credit_take_grant(&c->credit, bytes);
}

void on_close(GwLink* l, const uint8_t* payload) {
    GwConn* c = find_conn(l, get_u16(payload));
    if (c == nullptr) return;
    gw_log("link %d conn %u closed by the tool", l->id, c->id);
    // What the browser sent before it closed still goes to the web server.
    if (c->backlog.empty()) drop_conn(l, c);
    else c->closing = true;
}

}  // namespace

bool handle_frame(Gateway* gw, GwLink* l, uint8_t* frame, int count) {
    // A link that has taken a hello takes only sealed frames; one that is
    // not, or fails its check, has closed the link.
    if (l->hello_taken && !open_sealed(l, frame, count, &frame, &count)) return false;
    TunnelFrameHeader h;
    if (frame_open(frame, count, &h) != FRAME_OK) return false;
    const uint8_t* payload = frame + FRAME_HEADER_SIZE;
    switch (h.type) {
    case TF_LOGIN:
        if (!l->secure) on_login(gw, l, payload);
        break;
    case TF_SECURE_HELLO: on_secure_hello(gw, l, payload, h.payload_length); break;
    case TF_OPEN: on_open(gw, l, payload); break;
    case TF_DATA: return on_data(l, payload);
    case TF_CLOSE: on_close(l, payload); break;
    // Only inside a sealed frame, on a link that agreed on flow control.
    case TF_CREDIT: on_credit(l, payload); break;
    default: break;
    }
    if (h.type == TF_LOGIN) explicit_bzero(frame, size_t(count));
    return false;
}

}  // namespace gateway
