// The gateway's serial key file: made once (0600 in a 0700 folder) and the
// same key ever after, also for gateways that start together; a damaged
// file is an error that names it and is never replaced.
#include "gateway/serial_key.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace gateway;

namespace {

// Runs the serial key loader against real files and checks the disk as well as the results. The
// fixture gives each test a fresh folder under /tmp and removes it afterwards; the tests pass
// serial_key_load a folder inside it, find the file through serial_key_path and compare keys by
// their text form. The last test touches no files: it changes the process environment to see which
// state folder is chosen, then puts the old values back.
class SerialKeyFile : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/serial-key-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(SerialKeyFile, IsMadeOnceAndReadAfter) {
    // Neither folder level exists yet, so loading has to create both.
    std::string dir = root + "/state/tessel-gateway";
    SerialKey first, again;
    bool made = false;
    std::string error;
    ASSERT_TRUE(serial_key_load(dir, &first, &made, &error)) << error;
    EXPECT_TRUE(made);
    struct stat st;
    ASSERT_EQ(stat(serial_key_path(dir).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Loading into a second object shows that the key came from the disk; made must also turn from
    // true back to false.
    ASSERT_TRUE(serial_key_load(dir, &again, &made, &error)) << error;
    EXPECT_FALSE(made);
    EXPECT_EQ(serial_key_text(&first), serial_key_text(&again));

    // It signs with the key it names.
    uint8_t pk[32], sig[64];
    const uint8_t message[] = "challenge";
    // sizeof counts the closing zero, so ten bytes are signed.
    ASSERT_TRUE(serial_key_sign(&first, message, sizeof message, pk, sig));
    EXPECT_EQ(std::memcmp(pk, first.public_key, 32), 0);
}

TEST_F(SerialKeyFile, GatewaysStartingTogetherShareOneKey) {
    std::string dir = root + "/shared";
    const int kGateways = 8;
    // Sized before the threads start, so no element moves while they run. Each thread writes its
    // own element only, which needs no lock.
    std::vector<SerialKey> keys(kGateways);
    // int rather than bool: vector<bool> packs its elements into bits, and threads writing
    // neighbours would race.
    std::vector<int> made(kGateways, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGateways; ++i) {
        // i is copied because the loop goes on changing it; the rest may be taken by reference
        // since the threads are joined before it goes away.
        threads.emplace_back([&, i] {
            bool m = false;
            std::string error;
            EXPECT_TRUE(serial_key_load(dir, &keys[i], &m, &error)) << error;
            made[i] = m ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    int makers = 0;
    for (int i = 0; i < kGateways; ++i) {
        makers += made[i];
        EXPECT_EQ(serial_key_text(&keys[i]), serial_key_text(&keys[0]));
    }
    // Exactly one of the eight creates the key; the others load what it wrote and report made as
    // false.
    EXPECT_EQ(makers, 1);
}

TEST_F(SerialKeyFile, ADamagedFileIsAnErrorAndStaysAsItIs) {
    const std::string head = "tessel-gateway serial key 1\n";
    // The form that loads is the head line, 64 digits and one line end. The rows depart from it
    // one way at a time; substr(1), for instance, leaves 63 digits.
    const std::string seed(64, '7');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"the first line only", head},
        {"a short seed", head + seed.substr(1) + "\n"},
        {"no line end", head + seed},
        {"upper-case digits", head + std::string(64, 'A') + "\n"},
        {"another version", "tessel-gateway serial key 2\n" + seed + "\n"},
        {"a line too many", head + seed + "\nmore\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = root + "/damaged";
        // Fails without harm from the second row on, as the folder exists by then. The stream
        // below truncates the file, so no row sees the text of the one before.
        mkdir(dir.c_str(), 0700);
        std::ofstream(serial_key_path(dir)) << c.text;
        SerialKey key;
        // Starts as true to show that a failed load clears it.
        bool made = true;
        std::string error;
        EXPECT_FALSE(serial_key_load(dir, &key, &made, &error));
        EXPECT_FALSE(made);
        EXPECT_NE(error.find(serial_key_path(dir) + ": damaged"), std::string::npos) << error;
        EXPECT_EQ(read(serial_key_path(dir)), c.text) << "never replaced";
    }
    // The good form reads.
    std::ofstream(serial_key_path(root + "/damaged")) << head << seed << "\n";
    SerialKey key;
    bool made = false;
    std::string error;
    EXPECT_TRUE(serial_key_load(root + "/damaged", &key, &made, &error)) << error;
}

TEST(SerialKeyStateDir, FollowsSystemdThenXdgThenHome) {
    // The first entry of a STATE_DIRECTORY list is used as it stands, while the other two get the
    // gateway's own folder appended. A relative XDG_STATE_HOME is passed over for HOME, and with
    // nothing set the result is empty.
    const struct {
        const char* state_directory;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/var/lib/tessel-gateway:/var/lib/other", "/x", "/h", "/var/lib/tessel-gateway"},
        {nullptr, "/x", "/h", "/x/tessel-gateway"},
        {nullptr, "relative", "/h", "/h/.local/state/tessel-gateway"},
        {nullptr, nullptr, "/h", "/h/.local/state/tessel-gateway"},
        {nullptr, nullptr, nullptr, ""},
    };
    const char* names[] = {"STATE_DIRECTORY", "XDG_STATE_HOME", "HOME"};
    // Copies, because a later setenv may invalidate the pointer getenv gave. The had flags keep an
    // unset variable apart from an empty one.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        if (had[i]) saved[i] = v;
    }
    for (const auto& c : cases) {
        // Must stand in the same order as names, since both are read with one index.
        const char* values[] = {c.state_directory, c.xdg, c.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr) setenv(names[i], values[i], 1);
            else unsetenv(names[i]);
        }
        EXPECT_EQ(default_state_dir(), c.expected);
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i]) setenv(names[i], saved[i].c_str(), 1);
        else unsetenv(names[i]);
    }
}

}  // namespace
