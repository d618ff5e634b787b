// The client core's datagrams: sending with the core's sequence numbers, and
// the dispatch of what arrives on the main socket. Private to core/.
#pragma once

#include "core/wire/dgram.h"

#include <cstdint>
#include <sys/socket.h>

// Builds a datagram of the type with the payload text (null for none) with
// the next sequence number and sends it. Returns the send result: bytes
// sent, or negative. Any thread, any lock.
int dgram_send(int sock, const sockaddr* to, socklen_t to_len, uint16_t type, const char* payload);

// As dgram_send to an IPv4 text or host name; -1 when it does not resolve.
int dgram_send_to_text(int sock, const char* host, uint16_t port, uint16_t type, const char* payload);

// The number of datagrams this process has stamped.
uint32_t dgram_last_seq();

// Checks a datagram received on the main socket and hands it, unscrambled in
// place, to the handler of its type: server answers to the session, link
// requests and answers to the links. Drops it silently when the magic or the
// length is wrong. buf must hold DGRAM_MAX_SIZE bytes. server_recv_thread,
// no lock held. (Link sockets go through dispatch_link_dgram.)
void dgram_check(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
