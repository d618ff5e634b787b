// Link requests: the answer to the requesting link and the forward to the
// named peer.
#include "rendezvous/introduce.h"

#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "rendezvous/handlers.h"
#include "rendezvous/relay.h"
#include "rendezvous/server.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace rendezvous {

namespace {

struct LinkRequest {
    const char* peer;               // the id asked for
    int peer_link;                  // its link, when this answers a request of the peer's; else <= 0
    const char* own;                // the requester
    int own_link;
    int node_class;
    int nat_type;
    const char* addresses;          // the requester's own addresses
    int port;                       // its link socket's port
};

// The fields as a node sends them; false with *why when they do not read.
bool read_request(char** f, int n, LinkRequest* r, const char** why) {
    *why = "bad fields";
    if (n < LINK_REQUEST_FIELD_MIN) return false;
    r->peer = f[LINK_REQUEST_FIELD_PEER_ID];
    r->own = f[LINK_REQUEST_FIELD_OWN_ID];
    r->addresses = f[LINK_REQUEST_FIELD_ADDRESSES];
    if (!client_id_valid(r->peer) || !client_id_valid(r->own)) {
        *why = "unusable id";
        return false;
    }
    if (!read_number(f[LINK_REQUEST_FIELD_PEER_LINK], INT_MIN, INT_MAX, &r->peer_link) ||
        !read_number(f[LINK_REQUEST_FIELD_OWN_LINK], INT_MIN, INT_MAX, &r->own_link) ||
        !read_number(f[LINK_REQUEST_FIELD_CLASS], INT_MIN, INT_MAX, &r->node_class) ||
        !read_number(f[LINK_REQUEST_FIELD_NAT_TYPE], INT_MIN, INT_MAX, &r->nat_type) ||
        !read_number(f[LINK_REQUEST_FIELD_PORT], 1, 65535, &r->port) ||
        std::strlen(r->addresses) > LINK_ADDRESSES_MAX) {
        return false;
    }
    // A link id is positive; a negative one tells the peer that its link
    // failed on this side, which only means something for a known link.
    if (r->own_link == 0 || (r->own_link < 0 && r->peer_link <= 0)) {
        *why = "bad link id";
        return false;
    }
    return true;
}

std::string side_text(const char* id, int link) {
    return std::string(id) + "/" + std::to_string(link);
}

}  // namespace

void on_link_request(RvServer* server, const RvRequest& request) {
    std::string source = address_text(request.from);
    char copy[DGRAM_MAX_TEXT + 1];
    std::snprintf(copy, sizeof copy, "%s", request.text);
    char* f[LINK_REQUEST_FIELD_COUNT + 1];
    int n = split_fields(copy, f, LINK_REQUEST_FIELD_COUNT + 1, FIELD_SEPARATOR);
    LinkRequest r;
    const char* why = nullptr;
    if (!read_request(f, n, &r, &why)) {
        server_log(server, "dropped link request from %s: %s", source.c_str(), why);
        return;
    }
    int64_t now = server_now_s();
    const RvClient* requester = registry_find(&server->registry, r.own, now);
    if (requester == nullptr || requester->addr.sin_addr.s_addr != request.from.sin_addr.s_addr) {
        server_log(server, "dropped link request from %s: %s is not online from there", source.c_str(), r.own);
        return;
    }

    const RvClient* peer = registry_find(&server->registry, r.peer, now);
    char answer[32];
    msg_format_link_answer(answer, sizeof answer, peer != nullptr ? LINK_ANSWER_ONLINE : LINK_ANSWER_OFFLINE,
                           r.own_link);
    server_send(server, *request.sock, request.from, MSG_LINK_ANSWER, answer);
    std::string who = side_text(r.own, r.own_link);
    std::string named = r.peer_link > 0 ? side_text(r.peer, r.peer_link) : r.peer;
    if (peer == nullptr) {
        server_log(server, "link request %s for %s: not online", who.c_str(), named.c_str());
        return;
    }

    // The first request of a link opens the relays; the peer's request for
    // it is given the same ones, and only when it names a link we introduced.
    RelayLists relays;
    if (r.peer_link > 0) {
        relays = relay_answer(server, r.peer, r.peer_link, r.own, r.own_link, request.from);
    } else {
        relays = relay_offer(server, r.own, r.own_link, r.peer, request.from, now);
    }
    std::string seen = server->options.force_relay ? "" : source;
    char forward[DGRAM_MAX_TEXT + 1];
    LinkRequestText text = {r.peer,      r.peer_link, r.own,        r.own_link,          r.node_class,
                            r.nat_type,  r.addresses, r.port,       seen.c_str(),        relays.first.c_str(),
                            relays.second.c_str()};
    msg_format_link_request(forward, sizeof forward, &text);
    const RvSocket& from = server_socket(server, peer->server);
    server_send(server, from, peer->addr, MSG_LINK_REQUEST, forward);
    server_log(server, "link request %s for %s: forwarded to %s from %s, public %s, relays \"%s\" \"%s\"",
               who.c_str(), named.c_str(), address_text(peer->addr).c_str(), from.address.c_str(),
               seen.empty() ? "withheld" : seen.c_str(), relays.first.c_str(), relays.second.c_str());
}

}  // namespace rendezvous
