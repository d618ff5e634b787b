// tessel-rendezvous: a family of rendezvous servers in one process.
//
// Every listen address gets a socket on the server port and one on port + 1;
// relay endpoints (rendezvous/relay.h) come and go on the relay address.
// One thread polls them all, so the servers share the registry, the relays
// and every other piece of state without locks. Each socket has a role, and
// the handler table (rendezvous/handlers.h) says which datagram types each
// role serves.
#pragma once

#include "core/wire/dgram.h"
#include "rendezvous/login_proofs.h"
#include "rendezvous/options.h"
#include "rendezvous/registry.h"
#include "rendezvous/relay.h"
#include "rendezvous/socket.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace rendezvous {

enum {
    RV_POLL_MS = 1000,              // longest wait; the registry is swept about once a second
    RV_DRAIN_MAX = 64,              // datagrams read from one socket per poll round
    RV_NAT_HELPER_OFFSET = 1,       // the NAT test helper listens on port + 1
    RV_SOCKETS_PER_ADDRESS = 2,     // sockets[2 * i] is server i, sockets[2 * i + 1] its helper
};

struct RvServer {
    RvOptions options;
    std::vector<RvSocket> sockets;  // per address: its server socket, then its helper
    Registry registry;
    RelayTable relays;
    std::string list_text;          // the server list answer: every address, "|"-separated
    uint32_t seq = 0;               // sequence number of our last datagram
    int64_t last_sweep_s = 0;
    std::string registry_path;      // the registry's state file; empty = not kept
    uint64_t saved_changes = 0;     // registry.changes when the file was last written
    bool save_failing = false;      // the last write failed (told once, until one succeeds)
    LoginChallenges challenges;     // handed out with login answers, awaiting proofs
    int lock_fd = -1;               // held on the state directory's lock file while serving
};

// One received datagram, checked and unscrambled, as a handler sees it.
struct RvRequest {
    const RvSocket* sock;           // where it arrived
    DgramHeader header;
    const char* text;               // the payload text, up to its zero byte
    sockaddr_in from;               // the sender's public address
    const uint8_t* raw = nullptr;   // on a relay endpoint: the datagram as it arrived, to pass on
    int raw_len = 0;
};

// Binds every socket. 0, or -1 with *error saying which bind failed.
int server_open(RvServer* server, const RvOptions& options, std::string* error);

// Closes every socket, relay endpoints included, and writes the registry's
// state file a last time.
void server_close(RvServer* server);

// Writes the registry's state file when the registry changed since the last
// write (and a file is kept); a failure is logged.
void server_save_registry(RvServer* server);

// The server socket of server i (a client's RvClient::server).
const RvSocket& server_socket(const RvServer* server, int i);

// "listening on ..." with every socket, for the one line printed at start.
std::string server_listening_text(const RvServer* server);

// Serves until stop_fd becomes readable (a signalfd); 0 then, 1 when the
// poll itself fails.
int server_run(RvServer* server, int stop_fd);

// Handles one datagram of len bytes received on sock; buf holds
// DGRAM_MAX_SIZE bytes. A relay endpoint passes most datagrams on as they
// are; anything else that is not a well-formed datagram of a type the
// socket's role serves is dropped. sock may be gone when this returns (a
// relay released by the datagram).
void server_receive(RvServer* server, const RvSocket& sock, uint8_t* buf, ssize_t len, const sockaddr_storage& from,
                    socklen_t from_len);

// Sends a datagram from the socket to the address.
void server_send(RvServer* server, const RvSocket& sock, const sockaddr_in& to, uint16_t type,
                 const char* payload);

// As server_send, with the time fields of the request's header, so that the
// requester measures the round trip from its own clock.
void server_send_stamped(RvServer* server, const RvSocket& sock, const sockaddr_in& to, uint16_t type,
                         const char* payload, const DgramHeader& request);

// An info line of the log (standard error), written when --verbose asked for
// that level.
void server_log(const RvServer* server, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "a.b.c.d:port".
std::string address_text(const sockaddr_in& addr);

// Seconds of the monotonic clock, for the registry.
int64_t server_now_s();

}  // namespace rendezvous
