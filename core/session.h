// The rendezvous-server session: the steps core_service_thread runs and the
// handlers server datagrams reach. Private to core/.
//
// Steps run on core_service_thread; handlers on server_recv_thread. Both take
// server_list_lock where they touch server_list, never link_list_lock.
#pragma once

#include <cstdint>
#include <sys/socket.h>

// Runs exactly one session step, the first that applies.
void server_session_step();

// Handlers, given the checked and unscrambled datagram.
void on_server_list(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_server_probe_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len,
                            uint32_t rtt_us);
void on_login_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);
void on_keepalive_answer(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// Frees every ServerEntry; takes server_list_lock.
void servers_free_all();
