// The datagram types every node speaks, and the text payloads they carry.
// Declared once for the client core, our rendezvous service and our gateway.
#pragma once

#include <cstdint>

enum : uint16_t {
    MSG_NAT_OPENER = 0x0000,
    MSG_SERVER_PROBE = 0x1000,
    MSG_SERVER_PROBE_ANSWER = 0x1001,
    MSG_SERVER_LIST_REQUEST = 0x1002,
    MSG_SERVER_LIST = 0x1003,
    MSG_NAT_TEST_REQUEST = 0x1004,
    MSG_NAT_TEST_REPLY = 0x1006,
    MSG_LOGIN = 0x1007,
    MSG_LOGIN_ANSWER = 0x1008,
    MSG_KEEPALIVE = 0x1009,
    MSG_KEEPALIVE_ANSWER = 0x1010,
    MSG_LINK_REQUEST = 0x1013,
    MSG_LINK_ANSWER = 0x1015,
    MSG_PROBE = 0x2000,
    MSG_PROBE_ANSWER = 0x2001,
    MSG_HEARTBEAT = 0x2002,
    MSG_HEARTBEAT_ANSWER = 0x2003,
    MSG_LINK_CLOSE = 0x2004,
    MSG_RELAY_RELEASE = 0x3005,
};

// Path-size probes travel in the stream family (first byte 0x50, no core
// header); the core sends and answers them, relays pass them on.
enum : uint16_t {
    MSG_MTU_PROBE = 0x2005,
    MSG_MTU_ANSWER = 0x2006,
};
