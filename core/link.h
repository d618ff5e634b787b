// Links to peers: records, introduction, probing, heartbeats and the link
// threads' dispatch. Private to core/.
//
// Everything here runs with link_list_lock held by the caller unless it says
// otherwise.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <sys/socket.h>

// Link requests and answers arrive on the main socket and on link sockets.
void on_link_request(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_link_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// Core datagrams (first byte 0x56) that arrived on a link socket, checked and
// unscrambled: handed to the handler of their type.
void dispatch_link_dgram(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// Stream-family datagrams (first byte 0x50) that arrived on a link socket.
void dispatch_stream_dgram(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// The maintenance pass over every link; core_service_thread, every pass.
// Takes link_list_lock.
void link_maintain();

// Frees every link with its streams and sockets; takes link_list_lock.
void links_free_all();
