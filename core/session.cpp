// The rendezvous-server session. (Steps and handlers are filled in with the
// server session; until then the core only keeps its socket.)
#include "core/session.h"
#include "core/state.h"

void server_session_step() {}

void on_server_list(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void on_server_probe_answer(int, uint8_t*, int, const sockaddr*, socklen_t, uint32_t) {}
void on_login_answer(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void on_keepalive_answer(int, uint8_t*, int, const sockaddr*, socklen_t) {}

void servers_free_all() {
    lock_enter(&g_core.server_list_lock);
    ServerEntry* entry = g_core.server_list;
    while (entry != nullptr) {
        ServerEntry* next = entry->next;
        delete entry;
        entry = next;
    }
    g_core.server_list = nullptr;
    lock_leave(&g_core.server_list_lock);
}
