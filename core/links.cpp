// Link records and their dispatch. (Introduction, probing and heartbeats are
// filled in with the links; until then the link list stays empty.)
#include "core/link.h"

void on_link_request(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void on_link_answer(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void dispatch_link_dgram(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void dispatch_stream_dgram(int, uint8_t*, int, const sockaddr*, socklen_t) {}
void link_maintain() {}

void links_free_all() {
    lock_enter(&g_core.link_list_lock);
    g_core.link_list = nullptr;
    g_core.link_count = 0;
    lock_leave(&g_core.link_list_lock);
}
