// tunnel_supervisor_thread: builds each session's link to its gateway, follows
// the link's state, starts the login once per link and spaces out attempts.
#include "core/base/clock.h"
#include "core/base/random.h"
#include "core/base/threads.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/state.h"

void session_link_failed(TunnelSession* s, int32_t code) {
    outbox_drop(s->link);
    p2p_close(s->link);
    s->link = 0;
    s->code = code;
    session_secure_reset(s);
    // A refused login stays refused for this session.
    if (s->login != LOGIN_REFUSED) s->login = LOGIN_NOT_SENT;
    session_retry_from(s, now_seconds());
    // A frame half collected from the old link means nothing on the next.
    frame_reader_reset(&s->reader);
    // Its browsers are closed by the pump, and its listener leaves the watch.
    pump_wake();
    accept_wake();
}

namespace {

void supervise(TunnelSession* s) {
    if (s->link <= 0) {
        if (now_seconds() < s->retry_at + s->retry_delay_s) return;
        s->code = 0;
        s->link = p2p_connect(s->serial);
        session_retry_from(s, now_seconds());
        frame_reader_reset(&s->reader);
        session_secure_reset(s);
        if (s->link <= 0) return;
    }
    LinkInfo info = {};
    if (p2p_get_info(s->link, &info) != 0) {
        session_link_failed(s, TUNNEL_STATUS_LINK_LOST);
        return;
    }
    if (info.state < 0) {
        session_link_failed(s, info.state);
        return;
    }
    s->code = info.state;
    session_login_turn(s, info.state);
}

}  // namespace

void session_retry_from(TunnelSession* s, int64_t at) {
    s->retry_at = at;
    s->retry_delay_s = RETRY_DELAY_S + rand_range(0, RETRY_JITTER_S + 1);
}

void tunnel_supervisor_thread(void*) {
    while (atomic_get(&tunnel_running)) {
        timed_wait_us(SUPERVISOR_PASS_US);
        if (!atomic_get(&tunnel_running)) break;
        outbox_flush_all();
        if (p2p_server_state() <= 0) continue;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) supervise(s);
        lock_leave(&g_tunnel.session_lock);
    }
}
