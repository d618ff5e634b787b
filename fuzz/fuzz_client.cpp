// What the tool's core takes from the network: every server answer on the
// main socket (server lists, probe, login and keep-alive answers, link
// requests and answers) and every link datagram on a link's socket (probes,
// probe answers, heartbeats and their answers, closes, path-size probes,
// stream segments), from the primary server, the peer's path, another port
// of the peer and a stranger, with the link timers run as time passes.
//
// Records (fuzz/records.h): tag % 5 selects
//   0 a datagram on the main socket     1 a core datagram on the link socket
//   2 a stream-family datagram on it    3 time passes (first byte: 10 ms units), the link timers run
//   4 the link's state: connected on the peer's path, or still connecting
// and tag / 5 % 4 the sender (primary, peer path, peer's other port, stranger);
// with tag / 20 % 2 == 1, link datagrams go to the newest link instead.
#include "core/base/net.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/session/session.h"
#include "core/state.h"
#include "core/wire/dgram.h"
#include "fuzz/sent.h"
#include "stream/stream.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint16_t kServerPort = 8888;

const sockaddr_in kSenders[4] = {
    ipv4("127.0.0.1", kServerPort),     // the primary server
    ipv4("127.0.0.2", 5000),            // the peer, on the path in use
    ipv4("127.0.0.2", 5001),            // the peer's address, another port
    ipv4("127.0.0.3", 6000),            // anyone else
};

int g_main_sock = -1;

void core_start() {
    std::memset(&g_core, 0, sizeof g_core);
    lock_init(&g_core.server_list_lock);
    lock_init(&g_core.link_list_lock);
    std::strcpy(g_core.own_id, "tool");
    std::strcpy(g_core.server_host, "127.0.0.1");
    g_core.server_port = kServerPort;
    g_core.main_port = 40000;
    g_core.main_socket = g_main_sock;
    g_core.keepalive_interval = KEEPALIVE_DEFAULT_S;
    g_core.link_allowance_a = 2;
    g_core.link_allowance_b = 2;
    core_set_primary(reinterpret_cast<const sockaddr*>(&kSenders[0]), sizeof(sockaddr_in), "127.0.0.1");
}

void core_stop() {
    links_free_all();
    servers_free_all();
    lock_destroy(&g_core.server_list_lock);
    lock_destroy(&g_core.link_list_lock);
}

// The link the datagrams are for: this node asked gateway "gw" for it.
PeerLink* make_link() {
    PeerLink* link = new PeerLink();
    std::strcpy(link->peer_id, "gw");
    link->peer_link_id = 9;
    link->sock = open_udp_socket(0, "127.0.0.1");
    link->send_stream = send_stream_create(0);
    link->recv_stream = recv_stream_create(0);
    std::strcpy(link->relay_list, "127.0.0.4:7000");
    std::strcpy(link->local_list, "127.0.0.2:5000");
    get_time_of_day(&link->request_time);
    link_insert(link);
    return link;
}

void use_path(PeerLink* link) {
    link->state = LINK_CONNECTED;
    link->accepted = 1;
    std::memcpy(&link->peer_addr, &kSenders[1], sizeof kSenders[1]);
    link->peer_addr_len = sizeof kSenders[1];
    std::strcpy(link->peer_text, "127.0.0.2");
    link->peer_port = 5000;
    get_time_of_day(&link->answer_time);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pin_local_addresses("127.0.0.9");
    g_main_sock = open_udp_socket(0, "127.0.0.1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core_start();
    PeerLink* link = make_link();
    int32_t link_id = link->id;
    RecordReader records(data, size);
    Record r;
    int steps = 0;
    while (records.next(&r) && ++steps <= 64) {
        const sockaddr_in& from = kSenders[r.tag / 5 % 4];
        const sockaddr* from_sa = reinterpret_cast<const sockaddr*>(&from);
        // As the receive threads read them: at most one datagram's bytes.
        uint8_t buf[RECV_BUF_SIZE];
        int len = r.size > sizeof buf ? int(sizeof buf) : int(r.size);
        std::memcpy(buf, r.bytes, size_t(len));
        // The link may have been freed by what came before.
        lock_enter(&g_core.link_list_lock);
        link = link_find(link_id);
        // Or the newest link: one another node's introduced request made.
        if (r.tag / 20 % 2 == 1 && g_core.link_list != nullptr) link = g_core.link_list;
        switch (r.tag % 5) {
        case 0:
            lock_leave(&g_core.link_list_lock);
            dgram_check(g_main_sock, buf, len, from_sa, sizeof from);
            lock_enter(&g_core.link_list_lock);
            break;
        case 1:
            if (link != nullptr && link->sock > 0) dispatch_link_dgram(link->sock, link, buf, len, from_sa, sizeof from);
            break;
        case 2:
            if (link != nullptr && link->sock > 0) dispatch_stream_dgram(link->sock, link, buf, len, from_sa, sizeof from);
            break;
        case 3:
            clock_advance_us(int64_t(len > 0 ? buf[0] : 1) * 10000);
            lock_leave(&g_core.link_list_lock);
            link_maintain();
            lock_enter(&g_core.link_list_lock);
            // The maintenance pass may have ended the link.
            link = link_find(link_id);
            if (link != nullptr && link->send_stream != nullptr && link->sock > 0) {
                send_stream_service(link->send_stream, link->sock, reinterpret_cast<const sockaddr*>(&link->peer_addr),
                                    socklen_t(link->peer_addr_len),
                                    link->rtt_us);
            }
            break;
        default:
            if (link != nullptr) use_path(link);
            break;
        }
        lock_leave(&g_core.link_list_lock);
        sent_dgrams().clear();
    }
    core_stop();
    sent_dgrams().clear();
    return 0;
}
