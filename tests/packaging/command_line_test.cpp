// The scripts and benchmarks answer --help with their usage and refuse an
// argument they do not know with status 2, before doing anything else (a
// script that ignored it would run the whole demo or suite instead; the
// time limit catches that).
#include "tests/packaging/support.h"

#include <gtest/gtest.h>

namespace {

struct Command {
    std::string path;
    std::string usage;      // text --help prints
};

TEST(CommandLineTest, HelpAndUnknownArguments) {
    std::vector<Command> commands = {
        {TESSEL_SOURCE_DIR "/scripts/demo", "Usage: scripts/demo"},
        {TESSEL_SOURCE_DIR "/scripts/test", "Usage: scripts/test"},
        {TESSEL_SOURCE_DIR "/scripts/deps", "Usage: scripts/deps"},
        {TESSEL_SOURCE_DIR "/scripts/check-floors", "Usage: scripts/check-floors"},
        {TESSEL_SOURCE_DIR "/scripts/package-check", "Usage: scripts/package-check"},
        {TESSEL_SOURCE_DIR "/bench/tunnel_cpu", "Usage: bench/tunnel_cpu"},
#ifdef TUNNEL_BENCH_BIN
        {TUNNEL_BENCH_BIN, "Usage: tunnel_bench"},
        {STREAM_BENCH_BIN, "Usage: stream_bench"},
        {SECURE_BENCH_BIN, "Usage: secure_bench"},
        {SPEED_BENCH_BIN, "Usage: speed_bench"},
        {WAN_BENCH_BIN, "Usage: wan_bench"},
#endif
#ifdef CPU_BENCH_BIN
        {CPU_BENCH_BIN, "Usage: cpu_bench"},
#endif
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.path);
        ShellResult help = run_shell("timeout 20 '" + c.path + "' --help");
        EXPECT_EQ(help.status, 0) << help.out;
        EXPECT_NE(help.out.find(c.usage), std::string::npos) << help.out;
        ShellResult bad = run_shell("timeout 20 '" + c.path + "' --no-such-option");
        EXPECT_EQ(bad.status, 2) << bad.out;
        EXPECT_NE(bad.out.find("--no-such-option"), std::string::npos) << bad.out;
    }
}

}  // namespace
