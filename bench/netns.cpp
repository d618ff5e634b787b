// Processes and namespaces of a benchmark, and their removal on signals.
#include "bench/netns.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Keeps fixed tables of child pids and namespace names, filled by the main thread and read by a
// signal handler that ends and removes what they list. The slots are static, with atomics marking
// them as taken, because the handler can interrupt an update and may neither lock nor allocate.
constexpr int kMaxPids = 256;
constexpr int kMaxNamespaces = 16;
constexpr size_t kNameMax = 64;

std::atomic<pid_t> g_pids[kMaxPids];
char g_namespaces[kMaxNamespaces][kNameMax];    // "" for a free entry
std::atomic<int> g_namespace_used[kMaxNamespaces];

// Only async-signal-safe calls: kill, nanosleep, umount2, unlink, _exit.
void on_signal(int) {
    for (auto& p : g_pids) {
        pid_t pid = p.load();
        if (pid > 0) kill(pid, SIGTERM);
    }
    timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    for (auto& p : g_pids) {
        pid_t pid = p.load();
        if (pid > 0) kill(pid, SIGKILL);
    }
    // What `ip netns del` does: detach the namespace's mount and remove it.
    for (int i = 0; i < kMaxNamespaces; ++i) {
        if (g_namespace_used[i].load() == 0) continue;
        char path[kNameMax + 16] = "/run/netns/";
        // 11 is the length of "/run/netns/"; the name is appended by hand to avoid library calls
        // in the handler.
        size_t at = 11;
        for (size_t j = 0; j + 1 < kNameMax && g_namespaces[i][j] != '\0'; ++j) path[at++] = g_namespaces[i][j];
        path[at] = '\0';
        umount2(path, MNT_DETACH);
        unlink(path);
    }
    // _exit skips exit handlers and stdio flushing, which are unsafe here; 130 is 128 plus
    // SIGINT's number, used for all three signals.
    _exit(130);
}

}  // namespace

void cleanup_on_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void cleanup_track(pid_t pid) {
    for (auto& p : g_pids) {
        // Set afresh for each slot, as a failed exchange overwrites it with the slot's value.
        pid_t free_slot = 0;
        if (p.compare_exchange_strong(free_slot, pid)) return;
    }
}

void cleanup_untrack(pid_t pid) {
    for (auto& p : g_pids) {
        pid_t mine = pid;
        if (p.compare_exchange_strong(mine, 0)) return;
    }
}

bool run_quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool netns_add(const std::string& name) {
    // 63 bytes is the longest name that leaves room for the terminator.
    if (name.size() >= kNameMax) return false;
    for (int i = 0; i < kMaxNamespaces; ++i) {
        if (g_namespace_used[i].load() != 0) continue;
        std::strncpy(g_namespaces[i], name.c_str(), kNameMax - 1);
        // Set after the name is in place, so the handler cannot read half of it, and before ip
        // runs, so a signal during creation still removes the namespace.
        g_namespace_used[i].store(1);
        return run_quiet("ip netns add " + name) && run_quiet("ip -n " + name + " link set lo up");
    }
    return false;
}

void netns_remove(const std::string& name) {
    // Whatever still runs inside was started by the benchmark.
    run_quiet("for p in $(ip netns pids " + name + "); do kill -KILL $p; done");
    run_quiet("ip netns del " + name);
    for (int i = 0; i < kMaxNamespaces; ++i) {
        if (g_namespace_used[i].load() != 0 && name == g_namespaces[i]) g_namespace_used[i].store(0);
    }
}

std::vector<std::string> netns_prefix(const std::string& name) {
    if (name.empty()) return {};
    return {"/usr/sbin/ip", "netns", "exec", name};
}
