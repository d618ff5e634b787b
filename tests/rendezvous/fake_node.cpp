// Nodes played by hand against tessel-rendezvous.
#include "tests/rendezvous/fake_node.h"

#include "core/wire/messages.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

namespace {

const int kAnswerMs = 2000;

// Sends one message from the node's session socket and waits for the answer type, skipping other
// datagrams. The text returned on a timeout does not start with "1|", so callers that test for
// that prefix treat silence as a refusal.
std::string ask(const FakeNode& node, uint16_t type, const std::string& payload, uint16_t answer_type) {
    test_send(node.session, node.server, type, payload.c_str());
    TestDgram answer;
    if (!recv_type(node.session, answer_type, kAnswerMs, &answer)) return "(no answer)";
    return answer.text;
}

}  // namespace

bool node_online(FakeNode* node, const std::string& id, const sockaddr_in& server, bool anonymous,
                 const char* address) {
    node->id = id;
    node->server = server;
    if (!test_socket_open(&node->session, address)) return false;
    // The login has to be accepted before the keep-alive is sent; an anonymous node skips it and
    // says so in the last field of its keep-alive, as in "gw-0001|22|2|2|0|1".
    if (!anonymous && ask(*node, MSG_LOGIN, id, MSG_LOGIN_ANSWER).rfind("1|", 0) != 0) return false;
    std::string keepalive = id + "|22|2|2|0|" + (anonymous ? "1" : "0");
    return ask(*node, MSG_KEEPALIVE, keepalive, MSG_KEEPALIVE_ANSWER).rfind("1|", 0) == 0;
}

std::string link_request(const std::string& peer, int peer_link, const std::string& own, int own_link, uint16_t port,
                         const std::string& relays, const std::string& relays2) {
    // Always eleven fields. The ninth, between the two bars after the port, is left empty here.
    // With both relay lists empty the text ends in "|||", and fields_of still counts eleven.
    return peer + "|" + std::to_string(peer_link) + "|" + own + "|" + std::to_string(own_link) + "|22|2|10.9.8.7|" +
           std::to_string(port) + "||" + relays + "|" + relays2;
}

std::string probe_text(const std::string& probed, int probed_link, const std::string& prober, int prober_link,
                       int kind, const std::string& candidate) {
    std::string text = candidate.substr(0, candidate.find(':'));
    std::string port = candidate.substr(candidate.find(':') + 1);
    return probed + "|" + std::to_string(probed_link) + "|" + prober + "|" + std::to_string(prober_link) + "|16|" +
           std::to_string(kind) + "|" + text + "|" + port;
}

// Empty fields are kept, also at the end: "a||" gives "a", "" and "". An empty text gives one
// empty field, so the result is never empty.
std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return fields;
        start = bar + 1;
    }
}

bool recv_type(const TestSocket& sock, uint16_t type, int ms, TestDgram* out) {
    // The deadline is fixed once, so skipped datagrams do not prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The rest is cut to whole milliseconds, so less than one left counts as time over. After
        // false, out may hold a datagram that was skipped.
        if (left.count() <= 0 || !test_recv(sock, int(left.count()), out)) return false;
        if (out->header.type == type) return true;
    }
}

sockaddr_in endpoint_addr(const std::string& item) {
    sockaddr_in a;
    // The fields are filled only once the address has been read, so the early returns hand back
    // all zeros.
    std::memset(&a, 0, sizeof a);
    size_t colon = item.find(':');
    if (colon == std::string::npos) return a;
    in_addr ip;
    if (inet_pton(AF_INET, item.substr(0, colon).c_str(), &ip) != 1) return a;
    a.sin_family = AF_INET;
    a.sin_addr = ip;
    a.sin_port = htons(uint16_t(std::stoi(item.substr(colon + 1))));
    return a;
}

bool introduce(const FakeNode& requester, const TestSocket& requester_link, int requester_link_id,
               const FakeNode& peer, const TestSocket& peer_link, int peer_link_id, Introduction* out) {
    TestDgram d;
    // The peer's link is 0 because the requester does not know it yet. The request leaves from the
    // link socket, while its forward is awaited on the peer's session socket.
    std::string request = link_request(peer.id, 0, requester.id, requester_link_id, requester_link.port);
    test_send(requester_link, requester.server, MSG_LINK_REQUEST, request.c_str());
    if (!recv_type(requester_link, MSG_LINK_ANSWER, kAnswerMs, &d)) {
        ADD_FAILURE() << "no link answer for " << requester.id;
        return false;
    }
    // A wrong text is recorded as a failure but the exchange goes on; only a missing datagram or a
    // wrong field count ends it.
    EXPECT_EQ(d.text, "1|" + std::to_string(requester_link_id));
    if (!recv_type(peer.session, MSG_LINK_REQUEST, kAnswerMs, &d)) {
        ADD_FAILURE() << "no forward to " << peer.id;
        return false;
    }
    out->to_peer = fields_of(d.text);
    // Must come before the relay lists are used: they are fields 9 and 10, counted from 0.
    if (out->to_peer.size() != 11) {
        ADD_FAILURE() << "forward to " << peer.id << ": " << d.text;
        return false;
    }

    // The same request with the roles swapped: the peer now names the requester's real link id and
    // hands back the relay lists it was given.
    request = link_request(requester.id, requester_link_id, peer.id, peer_link_id, peer_link.port, out->to_peer[9],
                           out->to_peer[10]);
    test_send(peer_link, peer.server, MSG_LINK_REQUEST, request.c_str());
    if (!recv_type(peer_link, MSG_LINK_ANSWER, kAnswerMs, &d)) {
        ADD_FAILURE() << "no link answer for " << peer.id;
        return false;
    }
    EXPECT_EQ(d.text, "1|" + std::to_string(peer_link_id));
    if (!recv_type(requester.session, MSG_LINK_REQUEST, kAnswerMs, &d)) {
        ADD_FAILURE() << "no forward to " << requester.id;
        return false;
    }
    out->to_requester = fields_of(d.text);
    if (out->to_requester.size() != 11) {
        ADD_FAILURE() << "forward to " << requester.id << ": " << d.text;
        return false;
    }
    return true;
}

bool Scene::start(const std::vector<std::string>& extra) {
    // The order matters: server() reads service.port, and the nodes can log in only once the
    // service runs. The first step that fails skips the rest.
    return service_start(&service, "127.0.0.1,127.0.0.2", extra) &&
           node_online(&gw, "gw-0001", server("127.0.0.2")) &&
           node_online(&tool, "0123456789abcdef0123456789abcdef", server("127.0.0.1"), true) &&
           test_socket_open(&gw_link) && test_socket_open(&tool_link);
}

bool Scene::relay_item(const std::string& item, const char* address) const {
    sockaddr_in a = endpoint_addr(item);
    int port = ntohs(a.sin_port);
    // The range is 100 ports starting two above the service's own: for port 8888 it is 8890 to
    // 8989. An empty item becomes address 0 and port 0 in endpoint_addr and so gives false.
    return a.sin_addr.s_addr == inet_addr(address) && port >= service.port + 2 && port <= service.port + 101;
}

Scene::~Scene() {
    // Still running and stops cleanly: nothing it was sent brought it down.
    if (service.pid > 0) {
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // destructor.
        EXPECT_EQ(service_stop(&service), 0);
    }
}
