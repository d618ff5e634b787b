// Our rendezvous service's handlers with everything they keep: the
// registry, introductions and relay endpoints. Datagrams arrive on each
// server's own port and its NAT test helper, and on the relay endpoints the
// introductions opened, from a few senders, while time passes and the
// registry and the relays are swept. What the servers send from their own
// ports is always a well-formed datagram, and nothing grows past its cap.
//
// Records (fuzz/records.h): tag % 4 == 3 lets time pass (first byte:
// seconds) and sweeps; anything else is a datagram on socket tag / 4 % n
// (the four server sockets, then the relay endpoints by port) from sender
// tag / 64 % 4.
#include "core/base/bytes.h"
#include "core/wire/dgram.h"
#include "fuzz/sent.h"
#include "program/program.h"
#include "rendezvous/registry.h"
#include "rendezvous/relay.h"
#include "rendezvous/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

using namespace rendezvous;

// Descriptor numbers of the server sockets: only sent from, and what is
// sent to IPv4 addresses stays with the guard.
const int kFirstServerFd = 2001;
const int kMaxClients = 16;
const int kMaxRelays = 8;

sockaddr_storage sender(int which) {
    static const struct {
        const char* address;
        uint16_t port;
    } kSenders[] = {{"127.0.0.5", 40000}, {"127.0.0.6", 40001}, {"127.0.0.6", 40002}, {"127.0.0.7", 50000}};
    sockaddr_storage s = {};
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(kSenders[which].port);
    a->sin_addr.s_addr = inet_addr(kSenders[which].address);
    return s;
}

void server_start(RvServer* server) {
    RvOptions& o = server->options;
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    o.port = 8888;
    o.max_clients = kMaxClients;
    o.relay_address = "127.0.0.1";
    o.relay_port_low = 43000;
    o.relay_port_high = 43999;
    o.max_relays = kMaxRelays;
    server->list_text = "127.0.0.1|127.0.0.2";
    for (size_t i = 0; i < o.addresses.size(); ++i) {
        for (uint32_t role : {ROLE_SERVER, ROLE_NAT_HELPER}) {
            RvSocket sock;
            sock.fd = kFirstServerFd + int(server->sockets.size());
            sock.server = int(i);
            sock.address = o.addresses[i];
            sock.port = uint16_t(o.port + (role == ROLE_NAT_HELPER ? RV_NAT_HELPER_OFFSET : 0));
            sock.role = role;
            server->sockets.push_back(sock);
        }
    }
    registry_init(&server->registry, size_t(o.max_clients), o.keepalive_s);
    relay_table_init(&server->relays, o);
}

// Every datagram the servers sent from their own ports opens.
void check_sent(const RvServer* server) {
    for (const SentDgram& d : sent_dgrams()) {
        if (d.sock < kFirstServerFd || d.sock >= kFirstServerFd + int(server->sockets.size())) continue;
        FUZZ_CHECK(d.bytes.size() <= DGRAM_MAX_SIZE);
        uint8_t buf[DGRAM_MAX_SIZE];
        std::memcpy(buf, d.bytes.data(), d.bytes.size());
        DgramHeader h;
        FUZZ_CHECK(dgram_open(buf, int(d.bytes.size()), &h) == 1);
    }
    sent_dgrams().clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_setup("fuzz-rendezvous", LOG_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RvServer server;
    server_start(&server);
    sent_dgrams().clear();
    int64_t later_s = 0;

    RecordReader records(data, size);
    Record r;
    int steps = 0;
    while (records.next(&r) && ++steps <= 128) {
        if (r.tag % 4 == 3) {
            later_s += r.size > 0 ? r.bytes[0] : 1;
            int64_t now = server_now_s() + later_s;
            std::vector<std::string> dropped;
            registry_expire(&server.registry, now, &dropped);
            relay_expire(&server, now);
            continue;
        }
        uint8_t buf[DGRAM_MAX_SIZE];
        // recvfrom with MSG_TRUNC reports a longer datagram's whole length.
        ssize_t len = ssize_t(r.size);
        std::memcpy(buf, r.bytes, std::min(r.size, sizeof buf));
        sockaddr_storage from = sender(r.tag / 64 % 4);
        size_t which = r.tag / 4 % (server.sockets.size() + server.relays.endpoints.size());
        if (which < server.sockets.size()) {
            server_receive(&server, server.sockets[which], buf, len, from, sizeof(sockaddr_in));
        } else {
            std::vector<uint16_t> ports;
            for (const auto& [port, e] : server.relays.endpoints) ports.push_back(port);
            std::sort(ports.begin(), ports.end());
            RelayEndpoint* e = relay_find(&server.relays, ports[which - server.sockets.size()]);
            FUZZ_CHECK(e != nullptr);
            // The endpoint may end while its datagram is handled: hand over a copy.
            RvSocket sock = e->sock;
            server_receive(&server, sock, buf, len, from, sizeof(sockaddr_in));
        }
        check_sent(&server);
        FUZZ_CHECK(server.registry.clients.size() <= size_t(kMaxClients));
        FUZZ_CHECK(server.relays.endpoints.size() <= size_t(kMaxRelays));
        for (const auto& [port, e] : server.relays.endpoints) FUZZ_CHECK(e.sock.port == port && e.sock.role == ROLE_RELAY);
    }
    relay_table_close(&server.relays);
    sent_dgrams().clear();
    return 0;
}
