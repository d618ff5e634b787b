// Relay endpoints: pairings, their endpoints, and what an endpoint passes.
#include "rendezvous/relay.h"

#include "core/base/net.h"
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "program/program.h"
#include "rendezvous/handlers.h"
#include "rendezvous/server.h"
#include "stream/stream.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace rendezvous {

namespace {

// The requester comes first, so the key has a direction: link 5 of A asking for B gives "A|5|B",
// while B asking for A on its own opens a separate pairing. relay_answer finds the pairing only by
// building the same key, with the answerer in the place of the peer.
std::string pairing_key(const std::string& requester, int32_t link, const std::string& peer) {
    // Ids hold no "|", so the key cannot be read two ways.
    return requester + "|" + std::to_string(link) + "|" + peer;
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Milliseconds on the monotonic clock, for heard_ms alone: a step of the wall clock must not look
// like a side that fell silent. The _s fields count whole seconds on the same clock.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The list values are bits tested against table->lists, not indexes, so they are mapped here to a
// place in RelayPairing::ports. Anything but RELAY_LIST_FIRST lands on 1.
int list_index(int list) {
    return list == RELAY_LIST_FIRST ? 0 : 1;
}

const char* list_name(int list) {
    return list == RELAY_LIST_FIRST ? "first" : "second";
}

// Gives "ID/LINK" for the log, or the bare id while the link is 0, as it is for the named peer
// until relay_answer fills it in.
std::string side_text(const RelayPairing& p, int side) {
    std::string text = p.ids[side];
    if (p.links[side] != 0) {
        // Appended in two steps: GCC 12 at -O3 takes '"/" + to_string' for
        // an overlapping copy (-Wrestrict) and refuses the build.
        text += '/';
        text += std::to_string(p.links[side]);
    }
    return text;
}

std::string endpoint_text(const RvSocket& sock) {
    return sock.address + ":" + std::to_string(sock.port);
}

RelayLists lists_of(const RelayTable* table, const RelayPairing& p) {
    RelayLists lists;
    std::string* texts[2] = {&lists.first, &lists.second};
    for (int i = 0; i < 2; ++i) {
        if (p.ports[i] != 0) *texts[i] = table->address + ":" + std::to_string(p.ports[i]);
    }
    return lists;
}

// One of our own endpoints. A side learned there would make two endpoints
// pass datagrams to each other without end.
bool is_own_endpoint(const RelayTable* table, const sockaddr_in& addr) {
    char text[IPV4_TEXT_SIZE] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&addr), text, sizeof text, &port);
    // The whole configured range counts, not just the ports open now, since any of them may become
    // an endpoint later. The address is compared as text, so table->address has to be in the form
    // addr_to_text writes.
    return table->address == text && port >= table->low && port <= table->high;
}

// Binds a new endpoint for the pairing on the next free port of the range;
// 0 when the cap is reached or no port could be bound.
uint16_t open_endpoint(RvServer* server, const std::string& key, int list, int64_t now_s) {
    RelayTable* table = &server->relays;
    // The cap counts endpoints, not pairings: a pairing offered on both lists uses up two.
    if (table->endpoints.size() >= table->max) return 0;
    // Counted in 32 bits, because a range of 0 to 65535 has 65536 ports, which a uint16_t would
    // turn into 0 and so into a division by zero below.
    uint32_t span = uint32_t(table->high) - table->low + 1;
    int tries = 0;
    for (uint32_t k = 0; k < span && tries < RELAY_BIND_TRIES; ++k) {
        // Walks the range once from the cursor, wrapping at its end. With low 40000, high 40003
        // and cursor 40002 the ports come as 40002, 40003, 40000, 40001.
        uint16_t port = uint16_t(table->low + (uint32_t(table->cursor) - table->low + k) % span);
        // Ports of our own endpoints are passed over without counting as a try, so
        // RELAY_BIND_TRIES limits only the real attempts to bind.
        if (table->endpoints.count(port) != 0) continue;
        ++tries;
        int fd = open_udp_socket(port, table->address.c_str());
        if (fd <= 0) continue;  // another program holds it
        set_nonblocking(fd);
        // The next search starts after the port just taken, so a freed port rests until the walk
        // comes round again. In a range 40000 to 40003, taking 40003 puts the cursor back at
        // 40000.
        table->cursor = uint16_t(table->low + (uint32_t(port) - table->low + 1) % span);
        RelayEndpoint& e = table->endpoints[port];
        e.sock.fd = fd;
        e.sock.server = -1;
        e.sock.address = table->address;
        e.sock.port = port;
        e.sock.role = ROLE_RELAY;
        e.pairing = key;
        e.list = list;
        e.opened_s = now_s;
        // The opening counts as a sign of life, so a new endpoint gets its full idle time before
        // relay_expire may end it.
        e.heard_s = now_s;
        e.passed_s = now_s;
        ++table->generation;
        return port;
    }
    return 0;
}

// Removes one endpoint and clears its port in the pairing; the pairing goes with its last port.
// References to the endpoint, and possibly to its pairing, dangle afterwards, so callers take what
// they still need beforehand. The log line comes first because it reads both.
void end_endpoint(RvServer* server, uint16_t port, const char* reason) {
    RelayTable* table = &server->relays;
    auto it = table->endpoints.find(port);
    if (it == table->endpoints.end()) return;
    RelayEndpoint& e = it->second;
    auto p = table->pairings.find(e.pairing);
    if (p != table->pairings.end()) {
        server_log(server, "relay %s for %s and %s ended: %s; %llu passed, %llu dropped",
                   endpoint_text(e.sock).c_str(), side_text(p->second, 0).c_str(), side_text(p->second, 1).c_str(),
                   reason, static_cast<unsigned long long>(e.passed), static_cast<unsigned long long>(e.dropped));
        p->second.ports[list_index(e.list)] = 0;
        if (p->second.ports[0] == 0 && p->second.ports[1] == 0) table->pairings.erase(p);
    }
    if (e.sock.fd > 0) ::close(e.sock.fd);
    table->endpoints.erase(it);
    // Tells server_run that its poll list is out of date; without it the loop would go on polling
    // a closed descriptor.
    ++table->generation;
}

void end_pairing(RvServer* server, const std::string& key, const char* reason) {
    auto p = server->relays.pairings.find(key);
    if (p == server->relays.pairings.end()) return;
    // Copied out, because end_endpoint erases the pairing together with its last port.
    uint16_t ports[2] = {p->second.ports[0], p->second.ports[1]};
    for (uint16_t port : ports) {
        if (port != 0) end_endpoint(server, port, reason);
    }
}

// The side of the pairing the address was learned as, or -1.
int side_at(const RelayEndpoint& e, const sockaddr_in& from) {
    for (int side = 0; side < RELAY_SIDES; ++side) {
        // Address and port must both match: another port behind the same router is not the side
        // until a probe has moved it there.
        if (e.sides[side].learned && same_address(e.sides[side].addr, from)) return side;
    }
    return -1;
}

// Sends to the learned address and counts the datagram as passed whatever became of the send.
// Setting passed_s here restarts the lifetime, for stream data and for probes alike.
void send_to_side(RelayEndpoint* e, int side, const uint8_t* buf, ssize_t len) {
    const sockaddr_in& to = e->sides[side].addr;
    udp_send_raw(e->sock.fd, buf, int(len), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++e->passed;
    e->passed_s = server_now_s();
}

}  // namespace

void relay_table_init(RelayTable* table, const RvOptions& options) {
    // Closes what an earlier use left open, so that setting up the table again leaks no
    // descriptors.
    relay_table_close(table);
    table->address = options.relay_address;
    table->low = options.relay_port_low;
    table->high = options.relay_port_high;
    table->cursor = options.relay_port_low;
    table->max = size_t(options.max_relays);
    table->idle_s = options.relay_idle_s;
    table->lifetime_s = options.relay_lifetime_s;
    table->lists = options.relay_lists;
}

void relay_table_close(RelayTable* table) {
    for (auto& [port, e] : table->endpoints) {
        if (e.sock.fd > 0) ::close(e.sock.fd);
    }
    table->endpoints.clear();
    table->pairings.clear();
    // Changed here as well, so a poll list built before the close is not taken for a current one.
    ++table->generation;
}

// The pointer stays good while other endpoints open, since an unordered_map does not move its
// elements, but not once this endpoint ends.
RelayEndpoint* relay_find(RelayTable* table, uint16_t port) {
    auto it = table->endpoints.find(port);
    return it == table->endpoints.end() ? nullptr : &it->second;
}

RelayLists relay_offer(RvServer* server, const std::string& requester, int32_t link, const std::string& peer,
                       const sockaddr_in& from, int64_t now_s) {
    RelayTable* table = &server->relays;
    std::string key = pairing_key(requester, link, peer);
    auto found = table->pairings.find(key);
    // A repeated request gets the same endpoints again; the pairing, with the address noted for
    // the requester, stays as it was first made.
    if (found != table->pairings.end()) return lists_of(table, found->second);

    RelayPairing p;
    p.ids[0] = requester;
    p.links[0] = link;
    p.named[0] = from;
    p.ids[1] = peer;
    // Each list gets its endpoint independently. With room for one more under the cap, the first
    // list takes it and the pairing goes on with that one alone.
    for (int list : {int(RELAY_LIST_FIRST), int(RELAY_LIST_SECOND)}) {
        if ((table->lists & list) != 0) p.ports[list_index(list)] = open_endpoint(server, key, list, now_s);
    }
    if (p.ports[0] == 0 && p.ports[1] == 0) {
        server_log(server, "no relay free for %s and %s", side_text(p, 0).c_str(), side_text(p, 1).c_str());
        return RelayLists();
    }
    table->pairings[key] = p;
    for (int i = 0; i < 2; ++i) {
        if (p.ports[i] == 0) continue;
        server_log(server, "relay %s:%u (%s list) for %s and %s", table->address.c_str(), p.ports[i],
                   list_name(i == 0 ? RELAY_LIST_FIRST : RELAY_LIST_SECOND), side_text(p, 0).c_str(),
                   side_text(p, 1).c_str());
    }
    return lists_of(table, p);
}

RelayLists relay_answer(RvServer* server, const std::string& requester, int32_t link, const std::string& answerer,
                        int32_t answer_link, const sockaddr_in& from) {
    RelayTable* table = &server->relays;
    auto found = table->pairings.find(pairing_key(requester, link, answerer));
    // A link of 0 in the pairing means that the peer has not asked yet, so 0 and negative links
    // are refused as answers.
    if (found == table->pairings.end() || answer_link <= 0) return RelayLists();
    RelayPairing& p = found->second;
    // A repeat with the same link changes nothing, so the address already learned for the answerer
    // stays in use.
    if (p.links[1] != answer_link) {
        if (p.links[1] != 0) {
            server_log(server, "relays for %s and %s: link %d of %s replaces it", side_text(p, 0).c_str(),
                       side_text(p, 1).c_str(), answer_link, answerer.c_str());
        }
        p.links[1] = answer_link;
        p.named[1] = from;
        for (uint16_t port : p.ports) {
            RelayEndpoint* e = relay_find(table, port);
            // Only the answerer's side is forgotten. Nothing reaches it through the endpoint until
            // a probe with the new link teaches its address; the requester stays learned.
            if (e != nullptr) e->sides[1].learned = false;
        }
    }
    return lists_of(table, p);
}

int relay_is_control(const uint8_t* buf, ssize_t len) {
    // The length is tested first, so that the bytes of the type are there to read. The type is
    // big-endian: bytes 0x12 0x34 give 0x1234.
    if (len < DGRAM_HEADER_SIZE || buf[0] != DGRAM_MAGIC) return 0;
    uint16_t type = uint16_t(buf[2] << 8 | buf[3]);
    return type == MSG_PROBE || type == MSG_RELAY_RELEASE;
}

void relay_pass(RvServer* server, const RvSocket& sock, const uint8_t* buf, ssize_t len, const sockaddr_in& from) {
    RelayEndpoint* e = relay_find(&server->relays, sock.port);
    if (e == nullptr) return;
    int side = side_at(*e, from);
    // Whatever comes from a side's address shows the side is still there.
    if (side >= 0) e->sides[side].heard_ms = now_ms();
    // For a stranger side is -1 and other becomes 2, outside sides[]. The test of side < 0 has to
    // stay first in the condition below, so that the index is not used.
    int other = 1 - side;
    bool family = len >= 1 && len <= DGRAM_MAX_SIZE && (buf[0] == DGRAM_MAGIC || buf[0] == STREAM_MARKER);
    if (side < 0 || !family || !e->sides[other].learned || same_address(e->sides[other].addr, from)) {
        ++e->dropped;
        return;
    }
    // Reached only for datagrams that are passed on. A dropped one may renew heard_ms above, but
    // it does not hold off the idle limit.
    e->heard_s = server_now_s();
    send_to_side(e, other, buf, len);
}

void on_relay_probe(RvServer* server, const RvRequest& request) {
    RelayTable* table = &server->relays;
    RelayEndpoint* e = relay_find(table, request.sock->port);
    if (e == nullptr) return;
    auto found = table->pairings.find(e->pairing);
    if (found == table->pairings.end()) return;
    const RelayPairing& p = found->second;

    // The fields are split in a copy, so request.text stays whole.
    char copy[DGRAM_MAX_TEXT + 1];
    std::snprintf(copy, sizeof copy, "%s", request.text);
    // Only the ids and links are looked at; the rest stays in the last field.
    enum { IDS = PROBE_FIELD_FROM_LINK + 1 };
    char* f[IDS + 1];
    int n = split_fields(copy, f, IDS + 1, FIELD_SEPARATOR);
    int probed_link = 0, prober_link = 0;
    int side = -1;
    // Both links must be known: until relay_answer has recorded the peer's link, no probe is
    // matched to a side.
    if (n >= IDS && read_number(f[PROBE_FIELD_TO_LINK], INT_MIN, INT_MAX, &probed_link) &&
        read_number(f[PROBE_FIELD_FROM_LINK], INT_MIN, INT_MAX, &prober_link) && p.links[0] != 0 &&
        p.links[1] != 0) {
        for (int s = 0; s < RELAY_SIDES; ++s) {
            int o = 1 - s;
            // Both ends have to fit the pairing. With A/5 as requester and B/9 as peer, a probe
            // from B/9 to A/5 fails for s = 0 and fits s = 1, so B is the prober.
            if (p.ids[s] == f[PROBE_FIELD_FROM_ID] && p.links[s] == prober_link && p.ids[o] == f[PROBE_FIELD_TO_ID] &&
                p.links[o] == probed_link) {
                side = s;
            }
        }
    }
    if (side < 0 || is_own_endpoint(table, request.from)) {
        ++e->dropped;
        return;
    }
    RelaySide& prober = e->sides[side];
    int64_t now = now_ms();
    if (!prober.learned || !same_address(prober.addr, request.from)) {
        // Anyone may name the ids and links: a side is taken only from the
        // address of its own link request, and moved only once silent.
        const RelaySide& other_side = e->sides[1 - side];
        bool at_named = request.from.sin_addr.s_addr == p.named[side].sin_addr.s_addr;
        bool others = other_side.learned && same_address(other_side.addr, request.from);
        // An address already learned for the other side is refused, or the endpoint would send a
        // side its own datagrams. For a move, a side last heard at 10000 ms is still held at 11500
        // and may move from 12000 on.
        if (!at_named || others || (prober.learned && now - prober.heard_ms < RELAY_MOVE_SILENCE_MS)) {
            ++e->dropped;
            return;
        }
        if (prober.learned) {
            log_write(LOG_LEVEL_NOTICE, "relay %s: %s moved from %s to %s after %lld ms of silence",
                      endpoint_text(e->sock).c_str(), side_text(p, side).c_str(), address_text(prober.addr).c_str(),
                      address_text(request.from).c_str(), static_cast<long long>(now - prober.heard_ms));
        } else {
            server_log(server, "relay %s: %s at %s", endpoint_text(e->sock).c_str(), side_text(p, side).c_str(),
                       address_text(request.from).c_str());
        }
        prober.addr = request.from;
        prober.learned = true;
    }
    prober.heard_ms = now;
    // Set even when the probe cannot be passed on yet: a side waiting for its partner holds off
    // the idle limit, but not the lifetime, which counts from passed_s.
    e->heard_s = server_now_s();
    int other = 1 - side;
    if (!e->sides[other].learned || same_address(e->sides[other].addr, request.from)) {
        ++e->dropped;  // both sides probe every cycle; the next one gets through
        return;
    }
    send_to_side(e, other, request.raw, request.raw_len);
}

void on_relay_release(RvServer* server, const RvRequest& request) {
    RelayTable* table = &server->relays;
    RelayEndpoint* e = relay_find(table, request.sock->port);
    if (e == nullptr) return;
    // The sender is known by its learned address alone; the text of the release is not read.
    int side = side_at(*e, request.from);
    auto found = table->pairings.find(e->pairing);
    if (side < 0 || found == table->pairings.end()) {
        ++e->dropped;
        return;
    }
    // Built as a string of its own, because the pairing that holds the id is erased while the
    // reason is still being logged.
    std::string reason = "released by " + found->second.ids[side];
    std::string key = e->pairing;  // e goes with its pairing
    end_pairing(server, key, reason.c_str());
}

void relay_expire(RvServer* server, int64_t now_s) {
    RelayTable* table = &server->relays;
    // Collected first and ended afterwards, since end_endpoint erases from the map this loop
    // walks.
    std::vector<std::pair<uint16_t, const char*>> ended;
    for (const auto& [port, e] : table->endpoints) {
        // The lifetime ends on the second, the idle time one later: with 600 and 60 s, both
        // counted from 1000, the limits fall at 1600 and 1061. When both have run out, the log
        // names the lifetime.
        if (now_s >= e.passed_s + table->lifetime_s) {
            ended.push_back({port, "nothing passed for its lifetime"});
        } else if (now_s > e.heard_s + table->idle_s) {
            ended.push_back({port, "silent"});
        }
    }
    for (const auto& [port, reason] : ended) end_endpoint(server, port, reason);
}

}  // namespace rendezvous
