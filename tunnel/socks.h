// SOCKS requests a browser may send to the local port in proxy mode:
// version 4 and 4a CONNECT, and version 5 CONNECT without authentication.
// Pure functions over the caller's bytes; any thread, no lock.
#pragma once

#include <cstdint>

enum {
    SOCKS_NAME_MAX = 255,           // characters of a host name
    SOCKS4_REPLY_SIZE = 8,
    SOCKS5_REPLY_SIZE = 10,
    SOCKS4_GRANTED = 0x5A,
    SOCKS4_REFUSED = 0x5B,
    SOCKS5_SUCCEEDED = 0x00,
    SOCKS5_GENERAL_FAILURE = 0x01,
    SOCKS5_HOST_UNREACHABLE = 0x04,
    SOCKS5_COMMAND_NOT_SUPPORTED = 0x07,
    SOCKS5_ADDRESS_NOT_SUPPORTED = 0x08,
    SOCKS5_NO_AUTH = 0x00,
    SOCKS5_NO_ACCEPTABLE_METHOD = 0xFF,
};

// What the bytes so far hold.
enum {
    SOCKS_OK = 1,                   // a whole request (or greeting) of *length bytes
    SOCKS_MORE = 0,                 // its front; wait for more bytes
    SOCKS_REFUSED = -1,             // whole enough to refuse: answer with refusal, then close
};

struct SocksRequest {
    char host[SOCKS_NAME_MAX + 1];  // dotted IPv4 or a host name
    uint16_t port;
    int32_t length;                 // bytes of the request
    uint8_t refusal;                // the reply code for SOCKS_REFUSED
};

// Version 4 (byte 0 is 4): CONNECT, port, IPv4 address, user id and its zero;
// for 4a (address 0.0.0.x, x nonzero) then a host name and its zero.
int socks4_parse(const uint8_t* bytes, int n, SocksRequest* out);

// Version 5 greeting: 5, the number of methods, the methods. SOCKS_OK when
// "no authentication" is among them, *length its size.
int socks5_greeting(const uint8_t* bytes, int n, int32_t* length);

// Version 5 request after the greeting: 5, CONNECT, 0, then an IPv4 address
// (type 1) or a host name (type 3), and the port.
int socks5_parse(const uint8_t* bytes, int n, SocksRequest* out);

// The 8-byte answer to a version 4 request (bytes 2 to 7 echo it).
void socks4_reply(const uint8_t* request, uint8_t code, uint8_t* out);

// The 10-byte answer to a version 5 request (bound address 0.0.0.0:0).
void socks5_reply(uint8_t code, uint8_t* out);
