// Who is online, bound to the address each id registered from.
#include "rendezvous/registry.h"

#include "core/wire/messages.h"

#include <cstring>

namespace rendezvous {

namespace {

// Holds the table of online ids and the table of keys bound to ids, both inside the Registry the
// caller passes in. Logins, keep-alives and restored entries look the id up and ask has_room
// before adding a new one, which keeps the table within its cap. Lapsed entries go when a login or
// keep-alive names them, when the table is full, or in registry_expire. Changes to either table
// move reg->changes on, so a caller can compare two values to see whether anything happened.
// registry_init must run first, as it sets the cap, the lifetime and the quiet period.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The limit itself still counts as live: a 20 s keep-alive makes lifetime_s 50, so an entry last
// seen at 100 is live at 150 and lapsed at 151.
bool lapsed(const Registry* reg, const RvClient& client, int64_t now_s) {
    return now_s > client.last_seen_s + reg->lifetime_s;
}

// Room for one more entry. At the cap, lapsed entries are swept, at most
// once a second, so a flood of new ids does not cost a sweep each.
bool has_room(Registry* reg, int64_t now_s) {
    if (reg->clients.size() < reg->max_clients) return true;
    if (now_s != reg->full_sweep_s) {
        reg->full_sweep_s = now_s;
        registry_expire(reg, now_s, nullptr);
    }
    return reg->clients.size() < reg->max_clients;
}

// The entry of id that has not lapsed; a lapsed one is dropped on the way.
RvClient* live_entry(Registry* reg, const std::string& id, int64_t now_s) {
    auto it = reg->clients.find(id);
    if (it == reg->clients.end()) return nullptr;
    if (lapsed(reg, it->second, now_s)) {
        reg->clients.erase(it);
        ++reg->changes;
        return nullptr;
    }
    return &it->second;
}

RvClient* add_entry(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, bool logged_in) {
    RvClient& client = reg->clients[id];
    client = RvClient();
    client.id = id;
    client.addr = addr;
    client.server = server;
    client.logged_in = logged_in;
    return &client;
}

}  // namespace

void registry_init(Registry* reg, size_t max_clients, int keepalive_s) {
    reg->clients.clear();
    reg->keys.clear();
    reg->max_clients = max_clients;
    reg->lifetime_s = int64_t(keepalive_s) + REGISTRY_GRACE_S;
    // Half the interval, but at least 3: an interval of 20 gives 10, and 6 or 7 gives 3 by integer
    // division.
    reg->quiet_s = keepalive_s / 2 > REGISTRY_QUIET_MIN_S ? keepalive_s / 2 : REGISTRY_QUIET_MIN_S;
    reg->full_sweep_s = -1;
    ++reg->changes;
}

int client_id_valid(const char* id) {
    size_t len = strnlen(id, NODE_ID_MAX + 1);
    if (len == 0 || len > NODE_ID_MAX) return 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c <= ' ' || c >= 0x7f || c == '|' || c == ',') return 0;
    }
    return 1;
}

const std::string* registry_bound_key(const Registry* reg, const std::string& id) {
    auto it = reg->keys.find(id);
    return it == reg->keys.end() ? nullptr : &it->second;
}

bool registry_bind(Registry* reg, const std::string& id, const std::string& key_hex) {
    // client_id_valid reads a C string and stops at a zero byte, so an id that goes on after one
    // has to be ruled out here.
    if (!client_id_valid(id.c_str()) || id.find('\0') != std::string::npos || key_hex.size() != 64 ||
        key_hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    // emplace leaves an existing binding as it is, so binding the same key a second time also
    // returns false.
    if (!reg->keys.emplace(id, key_hex).second) return false;
    ++reg->changes;
    return true;
}

int registry_login(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, int64_t now_s) {
    RvClient* client = live_entry(reg, id, now_s);
    if (client == nullptr) {
        if (!has_room(reg, now_s)) return REG_FULL;
        client = add_entry(reg, id, addr, server, true);
    }
    // The login carries nothing but the id, so the latest one wins: the
    // owner must be able to come back from a fresh socket after a reset.
    client->addr = addr;
    client->server = server;
    client->logged_in = true;
    client->last_seen_s = now_s;
    ++reg->changes;
    return REG_OK;
}

int registry_keepalive(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, bool anonymous,
                       int node_class, int nat_type, int64_t now_s, sockaddr_in* moved_from) {
    RvClient* client = live_entry(reg, id, now_s);
    int result = REG_OK;
    if (client != nullptr && !same_address(client->addr, addr)) {
        // With quiet_s 10 and a last refresh at 100, another address is refused at 109 and may
        // take over at 110. Both refusals come before addr changes, so a refused keep-alive leaves
        // the entry and its last_seen_s as they were.
        if (now_s - client->last_seen_s < reg->quiet_s) return REG_BOUND_ELSEWHERE;
        if (!anonymous && !client->logged_in) return REG_NOT_LOGGED_IN;
        if (moved_from != nullptr) *moved_from = client->addr;
        client->addr = addr;
        result = REG_MOVED;
    }
    if (client == nullptr) {
        // A logged-in client whose entry has lapsed ends up here too, since live_entry dropped it,
        // and has to log in again.
        if (!anonymous) return REG_NOT_LOGGED_IN;
        if (!has_room(reg, now_s)) return REG_FULL;
        client = add_entry(reg, id, addr, server, false);
    } else if (!anonymous && !client->logged_in) {
        return REG_NOT_LOGGED_IN;
    }
    client->server = server;
    client->node_class = node_class;
    client->nat_type = nat_type;
    client->last_seen_s = now_s;
    ++reg->changes;
    return result;
}

const RvClient* registry_find(const Registry* reg, const std::string& id, int64_t now_s) {
    auto it = reg->clients.find(id);
    if (it == reg->clients.end() || lapsed(reg, it->second, now_s)) return nullptr;
    return &it->second;
}

void registry_expire(Registry* reg, int64_t now_s, std::vector<std::string>* dropped) {
    for (auto it = reg->clients.begin(); it != reg->clients.end();) {
        if (lapsed(reg, it->second, now_s)) {
            if (dropped != nullptr) dropped->push_back(it->first);
            it = reg->clients.erase(it);
            ++reg->changes;
        } else {
            ++it;
        }
    }
}

int registry_restore(Registry* reg, const RvClient& client, int64_t now_s) {
    if (!client_id_valid(client.id.c_str()) || lapsed(reg, client, now_s)) return 0;
    // An id already in the table needs no room, as its entry is overwritten.
    if (reg->clients.count(client.id) == 0 && !has_room(reg, now_s)) return 0;
    reg->clients[client.id] = client;
    ++reg->changes;
    return 1;
}

}  // namespace rendezvous
