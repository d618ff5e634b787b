// Candidate probing: finding a UDP path to the peer through its own, public
// and relay addresses, and choosing the best path that answers.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/session/session.h"
#include "core/wire/messages.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

enum { TEXT_SIZE = 100 };

// Candidates come from the peer and the server: only numeric IPv4 texts are
// probed, so no probe ever waits on name resolution under the link lock.
bool numeric_address(const char* text, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    if (!is_ipv4_text(text) || inet_pton(AF_INET, text, &out->sin_addr) != 1) return false;
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return true;
}

void send_probe(int sock, PeerLink* link, int kind, const char* text, uint16_t port) {
    sockaddr_in to;
    if (port == 0 || !numeric_address(text, port, &to)) return;
    char payload[DGRAM_MAX_TEXT + 1];
    msg_format_probe(payload, sizeof payload, link->peer_id, link->peer_link_id, g_core.own_id, link->id,
                     link->probe_cycle, kind, text, port);
    dgram_send(sock, reinterpret_cast<sockaddr*>(&to), sizeof to, MSG_PROBE, payload);
}

// Calls fn for every IPv4 item of a candidate list, at most CANDIDATES_MAX.
template <typename Fn>
void for_each_item(const char* list, Fn fn) {
    char copy[256];
    text_copy(copy, sizeof copy, list);
    char* items[CANDIDATES_MAX];
    int n = split_fields(copy, items, CANDIDATES_MAX, ITEM_SEPARATOR);
    for (int i = 0; i < n; ++i) {
        char text[TEXT_SIZE];
        uint16_t port = 0;
        if (parse_candidate_item(items[i], text, sizeof text, &port)) fn(text, port);
    }
}

void probe_local(PeerLink* link, int r) {
    if (r > 3) return;
    char copy[TEXT_SIZE];
    text_copy(copy, sizeof copy, link->local_list);
    char* items[CANDIDATES_MAX];
    int n = split_fields(copy, items, CANDIDATES_MAX, ITEM_SEPARATOR);
    for (int i = 0; i < n; ++i) {
        if (items[i][0] != '\0') send_probe(link->sock, link, CONN_LOCAL, items[i], link->peer_local_port);
    }
}

void probe_public(PeerLink* link, int r) {
    if (r > 15) return;
    // A NAT that maps ports in sequence often gives the next socket the next
    // port or two, so the first cycles try those too.
    for_each_item(link->public_list, [&](const char* text, uint16_t port) {
        if (r <= 2) {
            if (port <= 65533) send_probe(link->sock, link, CONN_PUBLIC, text, uint16_t(port + 2));
            if (port <= 65534) send_probe(link->sock, link, CONN_PUBLIC, text, uint16_t(port + 1));
        }
        if (r >= 2) send_probe(link->sock, link, CONN_PUBLIC, text, port);
    });
}

// Whether the two NAT types leave no direct path between the public
// addresses: a symmetric NAT gives every destination its own port, which the
// other side cannot guess, and on the other side another symmetric or a
// port-restricted NAT drops what comes from a port it has not sent to. An
// unknown type (the test failed or is not done) rules nothing out.
bool no_direct_path(int32_t ours, int32_t theirs) {
    auto strict = [](int32_t t) { return t == NAT_PORT_RESTRICTED || t == NAT_SYMMETRIC; };
    return (ours == NAT_SYMMETRIC && strict(theirs)) || (theirs == NAT_SYMMETRIC && strict(ours));
}

// The first cycle of each relay list: 11 for the second list (peers of class
// 2 and up), 16 for the first, or 21 when the second list is probed. When
// the NAT types rule out a direct path, the relay probing starts at cycle 1,
// the lists keeping their order; own-address and public probes still go
// out, and a better path that answers later replaces the relay.
void relay_first_cycles(const PeerLink* link, int* first, int* second) {
    bool second_used = link->peer_class >= 2 && link->relay_list2[0] != '\0';
    *second = link->peer_class >= 2 ? RELAY2_FIRST_CYCLE : PROBE_CYCLES + 1;
    *first = link->peer_class > 2 && second_used ? RELAY_AFTER_RELAY2_CYCLE : RELAY_FIRST_CYCLE;
    if (!no_direct_path(atomic_get(&g_core.nat_type), link->peer_nat_type)) return;
    int earliest = second_used ? *second : *first;
    *first -= earliest - 1;
    *second -= earliest - 1;
}

void probe_relay(PeerLink* link, int r) {
    int first = 0, second = 0;
    relay_first_cycles(link, &first, &second);
    if (r < first) return;
    for_each_item(link->relay_list, [&](const char* text, uint16_t port) {
        send_probe(link->sock, link, CONN_RELAY, text, port);
    });
}

void probe_relay2(PeerLink* link, int r) {
    int first = 0, second = 0;
    relay_first_cycles(link, &first, &second);
    if (r < second || link->peer_class < 2) return;
    for_each_item(link->relay_list2, [&](const char* text, uint16_t port) {
        send_probe(link->sock, link, CONN_RELAY2, text, port);
    });
}

// Whether a comma-separated list holds an item whose address part (before
// ":" or "-") is exactly text. A plain substring search would take the peer
// 10.0.0.1 for the relay 10.0.0.10.
bool list_has_address(const char* list, const char* text) {
    size_t len = std::strlen(text);
    if (len == 0) return false;
    for (const char* item = list; *item != '\0';) {
        const char* end = std::strchr(item, ITEM_SEPARATOR);
        size_t item_len = end != nullptr ? size_t(end - item) : std::strlen(item);
        if (item_len >= len && std::strncmp(item, text, len) == 0 &&
            (item_len == len || item[len] == ':' || item[len] == '-')) {
            return true;
        }
        if (end == nullptr) break;
        item = end + 1;
    }
    return false;
}

// Whether the list holds exactly this item.
bool list_has_item(const char* list, const char* item) {
    size_t len = std::strlen(item);
    for (const char* at = list; *at != '\0';) {
        const char* end = std::strchr(at, ITEM_SEPARATOR);
        size_t at_len = end != nullptr ? size_t(end - at) : std::strlen(at);
        if (at_len == len && std::strncmp(at, item, len) == 0) return true;
        if (end == nullptr) break;
        at = end + 1;
    }
    return false;
}

// A probe or probe answer split into its fields, with its source.
struct ProbeText {
    char text[DGRAM_MAX_TEXT + 1];
    char* fields[PROBE_SPLIT];
    char source[TEXT_SIZE];
    uint16_t source_port;
};

// Splits the payload and returns the field count, or 0 when there are fewer
// than min_fields or the ids are not this link's: the datagram must be for
// this node and this link, and come from the link's peer.
int probe_text_open(ProbeText* p, const PeerLink* link, const uint8_t* buf, int len, const sockaddr* from,
                    int min_fields) {
    p->source[0] = '\0';
    p->source_port = 0;
    addr_to_text(from, p->source, sizeof p->source, &p->source_port);
    dgram_payload_text(buf, len, p->text, sizeof p->text);
    int n = split_fields(p->text, p->fields, PROBE_SPLIT, FIELD_SEPARATOR);
    char** f = p->fields;
    if (n < min_fields || std::strcmp(f[PROBE_FIELD_TO_ID], g_core.own_id) != 0 ||
        std::strcmp(f[PROBE_FIELD_FROM_ID], link->peer_id) != 0 || text_to_int(f[PROBE_FIELD_TO_LINK]) != link->id) {
        return 0;
    }
    return n;
}

}  // namespace

int parse_candidate_item(const char* item, char* text, size_t text_size, uint16_t* port) {
    char addr[TEXT_SIZE];
    unsigned value = 0;
    char extra = 0;
    if (std::sscanf(item, "%99[0-9.]:%u%c", addr, &value, &extra) != 2) return 0;
    if (!is_ipv4_text(addr) || value == 0 || value > 65535) return 0;
    text_copy(text, text_size, addr);
    *port = uint16_t(value);
    return 1;
}

void link_probe_step(PeerLink* link) {
    if (link->peer_local_port == 0) {
        if (elapsed_us(&link->request_time) >= PEER_INFO_WAIT_US) {
            link_fail(link, LINK_NO_PEER_INFO);
        } else if (elapsed_us(&link->repeat_time) >= PEER_INFO_REPEAT_US) {
            // Our request or the peer's may have been lost on the way.
            get_time_of_day(&link->repeat_time);
            send_link_request(link);
        }
        return;
    }
    uint32_t since = elapsed_us(&link->probe_time);
    if (since >= 1 && since < PROBE_CYCLE_US) return;
    if (link->probe_cycle >= PROBE_CYCLES) {
        link_fail(link, LINK_UNREACHABLE);
        return;
    }
    get_time_of_day(&link->probe_time);
    int r = ++link->probe_cycle;
    probe_local(link, r);
    probe_public(link, r);
    probe_relay(link, r);
    probe_relay2(link, r);
}

void add_observed_address(PeerLink* link, const char* text, uint16_t port) {
    if (list_has_address(link->local_list, text) || list_has_address(link->relay_list, text) ||
        list_has_address(link->relay_list2, text)) {
        return;
    }
    char item[TEXT_SIZE + 8];
    std::snprintf(item, sizeof item, std::strchr(text, ':') != nullptr ? "%s-%d" : "%s:%d", text, port);
    if (list_has_item(link->public_list, item)) return;
    size_t used = std::strlen(link->public_list);
    if (used + std::strlen(item) + 2 >= sizeof link->public_list) return;
    std::strcat(link->public_list, ",");
    std::strcat(link->public_list, item);
}

int address_kind(const PeerLink* link, const char* text) {
    if (list_has_address(link->relay_list2, text)) return CONN_RELAY2;
    if (list_has_address(link->relay_list, text)) return CONN_RELAY;
    if (list_has_address(link->public_list, text)) return CONN_PUBLIC;
    if (list_has_address(link->local_list, text)) return CONN_LOCAL;
    return 0;
}

int candidate_kind(const PeerLink* link, const char* text, uint16_t port) {
    if (text[0] == '\0' || port == 0) return 0;
    int kind = 0;
    auto match = [&](int list_kind) {
        return [&, list_kind](const char* item_text, uint16_t item_port) {
            if (kind == 0 && item_port == port && std::strcmp(item_text, text) == 0) kind = list_kind;
        };
    };
    for_each_item(link->relay_list2, match(CONN_RELAY2));
    if (kind == 0) for_each_item(link->relay_list, match(CONN_RELAY));
    if (kind == 0) for_each_item(link->public_list, match(CONN_PUBLIC));
    if (kind == 0 && port == link->peer_local_port && list_has_item(link->local_list, text)) kind = CONN_LOCAL;
    return kind;
}

void on_probe(int sock, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    ProbeText p;
    int n = probe_text_open(&p, link, buf, len, from, PROBE_FIELD_CYCLE + 1);
    if (n == 0) return;
    char** f = p.fields;
    const char* source = p.source;
    uint16_t source_port = p.source_port;
    if (link->peer_link_id == 0) link->peer_link_id = text_to_int(f[PROBE_FIELD_FROM_LINK]);
    link->peer_probed = 1;
    char candidate[TEXT_SIZE] = "";
    if (n > PROBE_FIELD_TEXT) text_copy(candidate, sizeof candidate, f[PROBE_FIELD_TEXT]);
    int candidate_port = n > PROBE_FIELD_PORT ? text_to_int(f[PROBE_FIELD_PORT]) : 0;
    add_observed_address(link, source, source_port);

    DgramHeader h;
    dgram_header_read(buf, &h);
    char answer[DGRAM_MAX_TEXT + 1];
    int kind = n > PROBE_FIELD_KIND ? text_to_int(f[PROBE_FIELD_KIND]) : 0;
    msg_format_probe_answer(answer, sizeof answer, f[PROBE_FIELD_FROM_ID], f[PROBE_FIELD_FROM_LINK],
                            f[PROBE_FIELD_TO_ID], f[PROBE_FIELD_TO_LINK], f[PROBE_FIELD_CYCLE], int32_t(h.time_sec),
                            int32_t(h.time_usec), kind, candidate, candidate_port);
    if (link->state == LINK_CONNECTED) {
        dgram_send(link->sock, reinterpret_cast<sockaddr*>(&link->peer_addr), socklen_t(link->peer_addr_len),
                   MSG_PROBE_ANSWER, answer);
    } else {
        dgram_send(sock, from, from_len, MSG_PROBE_ANSWER, answer);
    }
}

void on_probe_answer(int, PeerLink* link, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    ProbeText p;
    int n = probe_text_open(&p, link, buf, len, from, PROBE_ANSWER_FIELD_USEC + 1);
    if (n == 0) return;
    char** f = p.fields;
    const char* source = p.source;
    uint16_t source_port = p.source_port;
    TimeVal sent = {text_to_int(f[PROBE_ANSWER_FIELD_SEC]), text_to_int(f[PROBE_ANSWER_FIELD_USEC])};
    uint32_t rtt = elapsed_us(&sent);
    int kind = n > PROBE_ANSWER_FIELD_KIND ? text_to_int(f[PROBE_ANSWER_FIELD_KIND]) : 0;
    char named[TEXT_SIZE] = "";
    if (n > PROBE_ANSWER_FIELD_TEXT) text_copy(named, sizeof named, f[PROBE_ANSWER_FIELD_TEXT]);
    int named_port = n > PROBE_ANSWER_FIELD_PORT ? text_to_int(f[PROBE_ANSWER_FIELD_PORT]) : 0;

    int32_t rtt_limit_ms = atomic_get(&g_core.path_rtt_limit_ms);
    if (kind == CONN_RELAY2 && link->peer_class > 16 && rtt_limit_ms > 0 && rtt > uint32_t(rtt_limit_ms) * 1000u) {
        return;
    }
    if (link->rtt_us != 0 && rtt >= link->rtt_us) return;
    if (link->conn_type != 0 && link->conn_type != CONN_RELAY2 && kind >= link->conn_type) return;

    sockaddr_in named_addr;
    bool use_named = named_port > 0 && named_port <= 65535 &&
                     (std::strcmp(named, source) != 0 || named_port != source_port);
    if (use_named && numeric_address(named, uint16_t(named_port), &named_addr)) {
        std::memcpy(&link->peer_addr, &named_addr, sizeof named_addr);
        link->peer_addr_len = sizeof named_addr;
        text_copy(link->peer_text, sizeof link->peer_text, named);
        link->peer_port = uint16_t(named_port);
    } else {
        std::memcpy(&link->peer_addr, from, from_len <= sizeof link->peer_addr ? from_len : sizeof link->peer_addr);
        link->peer_addr_len = int32_t(from_len);
        text_copy(link->peer_text, sizeof link->peer_text, source);
        link->peer_port = source_port;
    }
    text_copy(link->seen_text, sizeof link->seen_text, source);
    link->seen_port = source_port;
    link->conn_type = kind == 0 ? CONN_PUBLIC : kind;
    link->rtt_us = rtt;
    if (link->state != LINK_CONNECTED) {
        atomic_set(&link->state, int32_t(LINK_CONNECTED));
        // What was written while the link was connecting (a login, say)
        // leaves now, not when the stream timer next looks.
        stream_timer_wake();
    }
}

void probe_source(int sock, PeerLink* link, const sockaddr* from, socklen_t) {
    char source[TEXT_SIZE] = "";
    uint16_t source_port = 0;
    addr_to_text(from, source, sizeof source, &source_port);
    int kind = address_kind(link, source);
    if (kind == 0) {
        add_observed_address(link, source, source_port);
        kind = CONN_PUBLIC;
    }
    send_probe(sock, link, kind, source, source_port);
}

void probe_path(PeerLink* link) {
    if (link->conn_type <= 0 || link->peer_port == 0) return;
    send_probe(link->sock, link, link->conn_type, link->peer_text, link->peer_port);
}
