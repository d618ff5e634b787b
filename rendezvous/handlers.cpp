// The session messages a rendezvous server answers: server list, probes,
// NAT tests, login and keep-alive; and the table of every handler.
#include "rendezvous/handlers.h"

#include "core/base/net.h"
#include "core/base/text.h"
#include "core/wire/dgram.h"
#include "core/wire/login_proof.h"
#include "core/wire/messages.h"
#include "program/program.h"
#include "rendezvous/introduce.h"
#include "rendezvous/login_proofs.h"
#include "rendezvous/relay.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace rendezvous {

bool read_number(const char* text, int low, int high, int* out) {
    const char* end = text + std::strlen(text);
    int value = 0;
    auto [p, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || p != end || p == text || value < low || value > high) return false;
    *out = value;
    return true;
}

namespace {

const char* registry_result_text(int result) {
    switch (result) {
    case REG_FULL: return "registry full";
    case REG_BOUND_ELSEWHERE: return "id online from another address";
    case REG_NOT_LOGGED_IN: return "not logged in";
    default: return "accepted";
    }
}

void on_list_request(RvServer* server, const RvRequest& request) {
    server_send(server, *request.sock, request.from, MSG_SERVER_LIST, server->list_text.c_str());
    server_log(server, "server list to %s", address_text(request.from).c_str());
}

// The answer names the sender's public address and carries the probe's own
// time, so the prober measures the round trip.
void on_probe(RvServer* server, const RvRequest& request) {
    char ip[IPV4_TEXT_SIZE];
    ipv4_to_text(request.from.sin_addr.s_addr, ip, sizeof ip);
    char seen[IPV4_TEXT_SIZE + 8];
    msg_format_server_probe_answer(seen, sizeof seen, ip, ntohs(request.from.sin_port));
    server_send_stamped(server, *request.sock, request.from, MSG_SERVER_PROBE_ANSWER, seen, request.header);
    server_log(server, "probe from %s on %s", seen, request.sock->address.c_str());
}

// The named server (one of ours, on our port) sends the reply from its own
// port to where this request came from; which of the client's test sockets
// it reaches tells the client how its NAT filters.
void on_nat_test_request(RvServer* server, const RvRequest& request) {
    char copy[DGRAM_MAX_TEXT + 1];
    std::snprintf(copy, sizeof copy, "%s", request.text);
    char* fields[NAT_TEST_FIELD_COUNT + 1];
    int count = split_fields(copy, fields, NAT_TEST_FIELD_COUNT + 1, FIELD_SEPARATOR);
    int port = 0, test = 0;
    if (count < NAT_TEST_FIELD_COUNT || !read_number(fields[NAT_TEST_FIELD_PORT], 1, 65535, &port) ||
        !read_number(fields[NAT_TEST_FIELD_TEST], NAT_TEST_FIRST, NAT_TEST_LAST, &test)) {
        server_log(server, "dropped NAT test from %s: bad fields", address_text(request.from).c_str());
        return;
    }
    const RvSocket* second = nullptr;
    for (const RvSocket& sock : server->sockets) {
        if (sock.role == ROLE_SERVER && sock.port == port && sock.address == fields[NAT_TEST_FIELD_SERVER]) {
            second = &sock;
        }
    }
    if (second == nullptr) {
        server_log(server, "dropped NAT test from %s: names no server of ours", address_text(request.from).c_str());
        return;
    }
    char payload[16];
    msg_format_nat_test_reply(payload, sizeof payload, test);
    server_send(server, *second, request.from, MSG_NAT_TEST_REPLY, payload);
    server_log(server, "NAT test %d for %s from %s:%u", test, address_text(request.from).c_str(),
               second->address.c_str(), second->port);
}

// Openers only open the client's NAT towards us; nothing is answered.
// Clients also send them to their primary server's port every few seconds
// to keep their router's mapping, so only those of NAT tests (port + 1) are
// logged.
void on_nat_opener(RvServer* server, const RvRequest& request) {
    if (request.sock->role != ROLE_NAT_HELPER) return;
    server_log(server, "opener from %s on %s:%u", address_text(request.from).c_str(),
               request.sock->address.c_str(), request.sock->port);
}

// Sends the login answer; with extensions, with a fresh challenge for a
// plain login (nodes that speak it answer with a proof), none for a proof.
void answer_login(RvServer* server, const RvRequest& request, const std::string& id, bool accepted, bool challenge) {
    const RvOptions& o = server->options;
    char answer[128];
    if (challenge) {
        uint8_t bytes[LOGIN_CHALLENGE_BYTES];
        login_challenge_issue(&server->challenges, request.from, id, server_now_s(), bytes);
        msg_format_login_answer_challenge(answer, sizeof answer, accepted ? ANSWER_ACCEPTED : ANSWER_REFUSED,
                                          accepted ? o.link_allowance : 0, o.relogin_s, 0, bytes);
    } else {
        msg_format_login_answer(answer, sizeof answer, accepted ? ANSWER_ACCEPTED : ANSWER_REFUSED,
                                accepted ? o.link_allowance : 0, o.relogin_s, 0);
    }
    server_send(server, *request.sock, request.from, MSG_LOGIN_ANSWER, answer);
}

const char* proof_result_text(int result) {
    switch (result) {
    case PROOF_NO_CHALLENGE: return "no challenge of ours pending for it (replayed, late or made up)";
    case PROOF_BAD_SIGNATURE: return "the signature does not verify";
    default: return "proved";
    }
}

// A login with the key proof: binds the serial to the key when it is not
// bound yet, and is refused when it is bound to another key.
void on_login_proof(RvServer* server, const RvRequest& request, const LoginProof& proof) {
    std::string from = address_text(request.from);
    if (!client_id_valid(proof.id)) {
        answer_login(server, request, proof.id, false, false);
        log_write(LOG_LEVEL_WARNING, "login refused from %s: unusable id", from.c_str());
        return;
    }
    int64_t now = server_now_s();
    int checked = login_proof_check(&server->challenges, proof, request.from, request.sock->address.c_str(),
                                    request.sock->port, now);
    char key_hex[2 * LOGIN_KEY_BYTES + 1];
    bytes_to_hex(proof.key, LOGIN_KEY_BYTES, key_hex);
    if (checked != PROOF_OK) {
        answer_login(server, request, proof.id, false, false);
        log_write(LOG_LEVEL_WARNING, "login %s from %s refused: bad key proof: %s", proof.id, from.c_str(),
                  proof_result_text(checked));
        return;
    }
    const std::string* bound = registry_bound_key(&server->registry, proof.id);
    if (bound != nullptr && *bound != key_hex) {
        answer_login(server, request, proof.id, false, false);
        log_write(LOG_LEVEL_WARNING, "login %s from %s refused: the serial is bound to another key (%.16s...)",
                  proof.id, from.c_str(), key_hex);
        return;
    }
    int result = registry_login(&server->registry, proof.id, request.from, request.sock->server, now);
    answer_login(server, request, proof.id, result == REG_OK, false);
    if (result != REG_OK) {
        log_write(LOG_LEVEL_WARNING, "login %s from %s refused: %s", proof.id, from.c_str(),
                  registry_result_text(result));
        return;
    }
    if (bound == nullptr && registry_bind(&server->registry, proof.id, key_hex)) {
        log_write(LOG_LEVEL_NOTICE, "serial %s bound to key %s (proved from %s)", proof.id, key_hex, from.c_str());
    }
    server_log(server, "login %s from %s: accepted with its key", proof.id, from.c_str());
}

// A bound serial keeps its session only from the address its proved login
// came from: a keep-alive or plain login may neither register it nor move it.
bool bound_elsewhere(RvServer* server, const char* id, const sockaddr_in& from, int64_t now) {
    if (!server->options.extensions || registry_bound_key(&server->registry, id) == nullptr) return false;
    const RvClient* entry = registry_find(&server->registry, id, now);
    return entry == nullptr || entry->addr.sin_addr.s_addr != from.sin_addr.s_addr ||
           entry->addr.sin_port != from.sin_port;
}

void on_login(RvServer* server, const RvRequest& request) {
    bool extensions = server->options.extensions;
    LoginProof proof;
    if (extensions && msg_read_login_proof(request.text, &proof)) {
        on_login_proof(server, request, proof);
        return;
    }
    bool valid = client_id_valid(request.text);
    if (!valid) {
        answer_login(server, request, "", false, false);
        server_log(server, "login refused from %s: unusable id", address_text(request.from).c_str());
        return;
    }
    // A plain login of a bound serial is taken only from where its proved
    // session is (the owner's relogin; keep-alives from there count anyway).
    if (bound_elsewhere(server, request.text, request.from, server_now_s())) {
        // Refused; the challenge lets the node that holds the key prove it.
        answer_login(server, request, request.text, false, true);
        log_write(LOG_LEVEL_NOTICE, "login %s from %s refused without its key proof: the serial is bound to a key",
                  request.text, address_text(request.from).c_str());
        return;
    }
    int result = registry_login(&server->registry, request.text, request.from, request.sock->server,
                                server_now_s());
    answer_login(server, request, request.text, result == REG_OK, extensions);
    server_log(server, "login %s from %s: %s", request.text, address_text(request.from).c_str(),
               result == REG_OK ? "accepted" : registry_result_text(result));
}

void on_keepalive(RvServer* server, const RvRequest& request) {
    const RvOptions& o = server->options;
    char copy[DGRAM_MAX_TEXT + 1];
    std::snprintf(copy, sizeof copy, "%s", request.text);
    char* fields[KEEPALIVE_FIELD_COUNT + 1];
    int count = split_fields(copy, fields, KEEPALIVE_FIELD_COUNT + 1, FIELD_SEPARATOR);
    const char* id = count > KEEPALIVE_FIELD_ID ? fields[KEEPALIVE_FIELD_ID] : "";
    bool valid = client_id_valid(id);
    int result = REG_FULL;
    sockaddr_in moved_from = {};
    int64_t now = server_now_s();
    bool unproved = valid && bound_elsewhere(server, id, request.from, now);
    if (valid && !unproved) {
        bool anonymous =
            count > KEEPALIVE_FIELD_ANONYMOUS && std::strcmp(fields[KEEPALIVE_FIELD_ANONYMOUS], "1") == 0;
        int node_class = count > KEEPALIVE_FIELD_CLASS ? text_to_int(fields[KEEPALIVE_FIELD_CLASS]) : 0;
        int nat_type = count > KEEPALIVE_FIELD_NAT_TYPE ? text_to_int(fields[KEEPALIVE_FIELD_NAT_TYPE]) : 0;
        result = registry_keepalive(&server->registry, id, request.from, request.sock->server, anonymous, node_class,
                                    nat_type, now, &moved_from);
    }
    bool accepted = result >= REG_OK;
    char answer[64];
    msg_format_keepalive_answer(answer, sizeof answer, accepted ? ANSWER_ACCEPTED : ANSWER_REFUSED, o.keepalive_s,
                                o.rtt_limit_ms);
    server_send(server, *request.sock, request.from, MSG_KEEPALIVE_ANSWER, answer);
    if (!valid) {
        server_log(server, "keep-alive refused from %s: unusable id", address_text(request.from).c_str());
    } else if (unproved) {
        log_write(LOG_LEVEL_WARNING, "keep-alive %s from %s refused: the serial is bound to a key and did not "
                  "log in with it from there", id, address_text(request.from).c_str());
    } else if (result == REG_MOVED) {
        // The router in front of the client gave its session a new port.
        server_log(server, "keep-alive %s from %s: accepted, moved from %s (quiet)", id,
                   address_text(request.from).c_str(), address_text(moved_from).c_str());
    } else if (result == REG_BOUND_ELSEWHERE) {
        const RvClient* bound = registry_find(&server->registry, id, now);
        log_write(LOG_LEVEL_WARNING, "%s is online from two places: %s (seen %llds ago) and %s; refused the latter",
                  id, bound != nullptr ? address_text(bound->addr).c_str() : "?",
                  bound != nullptr ? static_cast<long long>(now - bound->last_seen_s) : 0LL,
                  address_text(request.from).c_str());
    } else {
        server_log(server, "keep-alive %s from %s: %s", id, address_text(request.from).c_str(),
                   registry_result_text(result));
    }
}

const RvHandlerEntry kHandlers[] = {
    {MSG_SERVER_LIST_REQUEST, ROLE_SERVER, on_list_request},
    {MSG_SERVER_PROBE, ROLE_SERVER, on_probe},
    {MSG_NAT_TEST_REQUEST, ROLE_SERVER, on_nat_test_request},
    {MSG_NAT_OPENER, ROLE_SERVER | ROLE_NAT_HELPER, on_nat_opener},
    {MSG_LOGIN, ROLE_SERVER, on_login},
    {MSG_KEEPALIVE, ROLE_SERVER, on_keepalive},
    {MSG_LINK_REQUEST, ROLE_SERVER, on_link_request},
    {MSG_PROBE, ROLE_RELAY, on_relay_probe},
    {MSG_RELAY_RELEASE, ROLE_RELAY, on_relay_release},
};

}  // namespace

const RvHandlerEntry* find_handler(uint16_t type, uint32_t role) {
    for (const RvHandlerEntry& entry : kHandlers) {
        if (entry.type == type && (entry.roles & role) != 0) return &entry;
    }
    return nullptr;
}

}  // namespace rendezvous
