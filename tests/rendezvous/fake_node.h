// Nodes played by hand against tessel-rendezvous: a session socket that
// keeps an id online with one of its servers, link sockets that ask for
// peers, and the two requests of an introduction.
#pragma once

#include "tests/rendezvous/service_process.h"
#include "tests/rendezvous/test_udp.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

struct FakeNode {
    std::string id;
    TestSocket session;             // the socket its keep-alives come from
    sockaddr_in server;             // the server it keeps its session with

    FakeNode() = default;
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;
};

// Opens the session socket on address and brings the id online with the
// server: a login and a keep-alive, or one anonymous keep-alive. False when
// an answer is missing or refuses.
bool node_online(FakeNode* node, const std::string& id, const sockaddr_in& server, bool anonymous = false,
                 const char* address = "127.0.0.1");

// A link request as a node sends it: "%s|%d|%s|%d|22|2|10.9.8.7|%d||%s|%s".
std::string link_request(const std::string& peer, int peer_link, const std::string& own, int own_link, uint16_t port,
                         const std::string& relays = "", const std::string& relays2 = "");

// A probe as a node sends it: "%s|%d|%s|%d|16|kind|text|port".
std::string probe_text(const std::string& probed, int probed_link, const std::string& prober, int prober_link,
                       int kind = 3, const std::string& candidate = "127.0.0.2:1");

// The text cut at every "|".
std::vector<std::string> fields_of(const std::string& text);

// The next datagram of the type on sock within ms; others are skipped.
bool recv_type(const TestSocket& sock, uint16_t type, int ms, TestDgram* out);

// "a.b.c.d:port" as a socket address; all zero when it does not read.
sockaddr_in endpoint_addr(const std::string& item);

// What the two forwards of one introduction carried.
struct Introduction {
    std::vector<std::string> to_peer;       // the requester's request, as the peer got it
    std::vector<std::string> to_requester;  // the peer's own request, as the requester got it
};

// The requester's link (socket and id) asks for the peer; the peer's link
// takes it up with the relay lists it was given. Checks both link answers
// and that both forwards arrive; false (with a failure recorded) otherwise.
bool introduce(const FakeNode& requester, const TestSocket& requester_link, int requester_link_id,
               const FakeNode& peer, const TestSocket& peer_link, int peer_link_id, Introduction* out);

// The service on 127.0.0.1 and 127.0.0.2 with two nodes online: a gateway
// that keeps its session with the second server and a tool (anonymous) with
// the first, each with a link socket.
struct Scene {
    ServiceProcess service;
    FakeNode gw, tool;
    TestSocket gw_link, tool_link;

    // Starts the service with the extra arguments and brings both online.
    bool start(const std::vector<std::string>& extra = {});
    sockaddr_in server(const char* address) const { return test_addr(address, service.port); }
    // True when the item is "address:port" with a port of the default relay range.
    bool relay_item(const std::string& item, const char* address = "127.0.0.2") const;
    ~Scene();                       // stops the service and expects a clean exit
};
