// The core's datagrams over real UDP: its sequence numbers and the codec.
#include "core/base/net.h"
#include "core/datagrams.h"
#include "core/wire/messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

TEST(Dgram, RoundTripOverRealUdp) {
    int receiver = open_udp_socket(0, "127.0.0.1");
    int sender = open_udp_socket(0, "127.0.0.1");
    ASSERT_GT(receiver, 0);
    ASSERT_GT(sender, 0);
    // Both sockets were opened on port 0, so the kernel chose the ports; getsockname is how the
    // sender learns where to aim.
    sockaddr_in to;
    socklen_t to_len = sizeof to;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &to_len);

    // The sequence counter outlives a single test, so the check further down is relative to this
    // reading, not to a fixed number.
    uint32_t seq_before = dgram_last_seq();
    std::string payload = "gateway-1|22|3|2|0|0";
    // 44 is the 20 bytes of text plus the 24 that the datagram adds around them.
    ASSERT_EQ(dgram_send_to_text(sender, "127.0.0.1", ntohs(to.sin_port), MSG_KEEPALIVE, payload.c_str()), 44);
    EXPECT_EQ(dgram_send_to_text(sender, "", ntohs(to.sin_port), MSG_KEEPALIVE, "x"), -1);

    uint8_t ready = 0;
    ASSERT_EQ(wait_readable(&receiver, 1, 1000, &ready), 1);
    uint8_t buf[DGRAM_MAX_SIZE];
    ssize_t got = recv(receiver, buf, sizeof buf, 0);
    ASSERT_EQ(got, 44);
    DgramHeader h;
    ASSERT_EQ(dgram_open(buf, int(got), &h), 1);
    EXPECT_EQ(h.type, MSG_KEEPALIVE);
    EXPECT_EQ(h.seq, seq_before + 1);
    char text[DGRAM_MAX_SIZE];
    dgram_payload_text(buf, int(got), text, sizeof text);
    EXPECT_EQ(std::string(text), payload);
    close_socket(&sender);
    close_socket(&receiver);
}
