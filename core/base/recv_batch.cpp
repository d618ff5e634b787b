// recvmmsg over a set of slots allocated once; coalesced reads cut apart.
#include "core/base/recv_batch.h"

#include "core/base/udp_offload.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <new>
#include <sys/uio.h>
#include <vector>

namespace {

enum {
    // A slot takes a whole coalesced read: the kernel hands over at most one
    // IPv4 packet's worth at once.
    SLOT_BYTES = 65536,
    CONTROL_BYTES = CMSG_SPACE(sizeof(int)),
};

struct Piece {
    int slot;
    int offset;
    int len;
};

// The segment size of a coalesced read, 0 for a single datagram.
int coalesced_size(const msghdr& h) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size;
        }
    }
    return 0;
}

}  // namespace

struct RecvBatch {
    int max_len = 0;                        // longest datagram kept
    std::vector<uint8_t> bytes;             // slots × SLOT_BYTES
    std::vector<uint8_t> control;           // slots × CONTROL_BYTES
    std::vector<sockaddr_storage> from;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
    std::vector<Piece> kept;                // the datagrams of the last read, in order
};

RecvBatch* recv_batch_new(int slots, int max_len) {
    if (slots <= 0 || max_len <= 0 || max_len > SLOT_BYTES) return nullptr;
    RecvBatch* b = new (std::nothrow) RecvBatch;
    if (b == nullptr) return nullptr;
    try {
        b->max_len = max_len;
        b->bytes.resize(size_t(slots) * SLOT_BYTES);
        b->control.resize(size_t(slots) * CONTROL_BYTES);
        b->from.resize(size_t(slots));
        b->iov.resize(size_t(slots));
        b->msgs.resize(size_t(slots));
        b->kept.reserve(size_t(slots) * UDP_OFFLOAD_MAX_SEGMENTS);
    } catch (const std::bad_alloc&) {
        delete b;
        return nullptr;
    }
    return b;
}

void recv_batch_free(RecvBatch* batch) {
    delete batch;
}

int recv_batch_read(RecvBatch* b, int sock) {
    int slots = int(b->msgs.size());
    for (int i = 0; i < slots; ++i) {
        b->iov[size_t(i)] = {b->bytes.data() + size_t(i) * SLOT_BYTES, SLOT_BYTES};
        msghdr& h = b->msgs[size_t(i)].msg_hdr;
        h = {};
        h.msg_name = &b->from[size_t(i)];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &b->iov[size_t(i)];
        h.msg_iovlen = 1;
        h.msg_control = b->control.data() + size_t(i) * CONTROL_BYTES;
        h.msg_controllen = CONTROL_BYTES;
        b->msgs[size_t(i)].msg_len = 0;
    }
    b->kept.clear();
    // MSG_TRUNC gives the real length of a datagram that did not fit.
    int got = recvmmsg(sock, b->msgs.data(), unsigned(slots), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    for (int i = 0; i < got; ++i) {
        const mmsghdr& m = b->msgs[size_t(i)];
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) || m.msg_len > SLOT_BYTES) continue;
        int total = int(m.msg_len);
        if (total == 0) {
            b->kept.push_back({i, 0, 0});
            continue;
        }
        int size = coalesced_size(m.msg_hdr);
        if (size <= 0 || size > total) size = total;
        // A coalesced read holds datagrams of size bytes back to back, the
        // last one possibly shorter; each is kept or dropped on its own. The
        // kernel coalesces at most UDP_OFFLOAD_MAX_SEGMENTS, which the list
        // has room for: it never grows here.
        for (int offset = 0; offset < total && b->kept.size() < b->kept.capacity(); offset += size) {
            int len = total - offset < size ? total - offset : size;
            if (len <= b->max_len) b->kept.push_back({i, offset, len});
        }
    }
    return int(b->kept.size());
}

RecvDatagram recv_batch_get(RecvBatch* b, int i) {
    const Piece& p = b->kept[size_t(i)];
    const mmsghdr& m = b->msgs[size_t(p.slot)];
    return {b->bytes.data() + size_t(p.slot) * SLOT_BYTES + size_t(p.offset), p.len,
            reinterpret_cast<const sockaddr*>(&b->from[size_t(p.slot)]), m.msg_hdr.msg_namelen};
}
