// The login on a link: the password check, and the pace of attempts per
// source (gateway/access.h).
#include "core/base/bytes.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <cstring>

namespace gateway {

namespace {

// Decides a link's password login at once, or later when its source still has to wait after
// failures. on_login refuses it outright under --secure-only, parks a copy in held_login while
// login_allowed_at lies ahead, and otherwise hands it to check_login. answer_held_login takes the
// parked copy up again once the wait is over. check_login sends the result before it may close the
// link, so that the last refusal is still answered.
void check_login(Gateway* gw, GwLink* l, const uint8_t* payload, const std::string& source) {
    bool ok = password_matches(gw->password, payload);
    uint32_t scramble_data = get_u32(payload + FRAME_PASSWORD_FIELD);
    send_login_result_frame(l->id, ok ? 1 : 0);
    if (ok) {
        l->logged_in = true;
        l->scramble = (scramble_data & 0xFFFF) != 0;
        login_succeeded(&gw->guard, source);
        gw_event("link %d login accepted from %s (plain)", l->id, source.c_str());
        return;
    }
    ++l->failures;
    login_failed(&gw->guard, source, GwClock::now());
    gw_event("link %d login refused from %s: wrong password", l->id, source.c_str());
    if (l->failures >= LOGIN_FAILURES_PER_LINK) close_link(l, "too many refused logins");
}

}  // namespace

void on_login(Gateway* gw, GwLink* l, const uint8_t* payload) {
    if (gw->secure_only && gw->extensions) {
        gw_event("link %d refused the plain login: --secure-only", l->id);
        close_link(l, "the plain login is refused (--secure-only)");
        return;
    }
    std::string source = link_source(l->id);
    if (GwClock::now() < login_allowed_at(gw->guard, source)) {
        // Answered once the source's wait is over; a newer attempt replaces it.
        std::memcpy(l->held_login, payload, LOGIN_PAYLOAD);
        l->login_held = true;
        gw_event("link %d login from %s waits after earlier failures", l->id, source.c_str());
        return;
    }
    check_login(gw, l, payload, source);
}

void answer_held_login(Gateway* gw, GwLink* l, GwClock::time_point now) {
    std::string source = link_source(l->id);
    if (now < login_allowed_at(gw->guard, source)) return;
    // Expects a hello or a login to be held. The hello goes first and ends the call, so a login
    // held beside it stays for a later one. The flag is cleared before the check runs.
    if (l->hello_held) {
        l->hello_held = false;
        check_hello(gw, l, l->held_hello, SECURE_HELLO_PAYLOAD, source);
        explicit_bzero(l->held_hello, sizeof l->held_hello);
        return;
    }
    l->login_held = false;
    check_login(gw, l, l->held_login, source);
    explicit_bzero(l->held_login, sizeof l->held_login);
}

}  // namespace gateway
