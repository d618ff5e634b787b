// Keeping a connected link alive and sized: heartbeats, path-size probes and
// the peer's close.
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {


const sockaddr* peer_of(const PeerLink* link) {
    return reinterpret_cast<const sockaddr*>(&link->peer_addr);
}

// A size probe or answer: 16 header bytes, then size zero bytes for a probe.
int build_mtu(uint8_t* out, uint16_t type, uint16_t size, bool with_filler) {
    int total = MTU_HEADER_SIZE + (with_filler ? size : 0);
    std::memset(out, 0, size_t(total));
    out[0] = STREAM_MARKER;
    out[1] = 1;
    put_u16(out + 2, type);
    put_u16(out + 4, size);
    put_u16(out + 6, uint16_t(rand_range(0, 65535)));
    return total;
}

// Answers go along the path once the link is connected, never to whoever
// sent the datagram; before that, back to the source, which the caller has
// found to be the peer's (link_from_peer).
void answer_on_path(const PeerLink* link, int sock, const uint8_t* answer, int len, const sockaddr* from,
                    socklen_t from_len) {
    if (link->state == LINK_CONNECTED) {
        udp_send_raw(link->sock, answer, len, peer_of(link), socklen_t(link->peer_addr_len));
    } else {
        udp_send_raw(sock, answer, len, from, from_len);
    }
}

}  // namespace

int link_on_path(const PeerLink* link, const sockaddr* from, socklen_t from_len) {
    if (sockaddr_same(peer_of(link), socklen_t(link->peer_addr_len), from, from_len)) return 1;
    char source[IPV4_TEXT_SIZE] = "";
    uint16_t port = 0;
    addr_to_text(from, source, sizeof source, &port);
    return source[0] != '\0' && port != 0 && port == link->seen_port && std::strcmp(source, link->seen_text) == 0;
}

int link_from_peer(const PeerLink* link, const sockaddr* from, socklen_t from_len) {
    if (link_on_path(link, from, from_len)) return 1;
    char source[IPV4_TEXT_SIZE] = "";
    uint16_t port = 0;
    addr_to_text(from, source, sizeof source, &port);
    return source[0] != '\0' && candidate_kind(link, source, port) != 0;
}

int heartbeat_step(PeerLink* link) {
    uint32_t since_answer = elapsed_us(&link->answer_time);
    if (since_answer >= 1 && since_answer < heartbeat_quiet_us()) return 1;
    if (link->heartbeat_misses >= HEARTBEAT_MISSES) {
        link_fail(link, LINK_TIMED_OUT);
        return -1;
    }
    uint32_t since_beat = elapsed_us(&link->heartbeat_time);
    if (since_beat >= 1 && since_beat < HEARTBEAT_GAP_US) return 1;
    if (p2p_nat_keepalive() > 0 && link->heartbeat_misses >= RELAY_REPROBE_MISSES &&
        (link->conn_type == CONN_RELAY || link->conn_type == CONN_RELAY2)) {
        // Our router may have given the link's socket a new port, which the
        // relay does not know: it drops what comes from there and sends the
        // peer's datagrams to the old port. A probe names the link, so the
        // relay takes the new port as this side's.
        probe_path(link);
    }
    get_time_of_day(&link->heartbeat_time);
    ++link->heartbeat_misses;
    char text[64];
    msg_format_heartbeat(text, sizeof text, int(link->recv_stream->buffer_count),
                         atomic_get(&link->send_stream->stats.transmissions),
                         atomic_get(&link->send_stream->stats.retransmissions));
    dgram_send(link->sock, peer_of(link), socklen_t(link->peer_addr_len), MSG_HEARTBEAT, text);
    return 0;
}

void mtu_probe_step(PeerLink* link) {
    SendStream* ss = link->send_stream;
    uint32_t since = elapsed_us(&ss->mtu_probe_time);
    if (since >= 1 && since <= MTU_PROBE_GAP_US) return;
    get_time_of_day(&ss->mtu_probe_time);
    uint8_t probe[MTU_HEADER_SIZE + MTU_MAX];
    int len = build_mtu(probe, MSG_MTU_PROBE, ss->mtu_probe_size, true);
    udp_send_raw(link->sock, probe, len, peer_of(link), socklen_t(link->peer_addr_len));
    if (ss->mtu_probe_size > MTU_PROBE_FLOOR) ss->mtu_probe_size = uint16_t(ss->mtu_probe_size - MTU_PROBE_STEP);
}

void on_heartbeat(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    short window = 0;
    unsigned transmissions = 0, retransmissions = 0;
    if (std::sscanf(text, "%hd|%u|%u", &window, &transmissions, &retransmissions) != 3) return;

    // A relay may forward the peer from a new address or port; a probe there
    // lets the path follow it through the probe's answer.
    char source[IPV4_TEXT_SIZE] = "";
    addr_to_text(from, source, sizeof source, nullptr);
    bool relay2 = link->conn_type == CONN_RELAY2 && source[0] != '\0';
    if (!link_from_peer(link, from, from_len)) {
        // Nothing else comes of a heartbeat from elsewhere. Only addresses
        // known for this peer are probed: a probe names the link, and nobody
        // else is to learn its ids from us.
        if (relay2 && address_kind(link, source) != 0) probe_source(sock, link, from, from_len);
        return;
    }
    recv_stream_set_peer_counts(link->recv_stream, transmissions, retransmissions);
    link->heartbeat_misses = 0;
    // The answer is the heartbeat's own header, so it carries the sender's
    // sending time back and the sender measures the round trip.
    uint8_t answer[DGRAM_HEADER_SIZE];
    std::memcpy(answer, buf, DGRAM_HEADER_SIZE);
    put_u16(answer + 2, MSG_HEARTBEAT_ANSWER);
    put_u16(answer + 16, 0);
    answer_on_path(link, sock, answer, DGRAM_HEADER_SIZE, from, from_len);
    if (window > 0) send_stream_peer_window(link->send_stream, uint16_t(window));
    if (relay2 && std::strcmp(source, link->peer_text) != 0) probe_source(sock, link, from, from_len);
}

void on_heartbeat_answer(int, PeerLink* link, uint8_t* buf, int, const sockaddr* from, socklen_t from_len) {
    if (!link_from_peer(link, from, from_len)) return;
    DgramHeader h;
    dgram_header_read(buf, &h);
    get_time_of_day(&link->answer_time);
    TimeVal sent = {int32_t(h.time_sec), int32_t(h.time_usec)};
    link->rtt_us = elapsed_us(&sent);
    link->heartbeat_misses = 0;
}

void on_link_close(int, PeerLink* link, uint8_t*, int, const sockaddr* from, socklen_t from_len) {
    if (!link_from_peer(link, from, from_len)) return;
    link_fail(link, LINK_CLOSED_BY_PEER);
}

void on_mtu_probe(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    if (len < MTU_HEADER_SIZE) return;
    uint16_t size = get_u16(buf + 4);
    if (len != MTU_HEADER_SIZE + size) return;
    uint8_t answer[MTU_HEADER_SIZE];
    build_mtu(answer, MSG_MTU_ANSWER, size, false);
    answer_on_path(link, sock, answer, MTU_HEADER_SIZE, from, from_len);
}

void on_mtu_answer(int, PeerLink* link, uint8_t* buf, int len, const sockaddr*, socklen_t) {
    if (len < MTU_HEADER_SIZE) return;
    uint16_t size = get_u16(buf + 4);
    SendStream* ss = link->send_stream;
    if (size > ss->segment_size && size <= MTU_MAX) atomic_set(&ss->segment_size, size);
}
