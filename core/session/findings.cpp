// What the server session has learned, copied out for diagnosis.
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/p2p.h"
#include "core/session/session.h"

#include <cstring>

int p2p_session_findings(SessionFindings* out, ServerFinding* servers, int max) {
    std::memset(out, 0, sizeof *out);
    out->nat_type = atomic_get(&g_core.nat_type);
    out->main_port = atomic_get(&g_core.main_port);
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    char primary_text[IPV4_TEXT_SIZE] = "";
    uint16_t primary_port = 0;
    if (primary_len > 0) addr_to_text(reinterpret_cast<sockaddr*>(&primary), primary_text, sizeof primary_text, &primary_port);
    int copied = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        ++out->server_count;
        if (copied >= max) continue;
        ServerFinding* f = &servers[copied++];
        std::memset(f, 0, sizeof *f);
        text_copy(f->address, sizeof f->address, e->ipv4_text);
        f->rtt_us = e->probe_rtt_us;
        text_copy(f->public_text, sizeof f->public_text, e->public_text);
        f->public_port = e->public_port;
        f->primary = primary_text[0] != '\0' && std::strcmp(primary_text, e->ipv4_text) == 0;
    }
    lock_leave(&g_core.server_list_lock);
    return copied;
}
