// tesselweb without --server uses the server the desktop window saved, and
// refuses one that is not HOST[:PORT]; --server still wins.
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kPassword = "correct horse";

}  // namespace

// The three services run afresh for each test, and the settings folder is a new empty one, so a
// server is saved just where a test calls save_server.
class CliSavedServer : public ::testing::Test {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    std::string serial = "SAVED" + std::to_string(getpid());
    std::string password_file;
    std::string config;

    void SetUp() override {
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        password_file = temp_file("password", std::string(kPassword) + "\n");
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial, password_file));
        config = temp_folder();
        // Set in the test process itself, because child_start passes its environment on to the
        // tool.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        gateway_stop(&gw);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    void save_server(const std::string& value) {
        mkdir((config + "/Tessel").c_str(), 0700);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the tool starts.
        std::ofstream(config + "/Tessel/TesselWebTool.conf") << "[General]\nUUID=x\nSERVER=" << value << "\n";
    }

    // Names no --server on purpose: the tests differ in where the server comes from.
    std::vector<std::string> connect_args() {
        return {TESSEL_CLI_BIN, "connect", "--serial", serial, "--url",
                "http://127.0.0.1:" + std::to_string(web.port) + "/", "--password-file", password_file,
                "--local-addresses", ""};
    }
};

TEST_F(CliSavedServer, SavedServerIsTheDefault) {
    // The rendezvous port appears nowhere else in this run, so reaching the "Port:" line proves
    // that the saved value was read.
    save_server("127.0.0.1:" + std::to_string(rv.port));
    ChildProcess cli;
    ASSERT_TRUE(child_start(&cli, connect_args()));
    std::string line;
    EXPECT_TRUE(child_wait_for(&cli, "Port:", &line, 30000)) << "the saved server finds the gateway";
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 10000), 0);
}

TEST_F(CliSavedServer, ServerOptionWins) {
    // Well formed, but not the address of this test's rendezvous: the tool can reach the gateway
    // just by preferring the option added below.
    save_server("127.0.0.1:1");
    std::vector<std::string> argv = connect_args();
    argv.push_back("--server");
    argv.push_back("127.0.0.1:" + std::to_string(rv.port));
    ChildProcess cli;
    ASSERT_TRUE(child_start(&cli, argv));
    std::string line;
    EXPECT_TRUE(child_wait_for(&cli, "Port:", &line, 30000));
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 10000), 0);
}

TEST_F(CliSavedServer, MalformedSavedServerIsRefused) {
    // The port is above 65535, so the value fails as an address before it matters whether the host
    // exists.
    save_server("host:99999");
    RunResult r = run_program(connect_args(), 10000, {"XDG_CONFIG_HOME=" + config});
    EXPECT_EQ(r.status, 2);
    // The message has to name both the bad value and the file holding it, so that the user can
    // find what to correct.
    EXPECT_NE(r.err.find("host:99999"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(config + "/Tessel/TesselWebTool.conf"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}
