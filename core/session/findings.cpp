// What the server session has learned, copied out for diagnosis.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/p2p.h"
#include "core/session/session.h"

#include <chrono>
#include <cstdio>
#include <cstring>

// Offers two views of the session: a snapshot of what it has recorded, and a live probe from a
// socket of its own. The snapshot copies text and numbers out under server_list_lock, so the
// caller holds no pointer into the list. The probe leaves the session's socket and server list
// alone and takes only the primary's address from the shared state. Both get that address through
// core_get_primary, which locks only for the copy.
int p2p_session_findings(SessionFindings* out, ServerFinding* servers, int max) {
    std::memset(out, 0, sizeof *out);
    out->nat_type = atomic_get(&g_core.nat_type);
    out->main_port = atomic_get(&g_core.main_port);
    out->foreign_dropped = server_sources_drop_count();
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    char primary_text[IPV4_TEXT_SIZE] = "";
    uint16_t primary_port = 0;
    if (primary_len > 0) addr_to_text(reinterpret_cast<sockaddr*>(&primary), primary_text, sizeof primary_text, &primary_port);
    int copied = 0;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* e = g_core.server_list; e != nullptr; e = e->next) {
        ++out->server_count;
        // Keeps walking once the array is full, so server_count covers the whole list: five
        // entries with max 3 return 3 and report 5.
        if (copied >= max) continue;
        ServerFinding* f = &servers[copied++];
        std::memset(f, 0, sizeof *f);
        text_copy(f->address, sizeof f->address, e->ipv4_text);
        f->rtt_us = e->probe_rtt_us;
        text_copy(f->public_text, sizeof f->public_text, e->public_text);
        f->public_port = e->public_port;
        // Matches on the address text alone, without the port; the empty-text test keeps an
        // unknown primary from matching an entry without text.
        f->primary = primary_text[0] != '\0' && std::strcmp(primary_text, e->ipv4_text) == 0;
    }
    lock_leave(&g_core.server_list_lock);
    return copied;
}

// The public address and port are written only when 1 is returned, while *local_port changes with
// each bind attempt, even if all of them fail.
int p2p_fresh_socket_check(int timeout_ms, uint16_t* local_port, char* public_text, size_t public_size,
                           uint16_t* public_port) {
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    if (primary_len == 0) return 0;
    int sock = 0;
    for (int i = 0; i < MAIN_BIND_TRIES && sock <= 0; ++i) {
        *local_port = uint16_t(rand_range(MAIN_PORT_LOW, MAIN_PORT_HIGH));
        sock = open_udp_socket(*local_port, nullptr);
    }
    if (sock <= 0) return 0;
    int found = 0;
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + std::chrono::milliseconds(timeout_ms);
    // Due at once, so the first pass sends a probe before it waits.
    auto probe_at = now;
    while (!found && (now = std::chrono::steady_clock::now()) < deadline) {
        // Probed again now and then: a lost probe or answer is not "no answer".
        if (now >= probe_at) {
            dgram_send(sock, reinterpret_cast<sockaddr*>(&primary), primary_len, MSG_SERVER_PROBE, nullptr);
            probe_at = now + std::chrono::milliseconds(FRESH_CHECK_AGAIN_MS);
        }
        uint8_t ready = 0;
        if (wait_readable(&sock, 1, FRESH_CHECK_POLL_MS, &ready) <= 0 || !ready) continue;
        uint8_t buf[DGRAM_MAX_SIZE];
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        // MSG_TRUNC returns the datagram's full length, which lets the size check below drop one
        // that did not fit buf.
        ssize_t got = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        DgramHeader h;
        // Only the primary's answer counts: nobody else may tell us our address.
        if (got <= 0 || got > ssize_t(sizeof buf) || !sockaddr_same(reinterpret_cast<sockaddr*>(&primary), primary_len,
                                       reinterpret_cast<sockaddr*>(&from), from_len) ||
            !dgram_open(buf, int(got), &h) || h.type != MSG_SERVER_PROBE_ANSWER) {
            continue;
        }
        char text[DGRAM_MAX_TEXT + 1];
        dgram_payload_text(buf, int(got), text, sizeof text);
        char address[IPV4_TEXT_SIZE] = "";
        unsigned port = 0;
        if (std::sscanf(text, "%15[0-9.]:%u", address, &port) == 2 && port > 0 && port <= 65535) {
            text_copy(public_text, public_size, address);
            *public_port = uint16_t(port);
            found = 1;
        }
    }
    // Success and time-out both end here, so the socket does not outlive the call.
    close_socket(&sock);
    return found;
}
