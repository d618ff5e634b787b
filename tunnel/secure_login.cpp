// The tool's side of the secure login: the offer answered, the result
// checked, sealed frames opened; the wait for an offer and the fallback to
// the original login; and the calls that set and tell a session's policy.
#include "tunnel/secure_login.h"

#include "core/base/clock.h"
#include "core/base/secret.h"
#include "core/base/threads.h"
#include "tunnel/frames/outbox.h"

#include <cstring>

bool tunnel_extensions = true;
bool tunnel_fast = true;

namespace {

// The session's secrets, made on first use; null when out of memory.
TunnelSecrets* secrets_of(TunnelSession* s) {
    if (s->secrets == nullptr) s->secrets = static_cast<TunnelSecrets*>(secret_alloc(sizeof(TunnelSecrets)));
    return s->secrets;
}

}  // namespace

void session_secure_reset(TunnelSession* s) {
    if (s->secrets != nullptr) {
        secure_exchange_wipe(&s->secrets->exchange);
        secure_keys_wipe(&s->secrets->keys);
    }
    s->secure_login = 0;
    s->sealed = 0;
    s->fast_asked = 0;
    s->fast = 0;
    s->connected_seen = 0;
}

void session_login_turn(TunnelSession* s, int32_t link_state) {
    if (s->login != LOGIN_NOT_SENT) return;
    if (tunnel_extensions) {
        // The gateway's offer leaves as its side of the link is made, so it
        // comes right after the link is up; the wait starts there.
        if (link_state != LINK_CONNECTED) return;
        if (!s->connected_seen) {
            s->connected_seen = 1;
            get_time_of_day(&s->connected_at);
            return;
        }
        uint32_t wait_ms = s->policy == TUNNEL_SECURITY_REQUIRE ? SECURE_REQUIRED_WAIT_MS : SECURE_OFFER_WAIT_MS;
        if (elapsed_us(&s->connected_at) < wait_ms * 1000) return;
        if (s->policy == TUNNEL_SECURITY_REQUIRE) {
            session_link_failed(s, TUNNEL_STATUS_PLAIN_REFUSED);
            return;
        }
    }
    // Queued on the stream even while the link is still connecting; it
    // leaves as soon as the link is up.
    s->login = LOGIN_SENT;
    send_login_frame(s->link, s->password, s->scramble_data);
}

void secure_on_notice(TunnelSession* s, const uint8_t* payload, int len) {
    if (!tunnel_extensions || s->login != LOGIN_NOT_SENT || !secure_is_offer(payload, len)) return;
    TunnelSecrets* secrets = secrets_of(s);
    if (secrets == nullptr) return;
    SecureBinding binding = {s->serial, s->link, p2p_peer_link_id(s->link)};
    uint8_t hello[SECURE_HELLO_FRAME];
    int hello_len = 0;
    // A capability is asked for only when the gateway offers it.
    uint16_t offered = secure_offer_flags(payload);
    uint16_t flags = uint16_t(((tunnel_fast ? SECURE_CAP_FAST : 0) | secure_cipher_caps()) & offered);
    if (secure_tool_hello(&secrets->exchange, &binding, s->password, payload, len, hello, &hello_len,
                          &secrets->keys, flags) != SECURE_OK) {
        return;
    }
    s->fast_asked = (flags & SECURE_CAP_FAST) != 0;
    // The hello goes clear; everything after it is sealed. Both under
    // session_lock, so no frame of this session slips in between.
    outbox_send(s->link, hello, hello_len);
    outbox_set_sealer(s->link, secure_seal_for_outbox, &secrets->keys);
    s->login = LOGIN_HELLO_SENT;
}

void secure_on_result(TunnelSession* s, const uint8_t* payload, int len) {
    if (s->login != LOGIN_HELLO_SENT || s->secrets == nullptr) return;
    if (secure_tool_check(&s->secrets->exchange, payload, len) != SECURE_OK) {
        // Not the password's verdict alone (an impostor fails here too): the
        // normal schedule, no day-long hold.
        session_link_failed(s, TUNNEL_STATUS_SECURE_REFUSED);
        return;
    }
    s->login = LOGIN_ACCEPTED;
    s->secure_login = 1;
    s->sealed = 1;
    // Both ends carried the bit, and the accepting result proves the gateway
    // saw our hello as sent: each end switches its own side.
    if (s->fast_asked) {
        s->fast = 1;
        if (CREDIT_SWITCHES_FAST_STREAM) p2p_stream_extend(s->link);
    }
    accept_wake();      // its listener is watched from now on
}

bool secure_open_frame(TunnelSession* s, uint8_t* frame, int count, uint8_t** inner, int* inner_len) {
    TunnelFrameHeader h = {};
    bool ok = count >= FRAME_HEADER_SIZE && s->secrets != nullptr;
    if (ok) frame_header_read(frame, &h);
    ok = ok && h.type == TF_SEALED && secure_open(&s->secrets->keys, frame, count, inner, inner_len) == SECURE_OK;
    if (!ok) session_link_failed(s, TUNNEL_STATUS_FORGED_FRAME);
    return ok;
}

void tunnel_set_extensions(bool on) {
    tunnel_extensions = on;
}

void tunnel_set_fast(bool on) {
    tunnel_fast = on;
}

int tunnel_fast_agreed(uint16_t local_port) {
    if (!atomic_get(&tunnel_running)) return -1;
    lock_enter(&g_tunnel.session_lock);
    int result = -1;
    TunnelSession* s = session_find(local_port);
    if (s != nullptr && s->link > 0 && s->login == LOGIN_ACCEPTED) result = s->fast;
    lock_leave(&g_tunnel.session_lock);
    return result;
}

void tunnel_set_security(uint16_t local_port, int policy) {
    lock_enter(&g_tunnel.session_lock);
    if (TunnelSession* s = session_find(local_port)) {
        s->policy = policy == TUNNEL_SECURITY_REQUIRE ? TUNNEL_SECURITY_REQUIRE : TUNNEL_SECURITY_ALLOW_PLAIN;
    }
    lock_leave(&g_tunnel.session_lock);
}

int tunnel_secure_login(uint16_t local_port) {
    if (!atomic_get(&tunnel_running)) return -1;
    lock_enter(&g_tunnel.session_lock);
    int result = -1;
    TunnelSession* s = session_find(local_port);
    if (s != nullptr && s->link > 0 && s->login == LOGIN_ACCEPTED) result = s->secure_login;
    lock_leave(&g_tunnel.session_lock);
    return result;
}
