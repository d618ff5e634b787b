// The kernel's segmentation offload for UDP: a run of equal datagrams to
// one address handed over in one call and cut into datagrams by the kernel
// (UDP_SEGMENT), and several datagrams of one sender received as one read
// (UDP_GRO; recv_batch cuts them apart again). On the wire nothing changes:
// the peer sees the same datagrams as from one send per datagram.
//
// Every call is free of shared state and may run on any thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

enum {
    UDP_OFFLOAD_MAX_SEGMENTS = 64,  // datagrams the kernel takes in one call
    UDP_OFFLOAD_MAX_BYTES = 65000,  // their bytes in all: one IPv4 packet's payload at most
};

// Asks the kernel to hand datagrams of one sender over in coalesced reads
// from now on. 1 when it will, 0 when it cannot (reads stay one datagram each).
int udp_enable_coalescing(int sock);

// Sends count datagrams, iov[i] each, to one address in one call without
// waiting. All but the last are segment bytes long, the last at most that
// long; count at most UDP_OFFLOAD_MAX_SEGMENTS, their sum at most
// UDP_OFFLOAD_MAX_BYTES. 1 when the kernel took them or refused them as it
// may refuse any datagram (full buffer, no route: they are lost on the way);
// -1 when this socket's path cannot take a run at once (the caller sends
// them one by one, then and from then on).
int udp_send_segments(int sock, const iovec* iov, int count, uint16_t segment, const sockaddr* to,
                      socklen_t to_len);
