// The pinned serials' file: what is added is known, to this process and to
// the next, with the file private, and two processes adding at once keep
// each other's serials.
#include "program/secure_pins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SecurePins : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/secure-pins-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Keeps the test away from the user's own pins. The "config" folder does not exist yet, so
        // the first add has to create the folders on the way to the file.
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(SecurePins, AddedSerialsAreKnownOncePrivateAndOnly) {
    EXPECT_EQ(secure_pins_path(), dir_ + "/config/Tessel/secure-serials");
    EXPECT_FALSE(secure_pin_known("GW-1")) << "no file pins nothing";
    ASSERT_TRUE(secure_pin_add("GW-1"));
    ASSERT_TRUE(secure_pin_add("GW-2"));
    // Adding a known serial again succeeds, but must not write a second line; the file's text is
    // compared below.
    ASSERT_TRUE(secure_pin_add("GW-1"));
    EXPECT_TRUE(secure_pin_known("GW-1"));
    EXPECT_TRUE(secure_pin_known("GW-2"));
    // Only a whole serial counts: neither the beginning of a pinned one nor a longer one that
    // starts with it is known.
    EXPECT_FALSE(secure_pin_known("GW-"));
    EXPECT_FALSE(secure_pin_known("GW-12"));
    EXPECT_FALSE(secure_pin_add("")) << "an empty serial is not pinned";
    EXPECT_FALSE(secure_pin_add("GW-3\nGW-4")) << "a line break would pin two";
    // The refused text must leave no part behind, not even its second line.
    EXPECT_FALSE(secure_pin_known("GW-4"));

    std::ifstream in(secure_pins_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "GW-1\nGW-2\n");
    struct stat st = {};
    ASSERT_EQ(stat(secure_pins_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing left of the temporary files.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/config/Tessel")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2) << "secure-serials and its lock file only";
}

// The k-th serial of process p.
std::string serial_of(int p, int k) {
    char text[32];
    std::snprintf(text, sizeof text, "P%d-%d", p, k);
    return text;
}

TEST_F(SecurePins, ProcessesAddingAtOnceKeepEachOthersSerials) {
    constexpr int kProcesses = 6;
    constexpr int kEach = 15;
    pid_t pids[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        // The child reports through its exit status, since a failed EXPECT in it would not reach
        // the parent. It leaves with _exit so that it neither goes on with the loop and the tests
        // nor runs the parent's exit handlers.
        if (pids[p] == 0) {
            bool ok = true;
            // One failed add makes the result false for good, while the remaining serials are
            // still tried.
            for (int k = 0; k < kEach; ++k) ok &= secure_pin_add(serial_of(p, k));
            _exit(ok ? 0 : 1);
        }
    }
    // All writers must have ended before the file is checked.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent added none of these 90 serials, so it can know them only from the file. A process
    // that wrote back an older copy over another's addition would show here as a missing serial.
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kEach; ++k) {
            EXPECT_TRUE(secure_pin_known(serial_of(p, k))) << p << " " << k;
        }
    }
}

}  // namespace
