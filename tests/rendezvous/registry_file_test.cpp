// The registry's state file: what is saved comes back, and a damaged file
// counts for nothing.
#include "rendezvous/registry.h"
#include "rendezvous/registry_file.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace rendezvous;

namespace {

// Writes registry state files, some through the registry's own save and some by hand, and loads
// them into a fresh registry. The load's result tells the outcomes apart: the number of client
// entries taken, 0 when there is no file, -1 when the file is refused. Two clocks are passed in,
// the registry's own seconds and the wall time stored in the file, so that ages can be checked
// exactly. Every test works in its own temporary directory, which the fixture removes afterwards.
const int64_t kNow = 1000;
// The hand-written entries end in this same number, so they load as seen just now and none is
// dropped for its age.
const int64_t kWall = 1700000000;

class RegistryFile : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/registry-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/registry";
    }
    void TearDown() override {
        unlink(path.c_str());
        // rmdir removes only an empty directory, so a test that creates any file besides the
        // registry must unlink it itself.
        rmdir(dir.c_str());
    }
    void write(const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Writing by size rather than as a C string lets a text with a zero byte inside reach the
        // file whole. Opening with "wb" has already cut off what an earlier case left.
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
};

TEST_F(RegistryFile, WhatIsSavedIsTakenBackWithItsAge) {
    Registry reg;
    registry_init(&reg, 16, 20);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = inet_addr("10.0.0.5");
    // Logged in 5 s before the save, so that the entry has an age that could get lost.
    ASSERT_EQ(registry_login(&reg, "gw", a, 1, kNow - 5), REG_OK);
    std::string error;
    ASSERT_TRUE(registry_save(&reg, path, kNow, kWall, &error)) << error;

    Registry again;
    registry_init(&again, 16, 20);
    ASSERT_EQ(registry_load(&again, path, 2, kNow, kWall, &error), 1) << error;
    const RvClient* c = registry_find(&again, "gw", kNow);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->addr.sin_addr.s_addr, a.sin_addr.s_addr);
    EXPECT_EQ(c->addr.sin_port, a.sin_port);
    EXPECT_EQ(c->server, 1);
    EXPECT_TRUE(c->logged_in);
    // Save and load use the same pair of clocks, so no time passes between them and the 5 s age
    // must come back as 995, not as the time of loading.
    EXPECT_EQ(c->last_seen_s, kNow - 5);
}

TEST_F(RegistryFile, ADamagedFileIsRefusedWhole) {
    const std::string head = "tessel-rendezvous registry 1\n";
    // A valid entry has seven fields. It stands before the bad line in most cases, so a loader
    // that keeps what it read before the damage would be caught by the check for empty clients.
    const std::string good = "gw 10.0.0.5:40000 0 1 22 4 1700000000\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a later format", "tessel-rendezvous registry 3\n" + good},
        {"another format", "something else\n" + good},
        // Key lines came with version 2.
        {"a key line in version 1", head + good + "key gw " + std::string(64, 'a') + "\n"},
        {"a field missing", head + good + "tool 10.0.0.6:40001 0 1 22 4\n"},
        {"a field too many", head + good + "tool 10.0.0.6:40001 0 1 22 4 1700000000 x\n"},
        {"a host name", head + good + "tool host.example:40001 0 1 22 4 1700000000\n"},
        {"port 0", head + good + "tool 10.0.0.6:0 0 1 22 4 1700000000\n"},
        {"logged in neither 0 nor 1", head + good + "tool 10.0.0.6:40001 0 2 22 4 1700000000\n"},
        {"a negative server", head + good + "tool 10.0.0.6:40001 -1 1 22 4 1700000000\n"},
        {"a separator in the id", head + good + "to|ol 10.0.0.6:40001 0 1 22 4 1700000000\n"},
        // The zero byte would cut the id short for the checks and the next
        // save, though the registry would keep the whole text as its key.
        {"a zero byte in the id", head + good + std::string("to\0ol 10.0.0.6:40001 0 1 22 4 1700000000\n", 41)},
        {"an id twice", head + good + "gw 10.0.0.7:40002 0 1 22 4 1700000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        Registry reg;
        registry_init(&reg, 16, 20);
        std::string error;
        EXPECT_EQ(registry_load(&reg, path, 2, kNow, kWall, &error), -1);
        EXPECT_NE(error.find("registry"), std::string::npos) << error;
        EXPECT_TRUE(reg.clients.empty());
    }
}

const std::string kKeyA(64, 'a');
// Differs from the first key and uses all sixteen lower-case digits, so a mix-up of the two
// bindings or a wrongly refused digit shows.
const std::string kKeyB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Bindings outlive the save whether or not their serial is online, and a
// version 1 file (no bindings) is still read.
TEST_F(RegistryFile, KeyBindingsAreSavedAndVersionOneIsRead) {
    Registry reg;
    registry_init(&reg, 16, 20);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = inet_addr("10.0.0.5");
    ASSERT_EQ(registry_login(&reg, "gw", a, 0, kNow), REG_OK);
    ASSERT_TRUE(registry_bind(&reg, "gw", kKeyA));
    // This id never logs in, so its binding has no client entry beside it in the file.
    ASSERT_TRUE(registry_bind(&reg, "offline-gw", kKeyB));
    EXPECT_FALSE(registry_bind(&reg, "gw", kKeyB)) << "bound once, to the first key";
    std::string error;
    ASSERT_TRUE(registry_save(&reg, path, kNow, kWall, &error)) << error;

    Registry again;
    registry_init(&again, 16, 20);
    // The result is 1 although two bindings were read as well: only client entries are counted.
    ASSERT_EQ(registry_load(&again, path, 2, kNow, kWall, &error), 1) << error;
    EXPECT_EQ(again.keys, reg.keys);

    write("tessel-rendezvous registry 1\ngw 10.0.0.5:40000 0 1 22 4 1700000000\n");
    Registry old;
    registry_init(&old, 16, 20);
    EXPECT_EQ(registry_load(&old, path, 2, kNow, kWall, &error), 1) << error;
    EXPECT_TRUE(old.keys.empty());
}

TEST_F(RegistryFile, ADamagedKeyLineRefusesTheFile) {
    const std::string head = "tessel-rendezvous registry 2\n";
    // The valid key line binds "gw" first, which is what makes the later line for "gw" a second
    // binding. It also gives the loader a good binding that it must not keep once a later line is
    // refused.
    const std::string good = "gw 10.0.0.5:40000 0 1 22 4 1700000000\nkey gw " + kKeyA + "\n";
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"a short key", "key tool " + kKeyA.substr(1) + "\n"},
        {"upper-case digits", "key tool " + std::string(64, 'A') + "\n"},
        {"not hex", "key tool " + std::string(63, 'a') + "g\n"},
        {"a separator in the id", "key to|ol " + kKeyB + "\n"},
        {"a serial bound twice", "key gw " + kKeyB + "\n"},
        {"no key", "key tool\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(head + good + c.line);
        Registry reg;
        registry_init(&reg, 16, 20);
        std::string error;
        EXPECT_EQ(registry_load(&reg, path, 2, kNow, kWall, &error), -1);
        EXPECT_NE(error.find("damaged"), std::string::npos) << error;
        EXPECT_TRUE(reg.keys.empty());
    }
    // An entry whose id is the word "key" is still an entry (seven words).
    write(head + "key 10.0.0.5:40000 0 1 22 4 1700000000\n");
    Registry reg;
    registry_init(&reg, 16, 20);
    std::string error;
    EXPECT_EQ(registry_load(&reg, path, 2, kNow, kWall, &error), 1) << error;
}

// --forget drops one binding and leaves the rest of the file as it was; it
// does not run while a service holds the directory's lock.
TEST_F(RegistryFile, ForgetDropsOneBindingOnly) {
    write("tessel-rendezvous registry 2\ngw 10.0.0.5:40000 0 1 22 4 1700000000\nkey gw " + kKeyA +
          "\nkey other " + kKeyB + "\n");
    std::string error;
    EXPECT_EQ(registry_file_forget(path, "gw", &error), 1) << error;
    // Forgetting an id without a binding is no error: the result is 0, apart from the -1 for a
    // file that cannot be used.
    EXPECT_EQ(registry_file_forget(path, "gw", &error), 0) << "not bound any more";
    Registry reg;
    registry_init(&reg, 16, 20);
    // The client entry of "gw" survives, since only its key line was dropped.
    EXPECT_EQ(registry_load(&reg, path, 2, kNow, kWall, &error), 1) << error;
    EXPECT_EQ(registry_bound_key(&reg, "gw"), nullptr);
    ASSERT_NE(registry_bound_key(&reg, "other"), nullptr);
    EXPECT_EQ(*registry_bound_key(&reg, "other"), kKeyB);
    // Unlike a load, which takes a missing file as an empty registry, forgetting fails on one.
    EXPECT_EQ(registry_file_forget(dir + "/missing", "gw", &error), -1);

    bool busy = false;
    int held = registry_lock(dir, &busy, &error);
    ASSERT_GE(held, 0) << error;
    // Both attempts come from this one process, so the lock has to conflict between two separate
    // openings of the file. The busy flag tells a held lock from other failures.
    EXPECT_EQ(registry_lock(dir, &busy, &error), -1);
    EXPECT_TRUE(busy) << error;
    // Closing the descriptor is what gives the lock up, so the caller has to keep it open for as
    // long as it needs the directory.
    close(held);
    int again = registry_lock(dir, &busy, &error);
    EXPECT_GE(again, 0) << error;
    close(again);
    // The lock file outlives the lock, and left here it would keep TearDown from removing the
    // directory.
    unlink((dir + "/registry.lock").c_str());
}

TEST_F(RegistryFile, AMissingFileIsAnEmptyRegistry) {
    Registry reg;
    registry_init(&reg, 16, 20);
    std::string error;
    // Nothing has been written to the path, and the result is 0 rather than the -1 of a damaged
    // file.
    EXPECT_EQ(registry_load(&reg, path, 2, kNow, kWall, &error), 0);
}

}  // namespace
