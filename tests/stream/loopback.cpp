/*
 * Supplies stream tests with a pair of local UDP sockets and with functions that build and decode
 * datagrams. A test hands a built datagram to the stream, collects the replies as raw bytes with
 * take_far, and passes them to data_segments, probes or acks, which keep just the ones that parse.
 * Those raw bytes must stay alive while the decoded acknowledgements are in use.
 */
#include "core/base/net.h"
#include "loopback.h"

#include <cstring>
#include <sys/socket.h>

namespace {

sockaddr_in bound_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

std::vector<std::vector<uint8_t>> drain(int sock) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[2048];
    for (;;) {
        ssize_t got = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        // With MSG_DONTWAIT an empty socket gives -1 at once, which ends the loop; an empty
        // datagram gives 0 and is kept as an empty entry.
        if (got < 0) break;
        out.emplace_back(buf, buf + got);
    }
    return out;
}

}  // namespace

Loopback::Loopback() {
    near_sock = open_udp_socket(0, "127.0.0.1");
    far_sock = open_udp_socket(0, "127.0.0.1");
    // far() and near() hand out pointers to these fields, which are valid only as long as this
    // object lives.
    near_addr = bound_address(near_sock);
    far_addr = bound_address(far_sock);
}

Loopback::~Loopback() {
    close_socket(&near_sock);
    close_socket(&far_sock);
}

std::vector<std::vector<uint8_t>> Loopback::take_far() {
    return drain(far_sock);
}

std::vector<std::vector<uint8_t>> Loopback::take_near() {
    return drain(near_sock);
}

std::vector<DataSegment> data_segments(const std::vector<std::vector<uint8_t>>& dgrams) {
    std::vector<DataSegment> out;
    for (const auto& d : dgrams) {
        DataSegment seg;
        // Anything that fails to parse is skipped, so positions in the result need not match those
        // in dgrams.
        if (seg_parse_data(d.data(), int(d.size()), &seg) == SEG_CHECK_OK) {
            seg.payload = nullptr;      // the datagram does not outlive the call
            out.push_back(seg);
        }
    }
    return out;
}

std::vector<ProbeSegment> probes(const std::vector<std::vector<uint8_t>>& dgrams) {
    std::vector<ProbeSegment> out;
    for (const auto& d : dgrams) {
        ProbeSegment probe;
        if (seg_parse_probe(d.data(), int(d.size()), &probe) == SEG_CHECK_OK) out.push_back(probe);
    }
    return out;
}

std::vector<AckSegment> acks(const std::vector<std::vector<uint8_t>>& dgrams) {
    // The missing lists point into the datagrams, which the caller keeps.
    std::vector<AckSegment> out;
    for (const auto& d : dgrams) {
        AckSegment ack;
        if (seg_parse_ack(d.data(), int(d.size()), &ack) == SEG_CHECK_OK) out.push_back(ack);
    }
    return out;
}

std::vector<uint32_t> missing_of(const AckSegment& ack) {
    std::vector<uint32_t> out;
    // Copies the numbers out, so the result outlives the datagram that ack points into.
    for (int i = 0; i < ack.missing_count; ++i) out.push_back(ack_missing_at(&ack, i));
    return out;
}

std::vector<uint8_t> ack_dgram(uint16_t free_buffers, uint32_t upto,
                               const std::vector<uint32_t>& missing, uint32_t echo) {
    AckSegment ack{};
    ack.free_buffers = free_buffers;
    ack.missing_count = uint16_t(missing.size());
    ack.upto = upto;
    ack.echo = echo;
    // Four bytes for each missing number: three of them add 12 to the header size.
    std::vector<uint8_t> out(SEG_ACK_HEADER_SIZE + 4 * missing.size());
    seg_put_ack(out.data(), int(out.size()), &ack, missing.data());
    return out;
}

std::vector<uint8_t> data_dgram(uint32_t seq, const std::vector<uint8_t>& payload, uint8_t end_flag,
                                uint8_t sender_window, uint8_t channel) {
    DataSegment seg{};
    seg.version = STREAM_VERSION;
    seg.payload_len = uint16_t(payload.size());
    // Covers the payload alone. A test that wants a corrupt segment changes a payload byte after
    // this function returns.
    seg.checksum = crc16(payload.data(), payload.size());
    seg.seq = seq;
    seg.end_flag = end_flag;
    seg.sender_window = sender_window;
    seg.channel = channel;
    std::vector<uint8_t> out(SEG_DATA_HEADER_SIZE);
    seg_put_data_header(out.data(), &seg);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> probe_dgram(uint32_t last_sent, uint32_t echo) {
    ProbeSegment probe{};
    probe.version = STREAM_VERSION;
    probe.last_sent = last_sent;
    probe.echo = echo;
    std::vector<uint8_t> out(SEG_PROBE_SIZE);
    seg_put_probe(out.data(), &probe);
    return out;
}
