// The main socket's datagrams, by type, to the session's and the links'
// handlers.
#include "core/base/clock.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/session/session.h"
#include "core/state.h"
#include "core/wire/messages.h"

void dgram_check(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    DgramHeader h;
    if (!dgram_open(buf, len, &h)) return;

    bool on_main = sock > 0 && sock == atomic_get(&g_core.main_socket);
    uint32_t rtt_us = 0;
    if (on_main) {
        TimeVal sent = {int32_t(h.time_sec), int32_t(h.time_usec)};
        rtt_us = elapsed_us(&sent);
    }

    if (!on_main) return;
    // Whatever a server sends on the main socket shows that it answers.
    server_reach_answered();
    switch (h.type) {
    case MSG_SERVER_PROBE_ANSWER: on_server_probe_answer(sock, buf, len, from, from_len, rtt_us); break;
    case MSG_SERVER_LIST: on_server_list(sock, buf, len, from, from_len); break;
    case MSG_LOGIN_ANSWER: on_login_answer(sock, buf, len, from, from_len); break;
    case MSG_KEEPALIVE_ANSWER: on_keepalive_answer(sock, buf, len, from, from_len); break;
    case MSG_LINK_REQUEST: on_link_request(sock, buf, len, from, from_len); break;
    case MSG_LINK_ANSWER: on_link_answer(sock, buf, len, from, from_len); break;
    default: break;
    }
}
