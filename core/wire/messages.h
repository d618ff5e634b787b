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

// ---- text payloads ---------------------------------------------------------
// Payloads are text: fields separated by "|", list items by ",", numbers in
// decimal. A sender builds its payload with the msg_format_* function of the
// message; a receiver splits it with split_fields (core/wire/dgram.h) and
// finds each field at the index named here. Each formatter writes at most
// size - 1 characters and a zero byte and returns what snprintf returns.

enum {
    FIELD_SEPARATOR = '|',
    ITEM_SEPARATOR = ',',
    NODE_ID_MAX = 99,               // characters of a node id (a gateway's serial, a tool's made id)
    NAT_HELPER_PORT_OFFSET = 1,     // a server's NAT test helper listens on its port + 1
};

// First field of login and keep-alive answers.
enum {
    ANSWER_REFUSED = 0,
    ANSWER_ACCEPTED = 1,
};

// MSG_SERVER_LIST_REQUEST: "1". MSG_SERVER_LIST: the servers' IPv4 texts,
// "|"-separated; an entry may carry more ","-separated fields after the
// address, which clients ignore.
#define SERVER_LIST_REQUEST_TEXT "1"

// MSG_SERVER_PROBE: no payload. MSG_SERVER_PROBE_ANSWER: "a.b.c.d:port", the
// prober's address as the server saw it; its header carries the probe's own
// time fields, so the prober measures the round trip.
int msg_format_server_probe_answer(char* out, int size, const char* ipv4_text, uint16_t port);

// MSG_NAT_TEST_REQUEST: second server|its port|test number. The named server
// replies MSG_NAT_TEST_REPLY ("test number") from its own port.
enum {
    NAT_TEST_FIELD_SERVER = 0,
    NAT_TEST_FIELD_PORT = 1,
    NAT_TEST_FIELD_TEST = 2,
    NAT_TEST_FIELD_COUNT = 3,
    NAT_TEST_FIRST = 1,             // test numbers 1..3
    NAT_TEST_LAST = 3,
};
int msg_format_nat_test_request(char* out, int size, const char* server_text, uint16_t port, int test);
int msg_format_nat_test_reply(char* out, int size, int test);

// MSG_LOGIN: the node's id. MSG_LOGIN_ANSWER: result|link allowance a|
// relogin interval (s)|digits, "," and "-"|number|number|link allowance b.
// Fields 4 to 6 carry nothing clients use; they only have to read as such.
int msg_format_login_answer(char* out, int size, int result, int allowance_a, int relogin_s, int allowance_b);

// MSG_KEEPALIVE: id|class|NAT type|kind|0|anonymous (1 or 0).
enum {
    KEEPALIVE_FIELD_ID = 0,
    KEEPALIVE_FIELD_CLASS = 1,
    KEEPALIVE_FIELD_NAT_TYPE = 2,
    KEEPALIVE_FIELD_KIND = 3,
    KEEPALIVE_FIELD_ZERO = 4,
    KEEPALIVE_FIELD_ANONYMOUS = 5,
    KEEPALIVE_FIELD_COUNT = 6,
    KEEPALIVE_KIND = 2,             // the constant fourth field; its meaning is the server's
};
int msg_format_keepalive(char* out, int size, const char* id, int node_class, int nat_type, int anonymous);

// MSG_KEEPALIVE_ANSWER: result|keep-alive interval (s)|path round-trip limit
// (ms, 0 = none). Clients read an interval outside 6..60 as 30.
enum {
    KEEPALIVE_DEFAULT_S = 30,
    KEEPALIVE_MIN_S = 6,
    KEEPALIVE_MAX_S = 60,
};
int msg_format_keepalive_answer(char* out, int size, int result, int interval_s, int rtt_limit_ms);

// MSG_LINK_REQUEST, from a link's socket to its server and forwarded by the
// server to the named peer: peer id|peer's link (0 while unknown; the
// sender's link failed: negative)|own id|own link|class|NAT type|own
// addresses ("," list)|own link socket's port|public address (empty from
// nodes; the server fills in the sender's address as it saw it)|relays,
// first list|relays, second list.
enum {
    LINK_REQUEST_FIELD_PEER_ID = 0,
    LINK_REQUEST_FIELD_PEER_LINK = 1,
    LINK_REQUEST_FIELD_OWN_ID = 2,
    LINK_REQUEST_FIELD_OWN_LINK = 3,
    LINK_REQUEST_FIELD_CLASS = 4,
    LINK_REQUEST_FIELD_NAT_TYPE = 5,
    LINK_REQUEST_FIELD_ADDRESSES = 6,
    LINK_REQUEST_FIELD_PORT = 7,
    LINK_REQUEST_FIELD_PUBLIC = 8,
    LINK_REQUEST_FIELD_RELAYS = 9,
    LINK_REQUEST_FIELD_RELAYS2 = 10,
    LINK_REQUEST_FIELD_COUNT = 11,
    LINK_REQUEST_FIELD_MIN = 9,     // up to the public address; the relay lists may be missing
};
struct LinkRequestText {
    const char* peer_id;
    int32_t peer_link;
    const char* own_id;
    int32_t own_link;
    int32_t node_class;
    int32_t nat_type;
    const char* addresses;
    int32_t port;
    const char* public_text;
    const char* relays;
    const char* relays2;
};
int msg_format_link_request(char* out, int size, const LinkRequestText* request);

// MSG_LINK_ANSWER, from the server to the requesting link: result (1 the
// peer is online and was sent the request, 0 it is not)|the requester's link.
enum {
    LINK_ANSWER_OFFLINE = 0,
    LINK_ANSWER_ONLINE = 1,
};
int msg_format_link_answer(char* out, int size, int result, int32_t link);

// MSG_PROBE, between the two sides of a link (through a relay endpoint
// when probing one), and MSG_PROBE_ANSWER, which goes back with the ids
// swapped. Both begin with the same five fields: the id and link of the
// side the datagram is for, the id and link of the side that sends it, the
// probe cycle. A probe goes on with the candidate's kind, address and port;
// an answer with the probe's header time (seconds|microseconds, so the
// prober measures the round trip), then the kind, address and port the
// probe named.
enum {
    PROBE_FIELD_TO_ID = 0,
    PROBE_FIELD_TO_LINK = 1,
    PROBE_FIELD_FROM_ID = 2,
    PROBE_FIELD_FROM_LINK = 3,
    PROBE_FIELD_CYCLE = 4,
    PROBE_FIELD_KIND = 5,
    PROBE_FIELD_TEXT = 6,
    PROBE_FIELD_PORT = 7,
    PROBE_FIELD_COUNT = 8,
    PROBE_ANSWER_FIELD_SEC = 5,
    PROBE_ANSWER_FIELD_USEC = 6,
    PROBE_ANSWER_FIELD_KIND = 7,
    PROBE_ANSWER_FIELD_TEXT = 8,
    PROBE_ANSWER_FIELD_PORT = 9,
    PROBE_ANSWER_FIELD_COUNT = 10,
};
int msg_format_probe(char* out, int size, const char* to_id, int32_t to_link, const char* from_id,
                     int32_t from_link, int cycle, int kind, const char* text, int port);
// The first five fields are copied from the probe as they stand.
int msg_format_probe_answer(char* out, int size, const char* to_id, const char* to_link, const char* from_id,
                            const char* from_link, const char* cycle, int32_t sec, int32_t usec, int kind,
                            const char* text, int port);

// MSG_HEARTBEAT: receive buffers of the sender|its transmissions|its
// retransmissions. MSG_HEARTBEAT_ANSWER: the heartbeat's own header, type
// changed, no payload. MSG_LINK_CLOSE and MSG_RELAY_RELEASE: no payload.
int msg_format_heartbeat(char* out, int size, int buffers, uint32_t transmissions, uint32_t retransmissions);
