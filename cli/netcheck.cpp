// tesselweb netcheck: starts the core's server session, waits until it has
// classified the NAT (and its keep-alive is answered), prints the servers,
// the public address, the NAT type and whether a second socket keeps its own
// port, then stops.
#include "cli/netcheck.h"

#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/p2p.h"
#include "program/exit_status.h"
#include "program/program.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Flushed line by line, so a reader on a pipe gets the server facts while the second-socket check
// is still waiting.
void print_fact(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string endpoint(const char* text, unsigned port) {
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// Expects the stop signals to be installed by the caller, as the wait loop polls stop_requested.
// Once p2p_init has succeeded, each return must be preceded by p2p_exit.
int run_netcheck(const CliOptions& options) {
    if (options.local_addresses_set) pin_local_addresses(options.local_addresses.c_str());
    auto started = Clock::now();
    if (p2p_init(options.server_host.c_str(), options.server_port, nullptr, nullptr) != P2P_INIT_OK) {
        log_write(LOG_LEVEL_ERROR, "cannot start the session: no UDP port could be bound");
        return EXIT_FAILED;
    }
    auto deadline = started + std::chrono::seconds(options.netcheck_timeout_s);
    SessionFindings findings;
    ServerFinding servers[16];
    // Negative means the NAT is not classified yet; the time is taken once and counts from before
    // p2p_init.
    double ready_s = -1;
    Clock::time_point alive_deadline = deadline;
    while (Clock::now() < deadline && !stop_requested()) {
        // A capacity of 0 asks for no server entries, as the loop needs only the NAT type.
        p2p_session_findings(&findings, servers, 0);
        if (ready_s < 0 && findings.nat_type != 0) {
            ready_s = std::chrono::duration<double>(Clock::now() - started).count();
            // From classification on, the keep-alive gets a short wait of its own, never past the
            // overall deadline. A session whose keep-alive stays unanswered therefore does not use
            // up the whole timeout.
            alive_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(NETCHECK_ALIVE_WAIT_MS));
        }
        if (p2p_server_state() == SERVER_STATE_ALIVE) break;
        if (ready_s >= 0 && Clock::now() >= alive_deadline) break;
        stop_wait_ms(NETCHECK_POLL_MS);
    }
    bool alive = p2p_server_state() == SERVER_STATE_ALIVE;
    // Read again after the loop, this time with room for 16 servers, so the report shows the state
    // at the end of the wait.
    int count = p2p_session_findings(&findings, servers, int(sizeof servers / sizeof servers[0]));
    const ServerFinding* primary = nullptr;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const ServerFinding& s = servers[i];
        // A round-trip time of 0 marks a server that has not answered. Otherwise microseconds
        // become milliseconds: 12345 prints as 12.3.
        if (s.rtt_us == 0) {
            print_fact("server " + endpoint(s.address, options.server_port) + " no answer");
            continue;
        }
        ++answered;
        char rtt[32];
        std::snprintf(rtt, sizeof rtt, "%.1f", double(s.rtt_us) / 1000.0);
        print_fact("server " + endpoint(s.address, options.server_port) + " rtt " + rtt + " ms");
        // Set only for a server that answered, so a silent primary leaves this null for the
        // fallback below.
        if (s.primary) primary = &s;
    }
    if (answered == 0) {
        ServerReach reach;
        p2p_server_reach(&reach);
        char why[SERVER_CAUSE_SIZE + 200];
        p2p_server_reach_text(&reach, why, sizeof why);
        std::fprintf(stderr, "tesselweb: %s\n", why);
        p2p_exit();
        return EXIT_SERVER_UNREACHABLE;
    }
    // Takes the first server that answered. One must exist, since answered is above 0 here, so
    // primary is not null from here on.
    if (primary == nullptr) {
        for (int i = 0; i < count && primary == nullptr; ++i) {
            if (servers[i].rtt_us != 0) primary = &servers[i];
        }
    }
    print_fact("primary " + endpoint(primary->address, options.server_port));
    if (primary->public_port != 0) print_fact("public " + endpoint(primary->public_text, primary->public_port));
    print_fact("local-port " + std::to_string(findings.main_port));
    print_fact(std::string("nat ") + p2p_nat_type_text(findings.nat_type));
    print_fact("nat-type " + std::to_string(findings.nat_type));
    print_fact(std::string("session ") + (alive ? "alive" : "not alive"));
    // Left out when the wait ended before the NAT was classified.
    if (ready_s >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", ready_s);
        print_fact(std::string("ready-s ") + text);
    }
    uint16_t local_port = 0, second_port = 0;
    char second_public[IPV4_TEXT_SIZE] = "";
    // Has to run before p2p_exit, while the session is still up.
    if (!p2p_fresh_socket_check(NETCHECK_ANSWER_WAIT_MS, &local_port, second_public, sizeof second_public,
                                &second_port)) {
        print_fact("second socket keeps port: unknown (no answer)");
    } else {
        print_fact("second socket " + endpoint(second_public, second_port) + " local-port " +
                   std::to_string(local_port));
        // Local port 40000 seen from outside as 40000 gives yes; seen as 51234 it gives no.
        print_fact(std::string("second socket keeps port: ") + (second_port == local_port ? "yes" : "no"));
    }
    p2p_exit();
    // One answering server is enough for this status, even if the NAT stayed unclassified or the
    // second socket got no answer.
    return EXIT_STOPPED;
}

}  // namespace cli
