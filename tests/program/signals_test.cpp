// Stop signals: a SIGTERM to the process ends a wait and stays seen, and
// programs spawned afterwards start with ordinary signals.
#include "program/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The "SigBlk" or "SigIgn" mask of /proc/self/status as a spawned cat sees it.
uint64_t child_mask(posix_spawnattr_t* attr, const std::string& field) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "cat", &actions, attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    size_t at = out.find(field + ":");
    if (at == std::string::npos) return ~uint64_t(0);
    return std::stoull(out.substr(at + field.size() + 1), nullptr, 16);
}

uint64_t bit(int signal_number) {
    return uint64_t(1) << (signal_number - 1);
}

TEST(StopSignals, SigtermEndsTheWaitAndStaysRequested) {
    ASSERT_TRUE(stop_signals_install());
    ASSERT_GE(stop_fd(), 0);
    EXPECT_FALSE(stop_requested());
    EXPECT_FALSE(stop_wait_ms(20));

    // Sent to the process from a thread started after the install, as a
    // service's threads are: the signal still waits for the descriptor.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGTERM);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_wait_ms(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    sender.join();
    EXPECT_TRUE(stop_requested());
    EXPECT_TRUE(stop_wait_ms(10000));       // at once
}

TEST(StopSignals, SpawnedProgramsStartWithOrdinarySignals) {
    ASSERT_TRUE(stop_signals_install());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    EXPECT_NE(child_mask(&attr, "SigBlk") & bit(SIGTERM), 0u) << "without the defaults the mask is inherited";
    stop_signals_spawn_defaults(&attr);
    EXPECT_EQ(child_mask(&attr, "SigBlk") & (bit(SIGINT) | bit(SIGTERM)), 0u);
    EXPECT_EQ(child_mask(&attr, "SigIgn") & bit(SIGPIPE), 0u);
    posix_spawnattr_destroy(&attr);
}

}  // namespace
