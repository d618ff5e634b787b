// Who is online: every client id with the public address of the socket it
// keeps its session from, and the server it keeps it with.
//
// An id is bound to the address it registered from (by login, or by its
// first anonymous keep-alive). A login always moves it: a client that
// restarts its session comes back from a fresh port and logs in first. A
// keep-alive from another address moves it too once the bound address has
// gone quiet (no refresh for half the keep-alive interval): a router that
// forgot an idle mapping sends the client's next keep-alive from a new port,
// and the old one will never be heard again. While the bound address is
// still refreshing, the same id is online from two places and the newcomer
// is refused. Times are the caller's seconds, so the registry holds no clock
// of its own.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace rendezvous {

enum {
    REGISTRY_GRACE_S = 30,          // an entry lives keep-alive interval + 30 s past its last refresh
    REGISTRY_QUIET_MIN_S = 3,       // a bound address is quiet after interval / 2 s, at least this
};

// Results of registry_login and registry_keepalive.
enum {
    REG_OK = 0,
    REG_MOVED = 1,                  // accepted; the id moved here from an address gone quiet
    REG_FULL = -1,                  // the registry holds max_clients live entries
    REG_BOUND_ELSEWHERE = -2,       // the id is online from another address
    REG_NOT_LOGGED_IN = -3,         // a logged-in keep-alive for an id that did not log in
};

struct RvClient {
    std::string id;
    sockaddr_in addr;               // public address of the client's main socket
    int server = 0;                 // index of the server (listen address) it talks to
    bool logged_in = false;         // registered by login; else by anonymous keep-alive
    int node_class = 0;             // from its keep-alives
    int nat_type = 0;
    int64_t last_seen_s = 0;        // last login or accepted keep-alive
};

struct Registry {
    std::unordered_map<std::string, RvClient> clients;
    size_t max_clients = 0;
    int64_t lifetime_s = 0;         // keep-alive interval + REGISTRY_GRACE_S
    int64_t quiet_s = 0;            // unrefreshed this long, a bound address may be taken over
    uint64_t changes = 0;           // moves on whenever an entry is added, moved, refreshed or dropped
    int64_t full_sweep_s = -1;      // last sweep made because the cap was reached
    // Serials bound to the key that first proved them (rendezvous/login_proofs.h):
    // id -> public key, 64 hex digits. They never lapse; only the operator
    // forgets one.
    std::unordered_map<std::string, std::string> keys;
};

// Empties the registry, bindings included.
void registry_init(Registry* reg, size_t max_clients, int keepalive_s);

// The key id is bound to (64 hex digits), or null.
const std::string* registry_bound_key(const Registry* reg, const std::string& id);

// Binds id to key_hex (64 lowercase hex digits); false when id is unusable
// or already bound (to any key).
bool registry_bind(Registry* reg, const std::string& id, const std::string& key_hex);

// 1 when the id can be registered and forwarded in "|" and "," separated
// fields: 1..99 printable characters other than space, "|" and ",".
int client_id_valid(const char* id);

// An id logs in from addr: registers or moves it there. REG_OK or REG_FULL.
int registry_login(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, int64_t now_s);

// A keep-alive for id from addr. anonymous: the node never logs in, so its
// first keep-alive registers it. REG_OK, REG_MOVED (the bound address had
// gone quiet; *moved_from, when given, gets it), REG_FULL,
// REG_BOUND_ELSEWHERE (the bound address still refreshes) or
// REG_NOT_LOGGED_IN.
int registry_keepalive(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, bool anonymous,
                       int node_class, int nat_type, int64_t now_s, sockaddr_in* moved_from = nullptr);

// The live entry of id, or null (also when it has lapsed but was not swept).
const RvClient* registry_find(const Registry* reg, const std::string& id, int64_t now_s);

// Drops every lapsed entry; their ids are appended to *dropped when given.
void registry_expire(Registry* reg, int64_t now_s, std::vector<std::string>* dropped);

// Puts an entry back as it was saved (rendezvous/registry_file.h), unless it
// has lapsed by now_s, its id is unusable or the registry is full. 1 when
// it was taken.
int registry_restore(Registry* reg, const RvClient& client, int64_t now_s);

}  // namespace rendezvous
