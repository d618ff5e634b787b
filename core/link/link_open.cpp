// Link records: opening a link, giving it an id, finding and freeing it.
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/base/udp_offload.h"
#include "core/link/link.h"
#include "stream/stream.h"

#include <cstring>
#include <new>
#include <thread>

PeerLink* link_find(int32_t id) {
    for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
        if (link->id == id) return link;
    }
    return nullptr;
}

int link_open_parts(PeerLink* link) {
    seed_random();
    for (int i = 0; i < MAIN_BIND_TRIES && link->sock <= 0; ++i) {
        link->local_port = uint16_t(rand_range(MAIN_PORT_LOW, MAIN_PORT_HIGH));
        link->sock = open_udp_socket(link->local_port, nullptr);
    }
    if (link->sock <= 0) {
        link->sock = 0;
        return CONNECT_NO_SOCKET;
    }
    set_nonblocking(link->sock);
    // The link thread reads in batches and cuts coalesced reads apart.
    udp_enable_coalescing(link->sock);
    link->send_stream = send_stream_create(g_core.stream_send_buffers);
    if (link->send_stream == nullptr) {
        close_socket(&link->sock);
        return CONNECT_NO_SEND_STREAM;
    }
    link->recv_stream = recv_stream_create(g_core.stream_recv_buffers);
    if (link->recv_stream == nullptr) {
        send_stream_destroy(link->send_stream);
        link->send_stream = nullptr;
        close_socket(&link->sock);
        return CONNECT_NO_RECV_STREAM;
    }
    return 0;
}

int32_t link_insert(PeerLink* link) {
    lock_enter(&g_core.link_list_lock);
    int32_t id = g_core.last_link_id + 1;
    if (id <= 0) id = 1;
    // After the counter wraps, skip ids that are still in use.
    while (link_find(id) != nullptr) id = id + 1 > 0 ? id + 1 : 1;
    g_core.last_link_id = id;
    ++g_core.link_count;
    link->id = id;
    link->next = g_core.link_list;
    lock_enter(&g_core.link_pin_lock);
    g_core.link_list = link;
    lock_leave(&g_core.link_pin_lock);
    lock_leave(&g_core.link_list_lock);
    core_wake(CORE_WAKE_LINKS);  // the receive thread starts watching its socket
    link_events_bump();          // and a node that takes up introduced links hears of it
    return id;
}

void link_unlink(PeerLink* link) {
    lock_enter(&g_core.link_pin_lock);
    PeerLink** place = &g_core.link_list;
    while (*place != nullptr && *place != link) place = &(*place)->next;
    if (*place != nullptr) *place = link->next;
    lock_leave(&g_core.link_pin_lock);
}

PeerLink* link_pin(int32_t id) {
    lock_enter(&g_core.link_pin_lock);
    PeerLink* link = link_find(id);
    if (link != nullptr) atomic_add(&link->pins, 1);
    lock_leave(&g_core.link_pin_lock);
    return link;
}

void link_unpin(PeerLink* link) {
    atomic_add(&link->pins, -1);
}

void link_free(PeerLink* link) {
    // Out of the list, the record gains no new pins; the calls that hold one
    // are inside a stream's reader or writer and soon leave.
    while (atomic_get(&link->pins) != 0) std::this_thread::yield();
    close_socket(&link->sock);
    if (link->send_stream != nullptr) send_stream_destroy(link->send_stream);
    if (link->recv_stream != nullptr) recv_stream_destroy(link->recv_stream);
    delete link;
}

int32_t p2p_connect(const char* peer_id) {
    if (p2p_server_state() <= 0) return CONNECT_SERVER_DOWN;
    if (peer_id == nullptr) return CONNECT_NULL_ID;
    PeerLink* link = new (std::nothrow) PeerLink();
    if (link == nullptr) return CONNECT_NO_MEMORY;
    text_copy(link->peer_id, sizeof link->peer_id, peer_id);
    int result = link_open_parts(link);
    if (result != 0) {
        delete link;
        return result;
    }
    return link_insert(link);
}

int32_t p2p_take_introduced() {
    // A node calls this on every pass of its loop: under the list's lighter
    // lock, so that it never waits for the link threads. introduced is set
    // before a link goes into the list, and only this call touches taken.
    lock_enter(&g_core.link_pin_lock);
    // The list is newest first; the oldest untaken one is the last match.
    PeerLink* oldest = nullptr;
    for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
        if (link->introduced && !link->taken) oldest = link;
    }
    int32_t id = 0;
    if (oldest != nullptr) {
        oldest->taken = 1;
        id = oldest->id;
    }
    lock_leave(&g_core.link_pin_lock);
    return id;
}
