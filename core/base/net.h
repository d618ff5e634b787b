// Socket and IPv4 address helpers shared by every networking module.
//
// A socket is held in an int32 variable; 0 or less means "no socket". All
// sockets are IPv4. Socket addresses travel as (sockaddr*, length); buffers
// that may hold one are ADDR_BUF_SIZE bytes. Every helper is free of shared
// state and may be called from any thread (resolve_ipv4 and local_addresses
// may block in name resolution).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

enum {
    ADDR_BUF_SIZE = 100,        // bytes of a buffer that may hold a socket address
    IPV4_TEXT_SIZE = 16,        // "255.255.255.255" and its zero byte
    // Connections waiting to be accepted. A browser opens many at once; with
    // a short queue the kernel drops the rest while the accept thread is
    // busy, and the browser retries only after 1, 2, 4 ... seconds. The
    // kernel caps it at net.core.somaxconn.
    LISTEN_BACKLOG = 4096,
    MAX_SOCKETS = 1024,         // cap on sockets one wait may watch
};

// New IPv4 socket of the given type (SOCK_DGRAM or SOCK_STREAM), or <= 0.
int new_socket(int type);

// Closes *sock when it is above 0; always leaves *sock at 0.
void close_socket(int* sock);

// Binds to port on the address text, or on all local addresses for null.
// 1 when bound, 0 when not.
int bind_ipv4(int sock, uint16_t port, const char* address);

// Bound UDP socket, or 0.
int open_udp_socket(uint16_t port, const char* address);

// Bound TCP socket listening with a backlog of LISTEN_BACKLOG, or 0. rcvbuf above 0 is set as
// the receive buffer before listen(), so accepted sockets inherit it (a size
// set after the handshake would not shrink the advertised window).
int open_tcp_listener(uint16_t port, const char* address, int rcvbuf = 0);

// Non-blocking mode; 0 on success, -1 on failure.
int set_nonblocking(int sock);

// Sets SO_SNDBUF and SO_RCVBUF where the size is above 0.
void set_socket_buffers(int sock, int send_size, int recv_size);

// Bytes a TCP socket holds that its peer's receive window has not yet let
// onto the wire (0 when none, or for another kind of socket). Above a few
// segments, the peer is not keeping up with what was handed to the socket.
int socket_unsent(int sock);

// sendto() with no flags; its result.
int udp_send_raw(int sock, const void* bytes, int count, const sockaddr* to, socklen_t to_len);

// Asks the kernel to queue the ICMP errors that datagrams of this UDP socket
// cause (IP_RECVERR), also while it is not connected. A receive on it then
// fails with the error (ECONNREFUSED for "port unreachable"), and the queue
// must be emptied with take_socket_error, or the socket stays readable.
void set_recv_errors(int sock);

// Takes the oldest queued error of such a socket: 1, with the system's text
// and the ICMP message in why ("Connection refused (ICMP port unreachable)")
// and the address the failed datagram went to in *to (may be null); 0 when
// the queue is empty. Never blocks.
int take_socket_error(int sock, char* why, size_t why_size, sockaddr_in* to);

// 1 when the text reads as four dotted decimal numbers, the first 1..255 and
// the rest 0..255 (leading blanks accepted, trailing text ignored), else 0.
int is_ipv4_text(const char* text);

// Fills *out (zeroed first) with the IPv4 address of the text or host name
// and the port. 1 when resolved, 0 otherwise (out stays all zero).
int resolve_ipv4(const char* text, uint16_t port, sockaddr_in* out);

// As resolve_ipv4; when it fails, why (why_size bytes, may be null) gets the
// resolver's own text ("Name or service not known").
int resolve_ipv4_why(const char* text, uint16_t port, sockaddr_in* out, char* why, size_t why_size);

// Writes the address (network order) as dotted text. The buffer, or null
// (errno ENOSPC, nothing written) when it is shorter than 16 bytes.
char* ipv4_to_text(uint32_t addr_net, char* buf, size_t size);

// Writes the IPv4 address of a socket address as text and its port (host
// order) into *port when port is not null. Other families write nothing.
void addr_to_text(const sockaddr* addr, char* buf, size_t size, uint16_t* port);

// This host's IPv4 addresses as one text joined by ",", without any of
// 127.0.0.0/8. Taken from the interfaces that are up, or from the list set
// with pin_local_addresses. Returns the number of addresses written;
// an address that would not fit with its separator stops the list.
int local_addresses(char* buf, size_t size);

// local_addresses, but -1 (errno set, buf empty) when the interfaces cannot
// be read, which a sandbox without netlink sockets causes.
int local_addresses_checked(char* buf, size_t size);

// 1 when the text equals one of local_addresses, else 0.
int is_local_address(const char* text);

// Replaces the interface list that local_addresses reports with the given
// comma-separated IPv4 texts (an empty text offers none); null goes back to
// the interfaces. For multi-homed hosts, and for tests, which must never offer
// this machine's LAN address.
void pin_local_addresses(const char* list);

// Waits until one of the sockets is readable, at most timeout_ms. ready[i]
// is set to 1 for each readable socket. Returns the number readable, 0 on
// timeout, -1 on failure. At most MAX_SOCKETS sockets; those <= 0 are skipped.
int wait_readable(const int* socks, int count, int timeout_ms, uint8_t* ready);
