// Reading every datagram that waits on a UDP socket with one system call
// (recvmmsg) instead of one call per datagram.
//
// A RecvBatch holds a fixed number of receive slots, each with its own
// buffer and source address, allocated once; one thread owns it and reuses
// it for every read. What a read returns stays valid until the next read on
// the same batch.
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

// A batch of slots datagrams of at most slot_size bytes each; null when it
// cannot be allocated.
RecvBatch* recv_batch_new(int slots, int slot_size);

// Frees it; null is fine.
void recv_batch_free(RecvBatch* batch);

// Takes the datagrams waiting on sock, at most the batch's slots, without
// waiting. Returns how many were kept (0 when none waited), -1 when the
// socket reports an error. A datagram longer than slot_size is dropped
// rather than kept cut short.
int recv_batch_read(RecvBatch* batch, int sock);

// The i-th datagram kept by the last read, 0 <= i < its result.
RecvDatagram recv_batch_get(RecvBatch* batch, int i);
