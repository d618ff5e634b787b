// sandbox-launch: runs a program under the address-family and system-call
// restrictions a systemd unit puts on its service, for machines where
// systemd does not run the tests (no systemd-run). It builds the same kind of
// seccomp filters systemd builds:
//
//   SystemCallFilter=LIST      only the listed calls; any other kills the
//                              process (systemd's default action). The test
//                              expands the unit's groups (@system-service)
//                              with `systemd-analyze syscall-filter`, so the
//                              list is the one this machine's systemd uses.
//   RestrictAddressFamilies=   socket() with any other family fails with
//                              EAFNOSUPPORT. Like systemd, only socket() is
//                              checked (socketpair is AF_UNIX anyway).
//   SystemCallArchitectures=native  the filters allow the native ABI only.
//
// What a unit sets besides these (its own user, read-only file system,
// MemoryDenyWriteExecute, the /proc restrictions) is not reproduced here.
//
// Usage: sandbox-launch --families AF_X[,AF_Y...] --syscalls FILE -- PROGRAM [ARGS...]
//   FILE: one system call name per line; names this architecture lacks are
//   skipped, as systemd skips them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <seccomp.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct FamilyName {
    const char* name;
    int family;
};

const FamilyName kFamilies[] = {
    {"AF_UNIX", AF_UNIX},       {"AF_INET", AF_INET},     {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
};

int usage(const char* why) {
    std::fprintf(stderr, "sandbox-launch: %s\n"
                         "Usage: sandbox-launch --families AF_X[,AF_Y...] --syscalls FILE -- PROGRAM [ARGS...]\n",
                 why);
    return 2;
}

bool read_families(const std::string& list, std::set<int>* out) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        start = end + 1;
        bool known = false;
        for (const FamilyName& f : kFamilies) {
            if (name == f.name) {
                out->insert(f.family);
                known = true;
            }
        }
        if (!known) return false;
    }
    return true;
}

// The allow-list: everything not listed kills the process.
bool load_syscall_filter(const std::string& file) {
    std::ifstream in(file);
    if (!in) return false;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (ctx == nullptr) return false;
    int allowed = 0;
    for (std::string name; std::getline(in, name);) {
        if (name.empty()) continue;
        int nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr == __NR_SCMP_ERROR) continue;
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0) ++allowed;
    }
    bool ok = allowed > 0 && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// socket() with a family outside the set fails with EAFNOSUPPORT. A second
// filter: the kernel runs both and the stricter answer wins.
bool load_family_filter(const std::set<int>& allowed) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return false;
    bool ok = true;
    for (int family = 0; family < AF_MAX && ok; ++family) {
        if (allowed.count(family) != 0) continue;
        ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(family))) == 0;
    }
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_GE, scmp_datum_t(AF_MAX))) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::set<int> families;
    std::string syscalls;
    bool have_families = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help") {
            usage("runs PROGRAM under a unit's address-family and system-call restrictions");
            return 0;
        }
        if (i + 1 >= argc) return usage(("option " + arg + " needs a value").c_str());
        if (arg == "--families") {
            if (!read_families(argv[++i], &families)) return usage("unknown address family");
            have_families = true;
        } else if (arg == "--syscalls") {
            syscalls = argv[++i];
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (!have_families || syscalls.empty() || i >= argc) return usage("--families, --syscalls and a program are required");
    // The family filter first: once the allow-list is in place, loading
    // another filter needs seccomp() to be on the list.
    if (!load_family_filter(families)) {
        std::fprintf(stderr, "sandbox-launch: cannot load the address-family filter\n");
        return 1;
    }
    if (!load_syscall_filter(syscalls)) {
        std::fprintf(stderr, "sandbox-launch: cannot load the system-call filter from %s\n", syscalls.c_str());
        return 1;
    }
    execv(argv[i], argv + i);
    std::fprintf(stderr, "sandbox-launch: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
