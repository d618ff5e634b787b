// Address texts, the local address list and sockets.
#include "core/base/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(Ipv4Text, AcceptsDottedQuadsOnly) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"1.2.3.4", 1}, {" 1.2.3.4", 1}, {"255.255.255.255", 1}, {"10.0.0.1:80", 1},
        {"0.1.2.3", 0}, {"1.2.3.256", 0}, {"1.2.3", 0}, {"host.example", 0}, {"", 0}, {nullptr, 0},
        {"fe80::1", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_ipv4_text(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Ipv4Text, ResolveAndBackToText) {
    sockaddr_in sa;
    ASSERT_EQ(resolve_ipv4("10.0.0.1", 8888, &sa), 1);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 8888);
    char text[IPV4_TEXT_SIZE];
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<sockaddr*>(&sa), text, sizeof text, &port);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(port, 8888);

    ASSERT_EQ(resolve_ipv4("localhost", 80, &sa), 1);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr) >> 24, 127u);
    EXPECT_EQ(resolve_ipv4("", 80, &sa), 0);
    EXPECT_EQ(sa.sin_family, 0);

    EXPECT_STREQ(ipv4_to_text(inet_addr("192.168.100.7"), text, sizeof text), "192.168.100.7");
    char small[15];
    errno = 0;
    EXPECT_EQ(ipv4_to_text(inet_addr("10.0.0.1"), small, sizeof small), nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(LocalAddresses, PinnedListReplacesTheInterfaces) {
    char buf[1024];
    pin_local_addresses("");
    EXPECT_EQ(local_addresses(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(is_local_address("127.0.0.5"), 0);

    pin_local_addresses("127.0.0.5,127.0.0.1,bogus,127.0.0.6");
    EXPECT_EQ(local_addresses(buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "127.0.0.5,127.0.0.6");
    EXPECT_EQ(is_local_address("127.0.0.6"), 1);
    EXPECT_EQ(is_local_address("127.0.0.7"), 0);

    // An address that does not fit with its separator ends the list.
    pin_local_addresses("127.0.0.10,127.0.0.20");
    char small[20];
    EXPECT_EQ(local_addresses(small, sizeof small), 1);
    EXPECT_STREQ(small, "127.0.0.10");

    // The interfaces never offer any 127.x address.
    pin_local_addresses(nullptr);
    local_addresses(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).find("127."), std::string::npos) << buf;
}

TEST(Sockets, CloseLeavesZero) {
    int none = 0, negative = -1;
    close_socket(&none);
    close_socket(&negative);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(negative, 0);
}

// A TCP pair on loopback: what the reader has not made room for stays
// unsent in the writer's socket, and goes once it reads.
TEST(Sockets, UnsentCountsWhatThePeerHasNoRoomFor) {
    int listener = open_tcp_listener(0, "127.0.0.1", 16384);
    ASSERT_GT(listener, 0);
    sockaddr_in at = {};
    socklen_t len = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    int writer = new_socket(SOCK_STREAM);
    ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&at), len), 0);
    int reader = accept(listener, nullptr, nullptr);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(socket_unsent(writer), 0);

    std::string chunk(65536, 'x');
    for (int i = 0; i < 8; ++i) send(writer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    EXPECT_GT(socket_unsent(writer), 0);

    // The reader takes everything: nothing stays unsent.
    char buf[65536];
    for (int tries = 0; tries < 200 && socket_unsent(writer) > 0; ++tries) {
        while (recv(reader, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        usleep(5000);
    }
    EXPECT_EQ(socket_unsent(writer), 0);
    // Not a TCP socket: nothing to count.
    int udp = open_udp_socket(0, "127.0.0.1");
    EXPECT_EQ(socket_unsent(udp), 0);
    close(udp);
    close(reader);
    close(writer);
    close(listener);
}
