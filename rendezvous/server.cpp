// The sockets of tessel-rendezvous and its receive loop.
#include "rendezvous/server.h"

#include "core/base/net.h"
#include "core/wire/dgram.h"
#include "program/program.h"
#include "rendezvous/handlers.h"
#include "rendezvous/registry_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace rendezvous {

namespace {

// Binds a UDP socket and makes it non-blocking; every failure comes back as -1 with the address
// and the system's reason in *error. Port 0 lets the system choose, which server_open uses to try
// an address.
int open_socket(const std::string& address, uint16_t port, std::string* error) {
    int fd = open_udp_socket(port, address.c_str());
    if (fd <= 0) {
        *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

int64_t wall_now_s() {
    return int64_t(std::time(nullptr));
}

// Takes the registry a previous run left; a file that cannot be read is
// logged and left alone (the next write replaces it).
void load_registry(RvServer* server) {
    const std::string& dir = server->options.state_dir;
    // Without a state directory registry_path stays empty, and that is what turns
    // server_save_registry off.
    if (dir.empty()) return;
    server->registry_path = dir + "/registry";
    bool busy = false;
    std::string lock_error;
    server->lock_fd = registry_lock(dir, &busy, &lock_error);
    // A missing lock is only a warning: the service still loads the registry and will write it.
    if (server->lock_fd < 0) log_write(LOG_LEVEL_WARNING, "%s", lock_error.c_str());
    std::string error;
    int taken = registry_load(&server->registry, server->registry_path, int(server->options.addresses.size()),
                              server_now_s(), wall_now_s(), &error);
    if (taken < 0) {
        // Kept for the operator: it may hold key bindings, which the next
        // write would otherwise lose for good.
        std::string aside = server->registry_path + ".damaged";
        // Moves the unreadable file out of the way, so the next save starts a new one. The rename
        // replaces a .damaged file from an earlier start, so only the latest is kept.
        bool kept = ::rename(server->registry_path.c_str(), aside.c_str()) == 0;
        log_write(LOG_LEVEL_WARNING, "registry not restored: %s%s%s", error.c_str(),
                  kept ? "; kept as " : "", kept ? aside.c_str() : "");
    } else if (taken > 0 || !server->registry.keys.empty()) {
        log_write(LOG_LEVEL_NOTICE, "registry restored: %d clients and %zu key bindings from %s", taken,
                  server->registry.keys.size(), server->registry_path.c_str());
    }
    // Loading may itself count as changes. Taking the counter over here keeps the first sweep from
    // writing back what was just read.
    server->saved_changes = server->registry.changes;
}

}  // namespace

void server_save_registry(RvServer* server) {
    // Cheap to call every second: the file is written only when the change counter has moved since
    // the last attempt.
    if (server->registry_path.empty() || server->registry.changes == server->saved_changes) return;
    std::string error;
    bool saved = registry_save(&server->registry, server->registry_path, server_now_s(), wall_now_s(), &error);
    // Logs only the turn from working to failing and back, so a full disk gives one warning rather
    // than one for each attempt.
    if (!saved && !server->save_failing) log_write(LOG_LEVEL_WARNING, "registry not saved: %s", error.c_str());
    if (saved && server->save_failing) log_write(LOG_LEVEL_NOTICE, "registry saved again");
    server->save_failing = !saved;
    // A failed write is tried again at the next change, not in a loop.
    server->saved_changes = server->registry.changes;
}

// The clock of the registry, the relays and the sweep. It is monotonic, so setting the system time
// neither ends entries early nor keeps them alive.
int64_t server_now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

std::string address_text(const sockaddr_in& addr) {
    char text[IPV4_TEXT_SIZE] = "";
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<const sockaddr*>(&addr), text, sizeof text, &port);
    return std::string(text) + ":" + std::to_string(port);
}

void server_log(const RvServer*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

int server_open(RvServer* server, const RvOptions& options, std::string* error) {
    server->options = options;
    if (options.extensions && !login_proofs_init()) {
        *error = "libsodium did not start";
        return -1;
    }
    server->sockets.clear();
    server->list_text.clear();
    registry_init(&server->registry, size_t(options.max_clients), options.keepalive_s);
    // Cleared before loading, because load_registry leaves the path alone when there is no state
    // directory, and one from an earlier opening would still be written to.
    server->registry_path.clear();
    load_registry(server);
    relay_table_init(&server->relays, options);
    // Relay endpoints bind later, one per port; a relay address of its own
    // that this host does not have is better found out at the start.
    bool listened = false;
    for (const std::string& address : options.addresses) listened = listened || address == options.relay_address;
    if (options.max_relays > 0 && !listened) {
        // Port 0 tests the address alone, without taking a port from the relay range.
        int probe = open_socket(options.relay_address, 0, error);
        if (probe < 0) {
            *error = "relay address: " + *error;
            return -1;
        }
        ::close(probe);
    }
    server->last_sweep_s = server_now_s();
    for (size_t i = 0; i < options.addresses.size(); ++i) {
        const std::string& address = options.addresses[i];
        if (!server->list_text.empty()) server->list_text += "|";
        server->list_text += address;
        const struct {
            uint16_t port;
            uint32_t role;
        } kinds[] = {{options.port, ROLE_SERVER}, {uint16_t(options.port + RV_NAT_HELPER_OFFSET), ROLE_NAT_HELPER}};
        // Server socket first, then NAT helper, for each address in turn. server_socket computes
        // its index from this order, so a new kind has to go after the server socket and
        // RV_SOCKETS_PER_ADDRESS has to follow.
        for (const auto& kind : kinds) {
            RvSocket sock;
            sock.fd = open_socket(address, kind.port, error);
            if (sock.fd < 0) {
                // Closes the sockets opened so far and gives up the lock, so a failed start leaves
                // no ports bound.
                server_close(server);
                return -1;
            }
            sock.server = int(i);
            sock.address = address;
            sock.port = kind.port;
            sock.role = kind.role;
            server->sockets.push_back(sock);
        }
    }
    server_log(server, "relays on %s ports %u-%u, at most %d, idle %d s, lifetime %d s%s",
               options.relay_address.c_str(), options.relay_port_low, options.relay_port_high, options.max_relays,
               options.relay_idle_s, options.relay_lifetime_s,
               options.force_relay ? ", public addresses withheld" : "");
    return 0;
}

void server_close(RvServer* server) {
    // Saved while the lock is still held; released earlier, another process could edit the file
    // just before this write replaced it.
    server_save_registry(server);
    if (server->lock_fd >= 0) ::close(server->lock_fd);
    server->lock_fd = -1;
    for (RvSocket& sock : server->sockets) {
        if (sock.fd > 0) ::close(sock.fd);
        sock.fd = -1;
    }
    server->sockets.clear();
    relay_table_close(&server->relays);
}

const RvSocket& server_socket(const RvServer* server, int i) {
    // Skips the NAT helpers: the server socket is the first of the group each address has in
    // sockets.
    return server->sockets[size_t(i) * RV_SOCKETS_PER_ADDRESS];
}

std::string server_listening_text(const RvServer* server) {
    std::string text = "listening on";
    const char* separator = " ";
    for (const RvSocket& sock : server->sockets) {
        text += separator;
        text += sock.address + ":" + std::to_string(sock.port);
        separator = ",";
    }
    return text;
}

void server_send(RvServer* server, const RvSocket& sock, const sockaddr_in& to, uint16_t type,
                 const char* payload) {
    uint8_t buf[DGRAM_MAX_SIZE];
    // One sequence counter serves all sockets, so the numbers a single client sees may have gaps.
    int len = dgram_build(buf, type, payload, ++server->seq);
    udp_send_raw(sock.fd, buf, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Like server_send, but the reply carries the time from the request's header instead of one taken
// here, so the asker gets its own stamp back.
void server_send_stamped(RvServer* server, const RvSocket& sock, const sockaddr_in& to, uint16_t type,
                         const char* payload, const DgramHeader& request) {
    uint8_t buf[DGRAM_MAX_SIZE];
    int len = dgram_build_at(buf, type, payload, ++server->seq, request.time_sec, request.time_usec);
    udp_send_raw(sock.fd, buf, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void server_receive(RvServer* server, const RvSocket& sock, uint8_t* buf, ssize_t len, const sockaddr_storage& from,
                    socklen_t from_len) {
    // Only IPv4 senders are handled; the length is checked as well, so the copy below does not
    // read an address that was not filled in.
    if (from.ss_family != AF_INET || from_len < socklen_t(sizeof(sockaddr_in))) return;
    RvRequest request;
    request.sock = &sock;
    std::memcpy(&request.from, &from, sizeof request.from);
    // Relays pass stream segments and the sides' own datagrams as they are;
    // they read only probes and releases, and pass probes on unopened.
    uint8_t raw[DGRAM_MAX_SIZE];
    if (sock.role == ROLE_RELAY) {
        if (!relay_is_control(buf, len)) {
            relay_pass(server, sock, buf, len, request.from);
            return;
        }
        // Copied ahead of dgram_open, which is handed buf itself, so that on_relay_probe can pass
        // on the bytes as they came. An oversized datagram skips the copy, which would overrun
        // raw, and is dropped just below.
        if (len <= DGRAM_MAX_SIZE) {
            std::memcpy(raw, buf, size_t(len));
            request.raw = raw;
            request.raw_len = int(len);
        }
    }
    // Longer than a datagram may be: recvfrom reported the cut length.
    if (len > DGRAM_MAX_SIZE || !dgram_open(buf, int(len), &request.header)) {
        if (sock.role != ROLE_RELAY) {
            server_log(server, "dropped %zd bytes from %s: not a datagram", len, address_text(request.from).c_str());
        }
        return;
    }
    // The role takes part in the lookup, so the same type can be handled on one kind of socket and
    // ignored on another.
    const RvHandlerEntry* entry = find_handler(request.header.type, sock.role);
    if (entry == nullptr) {
        server_log(server, "ignored type 0x%04x from %s on %s:%u", request.header.type,
                   address_text(request.from).c_str(), sock.address.c_str(), sock.port);
        return;
    }
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, int(len), text, sizeof text);
    // text and raw live on this stack frame, so a handler must copy whatever it wants to keep
    // after it returns.
    request.text = text;
    entry->handler(server, request);
}

namespace {

// Reads what waits on fd, at most RV_DRAIN_MAX datagrams. find gives the
// socket again before each one, or null once it is gone (a relay endpoint
// may end while its datagrams are handled).
template <typename Find>
void drain(RvServer* server, int fd, uint8_t* buf, Find find) {
    // The limit keeps one busy socket from starving the others; poll reports what is left over on
    // the next round.
    for (int k = 0; k < RV_DRAIN_MAX; ++k) {
        const RvSocket* sock = find();
        // The descriptor is compared too, since the port may by now belong to a newer endpoint
        // with another socket.
        if (sock == nullptr || sock->fd != fd) return;
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        // MSG_TRUNC makes recvfrom return the full length of a datagram even when buf took only
        // part of it, which is how server_receive recognises one that is too long.
        ssize_t got = recvfrom(fd, buf, DGRAM_MAX_SIZE, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (got < 0) return;
        server_receive(server, *sock, buf, got, from, from_len);
    }
}

}  // namespace

int server_run(RvServer* server, int stop_fd) {
    // Server sockets, then relay endpoints (their ports alongside), then the
    // stop signal; built again whenever an endpoint opens or ends.
    std::vector<pollfd> fds;
    std::vector<uint16_t> relay_ports;
    // Any value other than the current one forces the list to be built in the first round. At
    // generation 0 the subtraction wraps to the largest value, which differs as well.
    uint64_t built = server->relays.generation - 1;
    uint8_t buf[DGRAM_MAX_SIZE];
    for (;;) {
        if (built != server->relays.generation) {
            built = server->relays.generation;
            fds.clear();
            relay_ports.clear();
            for (const RvSocket& sock : server->sockets) fds.push_back({sock.fd, POLLIN, 0});
            for (const auto& [port, e] : server->relays.endpoints) {
                fds.push_back({e.sock.fd, POLLIN, 0});
                relay_ports.push_back(port);
            }
            fds.push_back({stop_fd, POLLIN, 0});
        }
        // The timeout lets the sweep below run even when no datagram arrives.
        int n = poll(fds.data(), nfds_t(fds.size()), RV_POLL_MS);
        if (n < 0 && errno != EINTR) {
            log_write(LOG_LEVEL_ERROR, "poll: %s", std::strerror(errno));
            return 1;
        }
        // When a signal interrupts poll, the loop goes on with n at -1. The stop entry then still
        // reads 0, since any other value would already have ended the loop.
        if (fds.back().revents != 0) return 0;
        size_t servers = server->sockets.size();
        // Without a positive n the revents may be left from an earlier round, so both loops are
        // skipped.
        for (size_t i = 0; n > 0 && i < servers; ++i) {
            if (fds[i].revents == 0) continue;
            drain(server, fds[i].fd, buf, [&] { return &server->sockets[i]; });
        }
        for (size_t j = 0; n > 0 && j < relay_ports.size(); ++j) {
            // Relay entries follow the server sockets: with 2 of those, relay_ports[0] belongs to
            // fds[2]. Endpoints opened during this round are not in either list until the rebuild.
            if (fds[servers + j].revents == 0) continue;
            uint16_t port = relay_ports[j];
            drain(server, fds[servers + j].fd, buf, [&]() -> const RvSocket* {
                // Looked up by port before each datagram, because a release handled a moment ago,
                // even on the pairing's other endpoint, may have ended this one.
                RelayEndpoint* e = relay_find(&server->relays, port);
                return e == nullptr ? nullptr : &e->sock;
            });
        }
        int64_t now = server_now_s();
        // Runs at most once per second however busy the loop is. Saving comes last, so entries
        // dropped by this sweep are gone from the file as well.
        if (now != server->last_sweep_s) {
            server->last_sweep_s = now;
            std::vector<std::string> dropped;
            registry_expire(&server->registry, now, &dropped);
            for (const std::string& id : dropped) server_log(server, "offline %s: keep-alives stopped", id.c_str());
            relay_expire(server, now);
            login_challenges_expire(&server->challenges, now);
            server_save_registry(server);
        }
    }
}

}  // namespace rendezvous
