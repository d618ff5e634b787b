// The gateway's side of the secure login: the offer on every new link, the
// hello checked under the same per-source pace as the original login, and
// the sealed frames that follow an accepting result.
#include "core/p2p.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <cstring>

namespace gateway {

namespace {

// The password as the exchange takes it: the text of the zero-padded field.
const char* password_text(const Gateway* gw) {
    return reinterpret_cast<const char*>(gw->password.field);
}

}  // namespace

void secure_offer(Gateway* gw, GwLink* l) {
    if (!gw->extensions) return;
    SecureBinding binding = {gw->serial.c_str(), p2p_peer_link_id(l->id), l->id};
    uint8_t frame[SECURE_OFFER_FRAME];
    uint16_t flags = uint16_t((gw->fast ? SECURE_CAP_FAST : 0) | secure_cipher_caps());
    if (secure_gateway_offer(&l->exchange, &binding, password_text(gw), frame, flags) != SECURE_OK) return;
    // Queued at once, like the tool's login: it leaves as the link comes up.
    outbox_send(l->id, frame, int(sizeof frame));
    l->offered = true;
}

void on_secure_hello(Gateway* gw, GwLink* l, const uint8_t* payload, int len) {
    if (!gw->extensions || !l->offered || l->hello_taken || l->logged_in) return;
    l->hello_taken = true;
    std::string source = link_source(l->id);
    if (GwClock::now() < login_allowed_at(gw->guard, source) && len == SECURE_HELLO_PAYLOAD) {
        std::memcpy(l->held_hello, payload, SECURE_HELLO_PAYLOAD);
        l->hello_held = true;
        gw_event("link %d login from %s waits after earlier failures", l->id, source.c_str());
        return;
    }
    check_hello(gw, l, payload, len, source);
}

void check_hello(Gateway* gw, GwLink* l, const uint8_t* payload, int len, const std::string& source) {
    uint8_t result[SECURE_RESULT_FRAME];
    int result_len = 0;
    int r = secure_gateway_check(&l->exchange, payload, len, result, &result_len, &l->keys);
    // The result goes clear; everything after an accepting one is sealed.
    outbox_send(l->id, result, result_len);
    if (r == SECURE_OK) {
        outbox_set_sealer(l->id, secure_seal_for_outbox, &l->keys);
        l->logged_in = true;
        l->secure = true;
        l->scramble = 0;    // sealed data needs no scrambling
        login_succeeded(&gw->guard, source);
        gw_event("link %d login accepted from %s (secure)", l->id, source.c_str());
        gw_event("link %d seals with %s", l->id,
                 l->keys.cipher == SECURE_CIPHER_AES256_GCM ? "AES-256-GCM" : "ChaCha20-Poly1305");
        // Our offer carried the bit when gw->fast; the hello's bit is proved
        // by its tag. Each end switches its own side.
        if (gw->fast && (secure_hello_flags(payload) & SECURE_CAP_FAST)) {
            l->fast = true;
            if (CREDIT_SWITCHES_FAST_STREAM) p2p_stream_extend(l->id);
            gw_event("link %d fast: flow control per connection", l->id);
        }
        return;
    }
    ++l->failures;
    login_failed(&gw->guard, source, GwClock::now());
    gw_event("link %d login refused from %s: the secure login failed (wrong password, or not our tool)", l->id,
             source.c_str());
    secure_forget(l);
    l->refused_closing = true;
    l->close_at = GwClock::now() + std::chrono::milliseconds(GW_REFUSED_CLOSE_MS);
}

bool open_sealed(GwLink* l, uint8_t* frame, int count, uint8_t** inner, int* inner_len) {
    if (!l->secure) {
        close_link(l, "a frame came before the secure login was answered");
        return false;
    }
    TunnelFrameHeader h = {};
    frame_header_read(frame, &h);
    if (h.type != TF_SEALED || secure_open(&l->keys, frame, count, inner, inner_len) != SECURE_OK) {
        close_link(l, "a frame failed its authentication check");
        return false;
    }
    return true;
}

void secure_forget(GwLink* l) {
    secure_exchange_wipe(&l->exchange);
    secure_keys_wipe(&l->keys);
    explicit_bzero(l->held_hello, sizeof l->held_hello);
    l->hello_held = false;
}

}  // namespace gateway
