#include "tests/attack/sniffer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sequence numbers are compared as the stream does: modulo 2^32.
bool newer(uint32_t a, uint32_t b) {
    return int32_t(a - b) > 0;
}

void take(LoopbackSniffer* s, const uint8_t* packet, ssize_t len) {
    if (len < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) return;
    size_t ihl = size_t(packet[0] & 0x0f) * 4;
    size_t total = size_t(packet[2] << 8 | packet[3]);
    if (total > size_t(len) || ihl + 8 > total) return;
    const uint8_t* udp = packet + ihl;
    int to_port = udp[2] << 8 | udp[3];
    if (s->ports.count(to_port) == 0) return;
    char to_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, packet + 16, to_text, sizeof to_text);
    Bytes bytes(udp + 8, packet + total);
    uint32_t seq = data_seq_of(bytes);

    std::lock_guard<std::mutex> guard(s->mutex);
    ++s->seen;
    if (seq != 0) {
        Bytes& newest = s->newest_data[to_port];
        if (newest.empty() || newer(seq, data_seq_of(newest))) newest = bytes;
    }
    s->kept.push_back(Sniffed{to_text, to_port, std::move(bytes)});
    if (s->kept.size() > s->keep_max) s->kept.pop_front();
}

void sniff(LoopbackSniffer* s) {
    static uint8_t packet[65536];
    while (s->running.load()) {
        pollfd p{s->fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // Read what is there in one go; bounded so that stop is seen.
        for (int i = 0; i < 10000; ++i) {
            ssize_t n = recv(s->fd, packet, sizeof packet, MSG_DONTWAIT);
            if (n < 0) break;
            take(s, packet, n);
        }
    }
}

}  // namespace

bool sniffer_start(LoopbackSniffer* s, const std::set<int>& ports) {
    // Datagram packet sockets bound to one protocol see each packet once, as
    // the interface receives it: loopback traffic is not seen twice.
    s->fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (s->fd < 0) return false;
    sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = int(if_nametoindex("lo"));
    int size = 16 << 20;
    setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (ll.sll_ifindex == 0 || bind(s->fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        close(s->fd);
        s->fd = -1;
        return false;
    }
    s->ports = ports;
    s->running = true;
    s->thread = std::thread(sniff, s);
    return true;
}

void sniffer_stop(LoopbackSniffer* s) {
    if (s->running.exchange(false)) s->thread.join();
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

Bytes sniffer_newest_data(LoopbackSniffer* s, int to_port) {
    std::lock_guard<std::mutex> guard(s->mutex);
    auto it = s->newest_data.find(to_port);
    return it == s->newest_data.end() ? Bytes() : it->second;
}

std::deque<Sniffed> sniffer_kept(LoopbackSniffer* s) {
    std::lock_guard<std::mutex> guard(s->mutex);
    return s->kept;
}
