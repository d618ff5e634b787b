// recvmmsg over a set of slots allocated once.
#include "core/base/recv_batch.h"

#include <cerrno>
#include <new>
#include <sys/uio.h>
#include <vector>

struct RecvBatch {
    int slot_size = 0;
    std::vector<uint8_t> bytes;             // slots × slot_size
    std::vector<sockaddr_storage> from;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
    std::vector<int> kept;                  // slots of the last read that hold a whole datagram
};

RecvBatch* recv_batch_new(int slots, int slot_size) {
    if (slots <= 0 || slot_size <= 0) return nullptr;
    RecvBatch* b = new (std::nothrow) RecvBatch;
    if (b == nullptr) return nullptr;
    try {
        b->slot_size = slot_size;
        b->bytes.resize(size_t(slots) * size_t(slot_size));
        b->from.resize(size_t(slots));
        b->iov.resize(size_t(slots));
        b->msgs.resize(size_t(slots));
        b->kept.resize(size_t(slots));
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
        b->iov[size_t(i)] = {b->bytes.data() + size_t(i) * size_t(b->slot_size), size_t(b->slot_size)};
        msghdr& h = b->msgs[size_t(i)].msg_hdr;
        h = {};
        h.msg_name = &b->from[size_t(i)];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &b->iov[size_t(i)];
        h.msg_iovlen = 1;
        b->msgs[size_t(i)].msg_len = 0;
    }
    // MSG_TRUNC gives the real length of a datagram that did not fit.
    int got = recvmmsg(sock, b->msgs.data(), unsigned(slots), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    int kept = 0;
    for (int i = 0; i < got; ++i) {
        const mmsghdr& m = b->msgs[size_t(i)];
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) || m.msg_len > unsigned(b->slot_size)) continue;
        b->kept[size_t(kept++)] = i;
    }
    return kept;
}

RecvDatagram recv_batch_get(RecvBatch* b, int i) {
    int slot = b->kept[size_t(i)];
    const mmsghdr& m = b->msgs[size_t(slot)];
    return {b->bytes.data() + size_t(slot) * size_t(b->slot_size), int(m.msg_len),
            reinterpret_cast<const sockaddr*>(&b->from[size_t(slot)]), m.msg_hdr.msg_namelen};
}
