// `cmake --install` into a temporary root: every program and file in its
// place, the units accepted by systemd-analyze verify, and a service whose
// options are still unset stopping for good instead of restarting.
#include "tests/packaging/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string kBindir = TESSEL_BINDIR;
const std::string kUnitDir = TESSEL_UNIT_DIR;
const std::string kDefaultsDir = TESSEL_DEFAULTS_DIR;
const std::string kMandir = TESSEL_MANDIR;
const std::string kDatadir = TESSEL_DATADIR;

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new std::string(make_temp_dir());
        install_ = new ShellResult(
            run_shell("DESTDIR='" + *root_ + "' '" TESSEL_CMAKE "' --install '" TESSEL_BUILD_DIR "'"));
    }
    static void TearDownTestSuite() {
        remove_tree(*root_);
        delete root_;
        delete install_;
    }
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out; }

    static std::string* root_;
    static ShellResult* install_;
};

std::string* InstallTest::root_ = nullptr;
ShellResult* InstallTest::install_ = nullptr;

TEST_F(InstallTest, EveryFileInItsPlace) {
    struct Expected {
        std::string path;
        mode_t mode;                // permission bits, 0 = not checked
    };
    const Expected expected[] = {
        {kBindir + "/tesselweb", 0755},
        {kBindir + "/tessel-gateway", 0755},
        {kBindir + "/tessel-rendezvous", 0755},
        {kUnitDir + "/tessel-gateway.service", 0644},
        {kUnitDir + "/tessel-rendezvous.service", 0644},
        {kDefaultsDir + "/tessel-gateway", 0644},
        {kDefaultsDir + "/tessel-rendezvous", 0644},
        // The password's folder: root's alone.
        {TESSEL_GATEWAY_CONF_DIR, 0700},
        {kMandir + "/man1/tesselweb.1.gz", 0644},
        {kMandir + "/man8/tessel-gateway.8.gz", 0644},
        {kMandir + "/man8/tessel-rendezvous.8.gz", 0644},
        {kDatadir + "/bash-completion/completions/tesselweb", 0644},
        {kDatadir + "/bash-completion/completions/tessel-gateway", 0644},
        {kDatadir + "/bash-completion/completions/tessel-rendezvous", 0644},
        {kDatadir + "/doc/tesselweb/README.md", 0644},
        {kDatadir + "/doc/tesselweb/copyright", 0644},
        {kDatadir + "/doc/tessel-gateway/README.md", 0644},
        {kDatadir + "/doc/tessel-gateway/copyright", 0644},
        {kDatadir + "/doc/tessel-rendezvous/README.md", 0644},
        {kDatadir + "/doc/tessel-rendezvous/copyright", 0644},
    };
    for (const Expected& e : expected) {
        struct stat st;
        ASSERT_EQ(stat((*root_ + e.path).c_str(), &st), 0) << e.path << " is not installed";
        if (e.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        }
    }
    // The man pages are the ones kept in the repository.
    ShellResult page = run_shell("zcat '" + *root_ + kMandir + "/man8/tessel-gateway.8.gz' | cmp - '" TESSEL_SOURCE_DIR
                                 "/man/tessel-gateway.8'");
    EXPECT_EQ(page.status, 0) << page.out;
}

// systemd's own check of each unit, against the installed program: it exits
// 0 even for unknown keys or values it ignores, so any line about the unit
// fails the test too. The root borrows this machine's units for the targets
// ours refer to.
TEST_F(InstallTest, UnitsPassSystemdAnalyzeVerify) {
    ShellResult link = run_shell("mkdir -p '" + *root_ + "/usr/lib/systemd' && ln -sfn /lib/systemd/system '" +
                                 *root_ + "/usr/lib/systemd/system'");
    ASSERT_EQ(link.status, 0) << link.out;
    for (const char* unit : {"tessel-gateway.service", "tessel-rendezvous.service"}) {
        SCOPED_TRACE(unit);
        ShellResult r = run_shell("systemd-analyze verify --man=no --root='" + *root_ + "' '" + *root_ + kUnitDir +
                                  "/" + unit + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("tessel"), std::string::npos) << r.out;
    }
}

// ExecStart as systemd builds it from the options file as installed: "$VAR"
// as a word of its own becomes the value's words (none when empty or unset),
// "%d" the credentials folder. With the options not filled in yet, the
// program must refuse with status 2, and the unit must not restart it then.
TEST_F(InstallTest, UnsetOptionsStopTheServiceForGood) {
    struct Case {
        const char* service;
        const char* options_variable;
    };
    const Case cases[] = {
        {"tessel-gateway", "TESSEL_GATEWAY_OPTS"},
        {"tessel-rendezvous", "TESSEL_RENDEZVOUS_OPTS"},
    };
    std::string credentials = *root_ + "/credentials";
    ASSERT_EQ(run_shell("mkdir -p '" + credentials + "' && echo secret > '" + credentials + "/password'").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        std::string unit = read_file(*root_ + kUnitDir + "/" + c.service + ".service");
        std::vector<std::string> exec = unit_values(unit, "ExecStart");
        ASSERT_EQ(exec.size(), 1u);
        EXPECT_EQ(unit_values(unit, "EnvironmentFile"),
                  std::vector<std::string>{kDefaultsDir + "/" + c.service});
        EXPECT_EQ(unit_values(unit, "Restart"), std::vector<std::string>{"on-failure"});
        EXPECT_EQ(unit_values(unit, "RestartPreventExitStatus"), std::vector<std::string>{"2"});
        EXPECT_EQ(unit_values(unit, "Type"), std::vector<std::string>{"notify"});

        ShellResult value = run_shell(std::string("set -a; . '") + *root_ + kDefaultsDir + "/" + c.service +
                                      "'; printf %s \"$" + c.options_variable + "\"");
        ASSERT_EQ(value.status, 0) << value.out;
        std::string command;
        for (const std::string& word : split_words(exec[0])) {
            // A braced variable is one argument even when empty.
            ASSERT_EQ(word.find("${"), std::string::npos) << exec[0];
            if (word == std::string("$") + c.options_variable) {
                for (const std::string& w : split_words(value.out)) command += " '" + w + "'";
                continue;
            }
            std::string arg = word;
            if (size_t at = arg.find("%d"); at != std::string::npos) arg.replace(at, 2, credentials);
            if (command.empty()) arg = *root_ + arg;
            command += " '" + arg + "'";
        }
        ShellResult run = run_shell(command);
        EXPECT_EQ(run.status, 2) << command << "\n" << run.out;
        EXPECT_NE(run.out.find(c.service), std::string::npos) << "no message: " << run.out;
    }
}

}  // namespace
