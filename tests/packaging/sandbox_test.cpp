// The services under the restrictions their units set (address families and
// the system-call filter), applied by sandbox-launch the way systemd applies
// them: the gateway still reads its interfaces and offers their addresses,
// comes online and stops cleanly; the rendezvous service binds and stops.
// Each program runs with its real interface list here but talks only to the
// rendezvous service on 127.0.0.1: no tool links to the gateway, so the
// addresses it would offer go nowhere.
#include "tests/packaging/support.h"
#include "tests/support/child_process.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace {

// The system calls of a SystemCallFilter= allow-list, its groups expanded
// through `systemd-analyze syscall-filter` (which lists every group).
std::set<std::string> expand_syscall_filter(const std::vector<std::string>& items, std::string* error) {
    ShellResult groups = run_shell("systemd-analyze syscall-filter 2>/dev/null");
    if (groups.status != 0) {
        *error = groups.out;
        return {};
    }
    std::map<std::string, std::vector<std::string>> members;
    std::string current;
    std::istringstream in(groups.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '@') {
            current = line;
            continue;
        }
        std::vector<std::string> words = split_words(line);
        if (current.empty() || words.empty() || words[0][0] == '#') continue;
        members[current].push_back(words[0]);
    }
    std::set<std::string> calls;
    std::set<std::string> seen;
    std::vector<std::string> todo = items;
    while (!todo.empty()) {
        std::string item = todo.back();
        todo.pop_back();
        if (item[0] != '@') {
            calls.insert(item);
            continue;
        }
        if (!seen.insert(item).second) continue;
        auto it = members.find(item);
        if (it == members.end()) {
            *error = "unknown group " + item;
            return {};
        }
        todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return calls;
}

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef TESSEL_SANITIZED
        // LeakSanitizer stops the process with ptrace at exit, which the
        // units' filter rightly kills; the plain build runs these.
        GTEST_SKIP() << "the sanitizer runtimes need system calls the units do not allow";
#endif
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        std::ofstream(dir_ + "/password") << "sandbox-secret\n";
    }
    void TearDown() override { remove_tree(dir_); }

    // sandbox-launch's arguments for a unit's restrictions; without_family
    // takes one family off the unit's list.
    std::vector<std::string> launcher(const std::string& unit_path, const std::string& without_family = "") {
        std::string unit = read_file(unit_path);
        std::vector<std::string> families_set = unit_values(unit, "RestrictAddressFamilies");
        std::vector<std::string> filter = unit_values(unit, "SystemCallFilter");
        EXPECT_EQ(families_set.size(), 1u) << unit_path;
        EXPECT_EQ(filter.size(), 1u) << unit_path;
        if (families_set.size() != 1 || filter.size() != 1) return {};
        std::string families;
        for (const std::string& f : split_words(families_set[0])) {
            if (f == without_family) continue;
            families += (families.empty() ? "" : ",") + f;
        }
        std::string error;
        std::set<std::string> calls = expand_syscall_filter(split_words(filter[0]), &error);
        EXPECT_FALSE(calls.empty()) << error;
        std::ofstream list(dir_ + "/syscalls");
        for (const std::string& c : calls) list << c << "\n";
        return {SANDBOX_LAUNCH_BIN, "--families", families, "--syscalls", dir_ + "/syscalls", "--"};
    }

    std::string dir_;
};

struct GatewayCase {
    const char* name;
    const char* without_family;     // taken off the unit's list
    const char* expected_line;      // a line of its log
};

TEST_F(SandboxTest, GatewayOffersItsAddressesUnderItsUnit) {
    const GatewayCase cases[] = {
        {"the unit as installed", "", "local addresses offered to peers:"},
        // Shows that the test sees the fault the unit once had.
        {"without AF_NETLINK", "AF_NETLINK", "cannot read this host's interface addresses"},
    };
    int port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    ChildProcess rv;
    ASSERT_TRUE(child_start(&rv, {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1,127.0.0.2", "--port",
                                  std::to_string(port)}));
    ASSERT_TRUE(child_wait_for(&rv, "listening", nullptr, 5000));
    for (const GatewayCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = launcher(TESSEL_GATEWAY_UNIT, c.without_family);
        ASSERT_FALSE(argv.empty());
        argv.insert(argv.end(), {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(port), "--serial",
                                 "SANDBOX-GW", "--password-file", dir_ + "/password", "--allow", "127.0.0.0/8",
                                 "--verbose"});
        ChildProcess gw;
        ASSERT_TRUE(child_start(&gw, argv, true));
        std::string line;
        EXPECT_TRUE(child_wait_for(&gw, "", &line, 5000));
        bool found = false;
        std::string log;
        // Its first lines: the addresses come before the session starts.
        for (int i = 0; i < 20 && !found; ++i) {
            log += line + "\n";
            found = line.find(c.expected_line) != std::string::npos;
            if (!found && !child_read_line(&gw, &line, 5000)) break;
        }
        EXPECT_TRUE(found) << log;
        EXPECT_TRUE(child_wait_for(&gw, "online", nullptr, 15000)) << "no session under the filter";
        child_signal(&gw, SIGTERM);
        // -1: killed, for instance by a system call outside the filter.
        EXPECT_EQ(child_wait(&gw, 5000), 0);
    }
    child_signal(&rv, SIGTERM);
    child_wait(&rv, 5000);
}

TEST_F(SandboxTest, RendezvousServesUnderItsUnit) {
    int port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv = launcher(TESSEL_RENDEZVOUS_UNIT);
    ASSERT_FALSE(argv.empty());
    argv.insert(argv.end(), {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1,127.0.0.2", "--port",
                             std::to_string(port), "--verbose"});
    ChildProcess rv;
    ASSERT_TRUE(child_start(&rv, argv));
    EXPECT_TRUE(child_wait_for(&rv, "listening", nullptr, 5000));
    // A gateway logs in, so the service answers under the filter too.
    ChildProcess gw;
    ASSERT_TRUE(child_start(&gw, {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(port), "--serial",
                                  "SANDBOX-RV", "--password-file", dir_ + "/password", "--allow", "127.0.0.0/8",
                                  "--local-addresses", ""}));
    EXPECT_TRUE(child_wait_for(&gw, "online", nullptr, 15000));
    child_signal(&gw, SIGTERM);
    child_wait(&gw, 5000);
    child_signal(&rv, SIGTERM);
    EXPECT_EQ(child_wait(&rv, 5000), 0);
}

}  // namespace
