// Reading every datagram that waits on a UDP socket with one system call
// (recvmmsg) instead of one call per datagram.
//
// A RecvBatch holds a fixed number of receive slots, each with its own
// buffer and source address, allocated once; one thread owns it and reuses
// it for every read. What a read returns stays valid until the next read on
// the same batch.
//
// On a socket with coalescing on (udp_enable_coalescing), one slot may take
// several datagrams of one sender at once; the read hands them out one by
// one, back to back in the slot's buffer. A handler that writes past the end
// of its datagram then writes into the next one: such handlers must work on
// a copy.
#pragma once

#include <sys/socket.h>

#include <cstdint>

enum {
    RECV_BATCH_SLOTS = 32,          // datagrams one read takes at most
};

struct RecvBatch;

// One received datagram, in the batch's own buffer (writable: handlers work
// in place).
struct RecvDatagram {
    uint8_t* bytes;
    int len;                        // 0 for an empty datagram
    const sockaddr* from;
    socklen_t from_len;
};

// A batch of slots reads (each slot 64 KiB, for coalesced reads) that keeps
// datagrams of at most max_len bytes; null when it cannot be allocated or
// max_len is above 64 KiB.
RecvBatch* recv_batch_new(int slots, int max_len);

// Frees it; null is fine.
void recv_batch_free(RecvBatch* batch);

// Takes the datagrams waiting on sock, at most the batch's slots reads,
// without waiting. Returns how many datagrams were kept (0 when none waited;
// coalesced reads may give more than slots), -1 when the socket reports an
// error. A datagram longer than max_len is dropped rather than kept cut
// short.
int recv_batch_read(RecvBatch* batch, int sock);

// The i-th datagram kept by the last read, 0 <= i < its result.
RecvDatagram recv_batch_get(RecvBatch* batch, int i);
