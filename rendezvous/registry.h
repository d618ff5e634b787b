// Who is online: every client id with the public address of the socket it
// keeps its session from, and the server it keeps it with.
//
// An id is bound to the address it registered from (by login, or by its
// first anonymous keep-alive). Keep-alives refresh it only from that address;
// only a new login moves it, since a client that restarts its session comes
// back from a fresh port and logs in first. Times are the caller's monotonic
// seconds, so the registry holds no clock of its own.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace rendezvous {

enum {
    REGISTRY_GRACE_S = 30,          // an entry lives keep-alive interval + 30 s past its last refresh
};

// Results of registry_login and registry_keepalive.
enum {
    REG_OK = 0,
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
    int64_t full_sweep_s = -1;      // last sweep made because the cap was reached
};

void registry_init(Registry* reg, size_t max_clients, int keepalive_s);

// 1 when the id can be registered and forwarded in "|" and "," separated
// fields: 1..99 printable characters other than space, "|" and ",".
int client_id_valid(const char* id);

// An id logs in from addr: registers or moves it there. REG_OK or REG_FULL.
int registry_login(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, int64_t now_s);

// A keep-alive for id from addr. anonymous: the node never logs in, so its
// first keep-alive registers it. REG_OK, REG_FULL, REG_BOUND_ELSEWHERE or
// REG_NOT_LOGGED_IN.
int registry_keepalive(Registry* reg, const std::string& id, const sockaddr_in& addr, int server, bool anonymous,
                       int node_class, int nat_type, int64_t now_s);

// The live entry of id, or null (also when it has lapsed but was not swept).
const RvClient* registry_find(const Registry* reg, const std::string& id, int64_t now_s);

// Drops every lapsed entry; their ids are appended to *dropped when given.
void registry_expire(Registry* reg, int64_t now_s, std::vector<std::string>* dropped);

}  // namespace rendezvous
