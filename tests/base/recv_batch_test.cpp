// Batched receive over real loopback sockets: more datagrams than one read
// takes, sources and lengths kept per datagram, oversize ones dropped; runs
// sent at once by the kernel's offload and read coalesced or not.
#include "core/base/net.h"
#include "core/base/recv_batch.h"
#include "core/base/udp_offload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using BatchPtr = std::unique_ptr<RecvBatch, decltype(&recv_batch_free)>;

struct Socket {
    int fd = open_udp_socket(0, "127.0.0.1");
    ~Socket() { close_socket(&fd); }
    sockaddr_in addr() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return a;
    }
};

void send_to(const Socket& from, const Socket& to, const std::string& bytes) {
    sockaddr_in dest = to.addr();
    ASSERT_EQ(udp_send_raw(from.fd, bytes.data(), int(bytes.size()), reinterpret_cast<sockaddr*>(&dest), sizeof dest),
              int(bytes.size()));
}

std::string text_of(const RecvDatagram& d) {
    return std::string(reinterpret_cast<const char*>(d.bytes), size_t(d.len));
}

uint16_t port_of(const RecvDatagram& d) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port);
}

TEST(RecvBatch, TakesWhatWaitsUpToItsSlots) {
    Socket rx, a, b;
    ASSERT_GT(rx.fd, 0);
    BatchPtr batch(recv_batch_new(4, 64), recv_batch_free);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(recv_batch_read(batch.get(), rx.fd), 0);  // nothing waits: no wait either

    // Six datagrams from two senders: one read takes four, the next two.
    for (int i = 0; i < 6; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "d%d", i);   // GCC's -O3 warns falsely on "d" + to_string
        send_to(i % 2 ? b : a, rx, text);
    }
    std::vector<std::string> got;
    for (int expected : {4, 2, 0}) {
        int n = recv_batch_read(batch.get(), rx.fd);
        ASSERT_EQ(n, expected);
        for (int i = 0; i < n; ++i) {
            RecvDatagram d = recv_batch_get(batch.get(), i);
            got.push_back(text_of(d));
            EXPECT_EQ(d.from_len, socklen_t(sizeof(sockaddr_in)));
            EXPECT_EQ(port_of(d), ntohs((got.size() % 2 ? a : b).addr().sin_port)) << got.back();
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5"}));
}

TEST(RecvBatch, DropsDatagramsLongerThanASlot) {
    Socket rx, tx;
    BatchPtr batch(recv_batch_new(8, 64), recv_batch_free);
    ASSERT_NE(batch, nullptr);
    struct Case {
        std::string bytes;
        bool kept;
    } cases[] = {
        {"first", true}, {std::string(65, 'x'), false}, {std::string(64, 'y'), true}, {"", true},
        {std::string(1500, 'z'), false}, {"last", true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        send_to(tx, rx, c.bytes);
        if (c.kept) expected.push_back(c.bytes);
    }
    int n = recv_batch_read(batch.get(), rx.fd);
    ASSERT_EQ(n, int(expected.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(text_of(recv_batch_get(batch.get(), i)), expected[size_t(i)]) << i;
    EXPECT_EQ(recv_batch_read(batch.get(), rx.fd), 0);
}

// A run of equal datagrams sent in one call arrives as the same datagrams,
// in order, whether the receiver takes them coalesced or one by one; the
// length limit holds for each of them, also inside a coalesced read.
TEST(RecvBatch, RunsSentAtOnceArriveAsTheSameDatagrams) {
    struct Case {
        const char* name;
        bool coalesce;
        int max_len;
        bool full_ones_kept;
    } cases[] = {
        {"coalesced", true, 1500, true},
        {"one by one", false, 1500, true},
        {"coalesced, full ones too long", true, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket rx, tx;
        if (c.coalesce) {
            ASSERT_EQ(udp_enable_coalescing(rx.fd), 1);
        }
        BatchPtr batch(recv_batch_new(4, c.max_len), recv_batch_free);
        ASSERT_NE(batch, nullptr);
        // Ten of 1000 bytes and a last one of 300, each filled with its number.
        std::vector<std::string> sent;
        for (int i = 0; i < 11; ++i) sent.push_back(std::string(i < 10 ? 1000 : 300, char('a' + i)));
        std::vector<iovec> iov;
        for (std::string& d : sent) iov.push_back({d.data(), d.size()});
        sockaddr_in dest = rx.addr();
        ASSERT_EQ(udp_send_segments(tx.fd, iov.data(), int(iov.size()), 1000, reinterpret_cast<sockaddr*>(&dest),
                                    sizeof dest),
                  1);
        std::vector<std::string> expected;
        for (const std::string& d : sent) {
            if (d.size() == 300 || c.full_ones_kept) expected.push_back(d);
        }
        std::vector<std::string> got;
        int reads = 0;
        for (int n; (n = recv_batch_read(batch.get(), rx.fd)) > 0; ++reads) {
            for (int i = 0; i < n; ++i) {
                RecvDatagram d = recv_batch_get(batch.get(), i);
                got.push_back(text_of(d));
                EXPECT_EQ(port_of(d), ntohs(tx.addr().sin_port));
            }
        }
        EXPECT_EQ(got, expected);
        // One by one, four slots take eleven datagrams in three reads;
        // coalesced, the kernel hands the run over in one.
        EXPECT_EQ(reads, c.coalesce ? 1 : 3);
    }
}

TEST(UdpOffload, ARunBeyondTheKernelsLimitIsRefusedForOneByOne) {
    Socket rx, tx;
    std::string d(100, 'x');
    // Kernels take 64 or 128 at once; none takes 129.
    std::vector<iovec> iov(129, iovec{d.data(), d.size()});
    sockaddr_in dest = rx.addr();
    EXPECT_EQ(udp_send_segments(tx.fd, iov.data(), int(iov.size()), 100, reinterpret_cast<sockaddr*>(&dest), sizeof dest),
              -1);
    // A single datagram goes as it is.
    EXPECT_EQ(udp_send_segments(tx.fd, iov.data(), 1, 100, reinterpret_cast<sockaddr*>(&dest), sizeof dest), 1);
    BatchPtr batch(recv_batch_new(4, 1500), recv_batch_free);
    EXPECT_EQ(recv_batch_read(batch.get(), rx.fd), 1);
}

TEST(RecvBatch, RefusesEmptyShapesAndReportsBadSockets) {
    EXPECT_EQ(recv_batch_new(0, 1500), nullptr);
    EXPECT_EQ(recv_batch_new(32, 0), nullptr);
    EXPECT_EQ(recv_batch_new(4, 65537), nullptr);
    recv_batch_free(nullptr);
    BatchPtr batch(recv_batch_new(2, 16), recv_batch_free);
    EXPECT_EQ(recv_batch_read(batch.get(), -1), -1);
}

}  // namespace
