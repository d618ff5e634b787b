// Keeps the fuzz targets off the network. Addresses in fuzzed messages name
// any host, and the handlers under test answer and probe them; a fuzz run
// must send nothing anywhere. The targets link with
// --wrap=sendto,--wrap=connect, so every call the libraries make lands here:
// IPv4 datagrams are kept in a list the target may look at (and feed to the
// other end, as the stream target does) instead of being sent, and IPv4
// connections are refused at once.
#include "fuzz/sent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::vector<SentDgram> g_sent;

bool ipv4(const sockaddr* to, socklen_t to_len) {
    return to != nullptr && to_len >= socklen_t(sizeof(sockaddr_in)) && to->sa_family == AF_INET;
}

}  // namespace

std::vector<SentDgram>& sent_dgrams() { return g_sent; }

extern "C" {
ssize_t __real_sendto(int sock, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t to_len);
int __real_connect(int sock, const sockaddr* to, socklen_t to_len);

ssize_t __wrap_sendto(int sock, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t to_len) {
    if (!ipv4(to, to_len)) return __real_sendto(sock, buf, len, flags, to, to_len);
    if (g_sent.size() < SENT_KEEP_MAX) {
        SentDgram d;
        d.sock = sock;
        std::memcpy(&d.to, to, sizeof d.to);
        const uint8_t* bytes = static_cast<const uint8_t*>(buf);
        d.bytes.assign(bytes, bytes + len);
        g_sent.push_back(std::move(d));
    }
    return ssize_t(len);
}

int __wrap_connect(int sock, const sockaddr* to, socklen_t to_len) {
    if (ipv4(to, to_len)) {
        errno = ECONNREFUSED;
        return -1;
    }
    return __real_connect(sock, to, to_len);
}
}

void fuzz_fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
