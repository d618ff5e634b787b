// Link introduction: a node's link asks its server for a peer by id. The
// server answers that link and forwards the request to the peer, from the
// server the peer keeps its session with, adding the requester's public
// address and the relay endpoints of the pairing (rendezvous/relay.h). The
// peer's own request for the link comes back the same way with the same
// relay endpoints, so that both sides probe the same ones.
#pragma once

namespace rendezvous {

struct RvServer;
struct RvRequest;

enum {
    LINK_ADDRESSES_MAX = 255,       // longest own-address list forwarded; nodes send at most 99 characters
};

// MSG_LINK_REQUEST on a server socket. The requester (field 2) must be
// online, and the request must come from the IP address it registered from
// (from another port: each link has a socket of its own); anything else is
// dropped without an answer.
void on_link_request(RvServer* server, const RvRequest& request);

}  // namespace rendezvous
