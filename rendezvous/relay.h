// Relay endpoints: UDP ports of the service that pass datagrams between the
// two sides of one introduced link, for peers whose NATs let no direct path
// through.
//
// An introduction (rendezvous/introduce.h) opens a pairing: the requester's
// id and link id, and the peer it named, whose link id arrives with the
// peer's own request. A pairing has one endpoint per relay list offered, and
// both sides are told the same endpoints. An endpoint serves the two sides
// of its pairing and nobody else: it learns each side's address from that
// side's own probes, taken only from the address its link request came
// from (the NAT in front of a side may give the endpoint another port than
// the one the server saw, never another address), passes a probe on once
// the other side is learned, passes everything else only from one learned
// address to the other, and drops what anyone else sends. Ids and link
// numbers travel in the clear, so a probe alone does not move a side: a
// side moves to another port of its address (its router gave it a new one)
// only once nothing has come from its learned address for
// RELAY_MOVE_SILENCE_MS, and each move is logged. A side whose link
// re-probes the relay after its third unanswered heartbeat is thus followed
// well before the link gives up. An endpoint ends after a silence of both
// sides (--relay-idle), when it has passed nothing between them for its
// lifetime (--relay-lifetime: one side probing alone does not keep it open,
// while a busy link is never cut), or, with the rest of its pairing, when
// one of its sides releases it.
//
// Endpoints are bounded in number (--max-relays) and by the port range;
// when either is used up, introductions go on without relays. Ports of
// ended endpoints go back to the range; a cursor walks the range, so a
// freed port is taken again only after the others.
#pragma once

#include "rendezvous/options.h"
#include "rendezvous/socket.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace rendezvous {

struct RvServer;
struct RvRequest;

enum {
    RELAY_SIDES = 2,                // 0: the requester of the introduction; 1: the peer it named
    RELAY_BIND_TRIES = 32,          // ports tried for one endpoint before the introduction goes without
    // A side is taken at a new port of its address only after this long
    // without a datagram from where it was learned. A link that carries data
    // is never quiet that long. A link whose port moved re-probes the relay
    // with its third unanswered heartbeat and then every 0.3 s for 5 s more
    // before it gives up, so it is followed within about 2 s.
    RELAY_MOVE_SILENCE_MS = 2000,
};

struct RelaySide {
    sockaddr_in addr = {};          // where the side's probes came from
    bool learned = false;
    int64_t heard_ms = 0;           // last datagram taken from addr (monotonic milliseconds)
};

struct RelayEndpoint {
    RvSocket sock;                  // ROLE_RELAY, on the relay address
    std::string pairing;            // key of the pairing it serves
    int list = 0;                   // RELAY_LIST_FIRST or RELAY_LIST_SECOND
    RelaySide sides[RELAY_SIDES];   // as indexed in the pairing
    int64_t opened_s = 0;           // monotonic seconds
    int64_t heard_s = 0;            // last datagram taken from a side
    int64_t passed_s = 0;           // last datagram passed on to the other side (or the opening)
    uint64_t passed = 0;            // datagrams passed on
    uint64_t dropped = 0;           // from others, or before the other side was learned
};

struct RelayPairing {
    std::string ids[RELAY_SIDES];
    int32_t links[RELAY_SIDES] = {0, 0};   // links[1] is 0 until the peer's own request
    sockaddr_in named[RELAY_SIDES] = {};   // where each side's link request came from; a side
                                           // is learned only at that address (any port)
    uint16_t ports[2] = {0, 0};     // endpoint of the first and of the second list; 0 = none
};

// What an introduction offers: "a.b.c.d:port" items, or empty.
struct RelayLists {
    std::string first;              // field 9
    std::string second;             // field 10
};

struct RelayTable {
    std::string address;            // where endpoints bind
    uint16_t low = 0, high = 0;     // port range, inclusive
    uint16_t cursor = 0;            // next port to try
    size_t max = 0;                 // endpoints open at once
    int64_t idle_s = 0;
    int64_t lifetime_s = 0;
    int lists = RELAY_LISTS_BOTH;
    std::unordered_map<uint16_t, RelayEndpoint> endpoints;   // by port
    std::unordered_map<std::string, RelayPairing> pairings;  // by requester|link|peer
    uint64_t generation = 0;        // changes whenever an endpoint opens or ends
};

void relay_table_init(RelayTable* table, const RvOptions& options);

// Ends every endpoint without a word to the sides.
void relay_table_close(RelayTable* table);

// A new introduction: the requester's link, whose request came from from,
// asks for peer. The lists of the pairing opened for it, or of the one
// already open when the request is repeated; empty when no endpoint could be
// opened.
RelayLists relay_offer(RvServer* server, const std::string& requester, int32_t link, const std::string& peer,
                       const sockaddr_in& from, int64_t now_s);

// The named peer's own request, from from: answerer's link answer_link takes
// up the requester's link. The lists of that pairing, which now knows both
// links; empty when there is none. A different link of the same answerer
// replaces the one known before (the latest request wins) and must be
// learned anew.
RelayLists relay_answer(RvServer* server, const std::string& requester, int32_t link, const std::string& answerer,
                        int32_t answer_link, const sockaddr_in& from);

// The endpoint bound to that port, or null.
RelayEndpoint* relay_find(RelayTable* table, uint16_t port);

// 1 for the datagrams an endpoint reads itself (probes and releases), which
// go through the handler table; 0 for everything else, which is passed on
// or dropped as it is by relay_pass.
int relay_is_control(const uint8_t* buf, ssize_t len);

// Passes a datagram that arrived on the endpoint bound to sock from one
// learned side to the other; drops it from anyone else.
void relay_pass(RvServer* server, const RvSocket& sock, const uint8_t* buf, ssize_t len, const sockaddr_in& from);

// MSG_PROBE on an endpoint: learns the prober's side (or moves it, see
// above) and passes the probe on.
void on_relay_probe(RvServer* server, const RvRequest& request);

// MSG_RELAY_RELEASE on an endpoint from one of its sides: ends the pairing.
void on_relay_release(RvServer* server, const RvRequest& request);

// Ends the endpoints that have been silent, or have passed nothing, too long.
void relay_expire(RvServer* server, int64_t now_s);

}  // namespace rendezvous
