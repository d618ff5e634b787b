// A node of the link tests: runs a core with an own id, takes up the links
// other nodes open to it, and echoes or sinks what arrives.
//
//   tessel-link-peer --server HOST:PORT --id ID [--local-addresses LIST]
//                    [--mode echo|sink] [--connect PEER]
//
// It prints "ready" once its server session is alive and "link N" for every
// link it takes up; "close" on standard input closes its links, "quit" ends it.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/p2p.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Peer {
    int32_t link;
    std::vector<uint8_t> pending;  // echo: bytes of a message not yet whole
};

// Echoed messages carry a 4-byte big-endian length of the whole message first.
size_t message_size(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) return 0;
    return size_t(bytes[0]) << 24 | size_t(bytes[1]) << 16 | size_t(bytes[2]) << 8 | size_t(bytes[3]);
}

void send_whole(int32_t link, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len && !g_stop) {
        int n = p2p_send(link, data + done, int32_t(len - done));
        if (n < 0) return;
        done += size_t(n);
        if (done < len) timed_wait_us(1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = "127.0.0.1:8888", id, mode = "echo", connect_to;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--server") server = argv[i + 1];
        else if (opt == "--id") id = argv[i + 1];
        else if (opt == "--mode") mode = argv[i + 1];
        else if (opt == "--connect") connect_to = argv[i + 1];
        else if (opt == "--local-addresses") pin_local_addresses(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    size_t colon = server.find(':');
    std::string host = server.substr(0, colon);
    uint16_t port = uint16_t(colon == std::string::npos ? 8888 : std::atoi(server.c_str() + colon + 1));
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (p2p_init(host.c_str(), port, id.empty() ? nullptr : id.c_str(), nullptr) != 0) return 1;
    bool ready = false;
    std::vector<Peer> peers;
    std::vector<uint8_t> buf(65536);
    while (!g_stop) {
        if (!ready && p2p_server_state() == SERVER_STATE_ALIVE) {
            ready = true;
            std::printf("ready\n");
            if (!connect_to.empty()) {
                int32_t link = p2p_connect(connect_to.c_str());
                std::printf("link %d\n", link);
                if (link > 0) peers.push_back({link, {}});
            }
        }
        for (int32_t link = p2p_take_introduced(); link > 0; link = p2p_take_introduced()) {
            std::printf("link %d\n", link);
            peers.push_back({link, {}});
        }
        bool busy = false;
        for (Peer& peer : peers) {
            int n = p2p_recv(peer.link, buf.data(), int32_t(buf.size()));
            if (n <= 0) continue;
            busy = true;
            if (mode != "echo") continue;
            peer.pending.insert(peer.pending.end(), buf.begin(), buf.begin() + n);
            for (size_t size = message_size(peer.pending); size > 0 && peer.pending.size() >= size;
                 size = message_size(peer.pending)) {
                send_whole(peer.link, peer.pending.data(), size);
                peer.pending.erase(peer.pending.begin(), peer.pending.begin() + long(size));
            }
        }
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) > 0 && (in.revents & POLLIN)) {
            char line[64] = "";
            if (fgets(line, sizeof line, stdin) == nullptr || std::strncmp(line, "quit", 4) == 0) break;
            if (std::strncmp(line, "close", 5) == 0) {
                for (Peer& peer : peers) p2p_close(peer.link);
                peers.clear();
                std::printf("closed\n");
            }
        }
        if (!busy) timed_wait_us(2000);
    }
    p2p_exit();
    return 0;
}
