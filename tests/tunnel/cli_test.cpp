// tesselweb as a process: its input checks and texts, the status lines on a
// pipe, exit statuses, and the browser launch; and what all three programs
// answer alike on their command line.
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <poll.h>

namespace {

const char* kPassword = "correct horse";

// A password file only its owner may read, as the tool wants it.
std::string owner_file(const std::string& name, const std::string& text) {
    // The mode is set after the file is written, which leaves read and write for the owner and
    // nothing for group and others.
    std::string path = temp_file(name, text);
    chmod(path.c_str(), 0600);
    return path;
}

// One row of the refusal table. The message is the whole of standard error without its line end,
// so an extra line of output fails the case too.
struct InputCase {
    const char* name;
    std::vector<std::string> args;      // after "tesselweb connect"
    std::string message;
};

// Lets GoogleTest show a case by its name instead of dumping the bytes of the struct.
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class CliInput : public ::testing::TestWithParam<InputCase> {};

}  // namespace

TEST_P(CliInput, RefusedWithTheWindowsMessage) {
    const InputCase& c = GetParam();
    // The options common to all cases come first; a case adds its own and leaves out the one it is
    // about.
    std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--local-addresses", ""};
    for (const std::string& a : c.args) {
        // The table is built when the tests are registered, so it holds "@pw" as a mark, and the
        // password file is made here while the test runs.
        argv.push_back(a == "@pw" ? owner_file("pw", std::string(kPassword) + "\n") : a);
    }
    RunResult r = run_program(argv, 10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
}

// NoSerial and NoPasswordWithoutTerminal leave an option out, while the others give a value that
// cannot be used: an empty first line, a name where four numbers are needed, and a scheme without
// a port. The last two share one message, as both are faults of the address.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CliInput,
    ::testing::Values(
        InputCase{"NoSerial", {"--url", "http://10.0.0.1/", "--password-file", "@pw"},
                  "请输入网关序列号! (--serial is missing)"},
        InputCase{"NoPasswordWithoutTerminal", {"--serial", "S", "--url", "http://10.0.0.1/"},
                  "请输入网关组网密码! (no --password-file, and no terminal to ask on)"},
        InputCase{"EmptyPasswordFile", {"--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "/dev/null"},
                  "请输入网关组网密码! (the first line of /dev/null is empty)"},
        InputCase{"HostName", {"--serial", "S", "--url", "http://router/", "--password-file", "@pw"},
                  "输入网址有误! (--url takes SCHEME://A.B.C.D[:PORT][/PATH])"},
        InputCase{"NoDefaultPort", {"--serial", "S", "--url", "ftp://10.0.0.1/", "--password-file", "@pw"},
                  "输入网址有误! (--url takes SCHEME://A.B.C.D[:PORT][/PATH])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliUsage, HelpNamesEveryOptionAndPasswordsStayOffTheCommandLine) {
    RunResult r = run_program({TESSEL_CLI_BIN, "--help"}, 5000);
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--serial", "--url", "--server", "--password-file", "--fixed-port", "--auto-connect",
                            "--open-browser", "--local-addresses", "proxy", "--port", "--connect-timeout",
                            "--nat-keepalive"}) {
        // The option's name is streamed into the failure, since the loop would otherwise not tell
        // which one is absent from the help.
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
    // Every exit status, path kind and failure code the tool can show is explained.
    for (const char* told : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  ", "\n  6  ", "Type is",
                             " 1 its own address", " 2 its public address", " 3 a relay", " 4 a relay", "网关不在线！",
                             "网关密码错误！", "Ret:-2\n", "Ret:-3\n", "Ret:-4\n", "Ret:-5\n", "Ret:-6\n", "Ret:-7\n", "Ret:-8\n",
                             "Ret:-9\n"}) {
        // The line breaks in the searched texts matter: "\n  1  " finds an exit status at the
        // start of a line and not a 1 elsewhere, and "Ret:-2\n" needs the code to end its line.
        EXPECT_NE(r.out.find(told), std::string::npos) << told;
    }
    // --password is a beginning of --password-file. A parser that accepts shortened options would
    // take "x" as a file name, so this run shows that names must match whole.
    r = run_program({TESSEL_CLI_BIN, "connect", "--serial", "S", "--password", "x", "--url", "http://10.0.0.1/"}, 5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tesselweb: unknown option --password (see --help)\n") << "not taken for --password-file";
}

// Unlike InputCase, argv here starts with the program, because the table covers three of them, and
// both output streams are compared in full.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// No service is started for these runs, so the answers have to come from reading the command line
// alone.
TEST_P(ProgramCommandLine, AnswersAlike) {
    const CommandLineCase& c = GetParam();
    RunResult r = run_program(c.argv, 5000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Range cases sit one past the end: 65536 for a port up to 65535, and 61 for seconds up to 60. In
// CliConnectVersion, --version answers although the address is not given, and in
// CliValueIsTheNextOption, --serial must not swallow --url as its value. The adjacent string
// literals join TESSEL_VERSION into the expected line when the test is compiled.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramCommandLine,
    ::testing::Values(
        CommandLineCase{"CliVersion", {TESSEL_CLI_BIN, "--version"}, 0, "tesselweb " TESSEL_VERSION "\n", ""},
        CommandLineCase{"CliConnectVersion", {TESSEL_CLI_BIN, "connect", "--serial", "S", "--version"}, 0,
                        "tesselweb " TESSEL_VERSION "\n", ""},
        CommandLineCase{"GatewayVersion", {TESSEL_GATEWAY_BIN, "--version"}, 0, "tessel-gateway " TESSEL_VERSION "\n",
                        ""},
        CommandLineCase{"RendezvousVersion", {TESSEL_RENDEZVOUS_BIN, "--version"}, 0,
                        "tessel-rendezvous " TESSEL_VERSION "\n", ""},
        CommandLineCase{"CliValueIsTheNextOption", {TESSEL_CLI_BIN, "connect", "--serial", "--url", "http://10.0.0.1/"},
                        2, "", "tesselweb: option --serial needs a value, not --url (see --help)\n"},
        CommandLineCase{"CliProxyTakesNoUrl", {TESSEL_CLI_BIN, "proxy", "--serial", "S", "--url", "http://10.0.0.1/"}, 2,
                        "", "tesselweb: --url is not an option of proxy (see --help)\n"},
        CommandLineCase{"CliConnectTakesNoPort", {TESSEL_CLI_BIN, "connect", "--serial", "S", "--port", "8080"}, 2, "",
                        "tesselweb: --port is not an option of connect (see --help)\n"},
        CommandLineCase{"CliProxyPortOutOfRange", {TESSEL_CLI_BIN, "proxy", "--serial", "S", "--port", "65536"}, 2, "",
                        "tesselweb: --port takes a port 1..65535 (see --help)\n"},
        CommandLineCase{"CliOptionBeforeCommand", {TESSEL_CLI_BIN, "--fixed-port"}, 2, "",
                        "tesselweb: unknown option --fixed-port (see --help)\n"},
        CommandLineCase{"CliNatKeepaliveOutOfRange",
                        {TESSEL_CLI_BIN, "connect", "--serial", "S", "--nat-keepalive", "61"}, 2, "",
                        "tesselweb: --nat-keepalive takes whole seconds 0..60 (see --help)\n"},
        CommandLineCase{"CliNetcheckKeepsNoMappings", {TESSEL_CLI_BIN, "netcheck", "--nat-keepalive", "2"}, 2, "",
                        "tesselweb: --nat-keepalive is not an option of netcheck (see --help)\n"},
        CommandLineCase{"CliSecureSwitchesExcludeEachOther",
                        {TESSEL_CLI_BIN, "proxy", "--serial", "S", "--require-secure", "--no-extensions"}, 2, "",
                        "tesselweb: --require-secure and --no-extensions exclude each other (see --help)\n"},
        CommandLineCase{"CliNetcheckHasNoLogin", {TESSEL_CLI_BIN, "netcheck", "--require-secure"}, 2, "",
                        "tesselweb: --require-secure is not an option of netcheck (see --help)\n"},
        CommandLineCase{"GatewaySecureSwitchesExcludeEachOther",
                        {TESSEL_GATEWAY_BIN, "--server", "h", "--serial", "S", "--password-file", "/dev/null",
                         "--secure-only", "--no-extensions"},
                        2, "", "tessel-gateway: --secure-only and --no-extensions exclude each other (see --help)\n"},
        CommandLineCase{"GatewayNatKeepaliveNotANumber", {TESSEL_GATEWAY_BIN, "--nat-keepalive", "2s"}, 2, "",
                        "tessel-gateway: --nat-keepalive takes whole seconds 0..60 (see --help)\n"},
        CommandLineCase{"GatewayUnknownOption", {TESSEL_GATEWAY_BIN, "--frobnicate"}, 2, "",
                        "tessel-gateway: unknown option --frobnicate (see --help)\n"},
        CommandLineCase{"GatewayFlagWithValue", {TESSEL_GATEWAY_BIN, "--verbose=yes"}, 2, "",
                        "tessel-gateway: option --verbose takes no value (see --help)\n"},
        CommandLineCase{"RendezvousMissingValue", {TESSEL_RENDEZVOUS_BIN, "--listen"}, 2, "",
                        "tessel-rendezvous: option --listen needs a value (see --help)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliPort, FixedPortInUseIsAPortConflict) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is still 0, so the kernel picks a free one, and getsockname below reads back
    // which.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string url = "http://10.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
    // The test starts no server for this run; the conflict has to be reported without one.
    RunResult r = run_program({TESSEL_CLI_BIN, "connect", "--serial", "S", "--url", url, "--fixed-port",
                               "--password-file", owner_file("pw", "x\n"), "--server", "127.0.0.1:9",
                               "--local-addresses", ""},
                              10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "端口冲突，请取消固定端口选项! (local port " + std::to_string(ntohs(sa.sin_port)) + " is in use)\n");
    // Held open until the program has ended, or the port would be free when it tries to bind.
    close(busy);
}

// A full set of services for each test: the rendezvous starts first because the gateway needs its
// port, and the web server is what the tunnel leads to. Tests start the tool themselves, as their
// arguments differ.
class CliSystem : public ::testing::Test {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    std::string serial;

    void SetUp() override {
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        // The pid keeps serials of test processes running side by side apart.
        serial = "CLI" + std::to_string(getpid());
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial,
                                  temp_file("password", std::string(kPassword) + "\n")));
    }
    void TearDown() override {
        // Checked after each test, so a gateway that a client's behaviour brought down fails the
        // test that did it.
        EXPECT_EQ(gateway_stop(&gw), 0);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    // with_stderr: failures come on standard error, read here in line with the status.
    bool start_cli(ChildProcess* cli, const std::string& password, const std::string& to_serial,
                   const std::vector<std::string>& extra = {}, bool with_stderr = false) {
        std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--serial", to_serial, "--url",
                                         "http://127.0.0.1:" + std::to_string(web.port) + "/index.html",
                                         "--server", "127.0.0.1:" + std::to_string(rv.port),
                                         "--password-file", owner_file("pw", password + "\n"),
                                         "--local-addresses", ""};
        // Extra options go last, after the complete set needed to connect.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return child_start(cli, argv, with_stderr);
    }
};

TEST_F(CliSystem, ConnectsShowsStatusAndStopsOnSigterm) {
    ChildProcess cli;
    ASSERT_TRUE(start_cli(&cli, kPassword, serial));
    std::string url;
    ASSERT_TRUE(child_read_line(&cli, &url, 5000));
    // rfind from position 0 can match just at the start, so this is a prefix test that does not
    // search the rest of the line.
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    // "/index.html" has 11 characters: the path must be carried over unchanged while host and port
    // become local ones.
    EXPECT_EQ(url.substr(url.size() - 11), "/index.html");
    std::string line;
    ASSERT_TRUE(child_read_line(&cli, &line, 5000));
    EXPECT_EQ(line, "正在连接……");
    ASSERT_TRUE(child_wait_for(&cli, "Port:", &line, 20000));
    std::string port = url.substr(17, url.find('/', 17) - 17);
    EXPECT_EQ(line.rfind("Port:" + port + " Type:", 0), 0u) << line;
    EXPECT_NE(line.find(" Send:"), std::string::npos);
    EXPECT_NE(line.find("KB/s Recv:"), std::string::npos);

    std::string page;
    // Fetched from the tool's local port and compared with the file on disk, so the bytes have
    // made the whole way through the tunnel.
    ASSERT_EQ(curl({"-sf", url}, &page), 0);
    EXPECT_EQ(page, file_bytes(web.dir + "/site/index.html"));

    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

// Both programs holding the password write no core dump and keep the
// password's pages out of swap.
TEST_F(CliSystem, PasswordHoldersDumpNoCoreAndLockThePasswordsPages) {
    ChildProcess cli;
    ASSERT_TRUE(start_cli(&cli, kPassword, serial));
    std::string line;
    // The wait comes before /proc is read, so that both programs have taken in the password and
    // finished their set-up.
    ASSERT_TRUE(child_wait_for(&cli, "Port:", &line, 20000));
    for (int pid : {int(cli.pid), int(gw.proc.pid)}) {
        std::string limits = file_bytes("/proc/" + std::to_string(pid) + "/limits");
        std::string status = file_bytes("/proc/" + std::to_string(pid) + "/status");
        size_t core = limits.find("Max core file size");
        ASSERT_NE(core, std::string::npos) << limits;
        // The row reads label, soft limit, hard limit, unit. The label itself has spaces, so it is
        // cut off first and the next two words are the limits.
        std::istringstream fields(limits.substr(core + std::strlen("Max core file size")));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, "0") << pid;
        // With the hard limit at 0 too, an unprivileged process cannot raise the soft one again.
        EXPECT_EQ(hard, "0") << pid;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (The sanitizers' runtimes turn mlock into a no-op.)
        size_t locked = status.find("VmLck:");
        ASSERT_NE(locked, std::string::npos) << status;
        // "VmLck:" is 6 characters long; atol skips the blanks after it and stops at the unit, so
        // "VmLck:      8 kB" gives 8.
        EXPECT_GT(std::atol(status.c_str() + locked + 6), 0) << pid << " locks no memory";
#endif
    }
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

TEST_F(CliSystem, WrongPasswordExitsWithTheWindowsText) {
    ChildProcess cli;
    // The true joins standard error to the pipe; without it the refusal would go to the test's own
    // standard error and the wait below would time out.
    ASSERT_TRUE(start_cli(&cli, "wrong horse", serial, {}, true));
    std::string line;
    ASSERT_TRUE(child_wait_for(&cli, "网关密码错误！", &line, 20000));
    // No signal is sent: the tool must end by itself, with the status that belongs to a wrong
    // password.
    EXPECT_EQ(child_wait(&cli, 5000), 5);
}

TEST_F(CliSystem, OfflineGatewayExitsWithTheWindowsText) {
    ChildProcess cli;
    // No gateway registers under this serial, while the rendezvous does answer. That separates an
    // absent gateway from an unreachable server.
    ASSERT_TRUE(start_cli(&cli, kPassword, "NOBODY", {}, true));
    std::string line;
    ASSERT_TRUE(child_wait_for(&cli, "网关不在线！", &line, 20000));
    EXPECT_EQ(child_wait(&cli, 5000), 4);
}

TEST_F(CliSystem, AutoConnectKeepsGoingAfterAFailure) {
    ChildProcess cli;
    // The original login, whose refusal holds for a day (the secure login's
    // is retried on the normal schedule: FailureReport).
    ASSERT_TRUE(start_cli(&cli, "wrong horse", serial, {"--auto-connect", "--no-extensions"}, true));
    std::string line;
    ASSERT_TRUE(child_wait_for(&cli, "网关密码错误！", &line, 20000));
    // Read with child_read_line and not child_wait_for, so the notice must be the very next line
    // after the refusal.
    ASSERT_TRUE(child_read_line(&cli, &line, 1000));
    EXPECT_EQ(line.rfind("tesselweb: no new attempt for 24 h", 0), 0u) << line;
    // False means silence for a second, but also ended output. The status after SIGINT tells them
    // apart: a tool that had given up with 5, as in the test without --auto-connect, would fail
    // there.
    EXPECT_FALSE(child_read_line(&cli, &line, 1000)) << "nothing changes, and it does not exit: " << line;
    child_signal(&cli, SIGINT);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

TEST_F(CliSystem, OpenBrowserRunsXdgOpenOnceReady) {
    // A stand-in xdg-open that notes the address it was given.
    std::string dir = temp_dir();
    std::string noted = dir + "/opened";
    // The script appends, so a second launch would leave a second line and fail the comparison
    // below.
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << noted << "\n";
    chmod((dir + "/xdg-open").c_str(), 0755);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    ChildProcess cli;
    bool started = start_cli(&cli, kPassword, serial, {"--open-browser"});
    // The child took its environment at the fork, so the path can go back at once, and before the
    // assertion that may leave the test.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(started);
    std::string url, line;
    ASSERT_TRUE(child_read_line(&cli, &url, 5000));
    ASSERT_TRUE(child_wait_for(&cli, "Port:", &line, 20000));
    // The launch is not tied to the status line in time, so the file is polled for up to 100 x 20
    // ms = 2 s.
    for (int i = 0; i < 100 && file_bytes(noted).empty(); ++i) usleep(20000);
    EXPECT_EQ(file_bytes(noted), url + "\n");
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

TEST_F(CliSystem, ProxyServesHttpAndSocksOnItsPort) {
    // Chosen by the test, so that the printed address and the status line can be compared with a
    // known number.
    int port = free_tcp_port();
    ChildProcess cli;
    ASSERT_TRUE(child_start(&cli, {TESSEL_CLI_BIN, "proxy", "--serial", serial, "--port", std::to_string(port), "--server",
                                   "127.0.0.1:" + std::to_string(rv.port), "--password-file",
                                   owner_file("pw", std::string(kPassword) + "\n"), "--local-addresses", ""}));
    std::string line;
    ASSERT_TRUE(child_read_line(&cli, &line, 5000));
    EXPECT_EQ(line, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(child_wait_for(&cli, "Port:", &line, 20000));
    EXPECT_EQ(line.rfind("Port:" + std::to_string(port) + " Type:", 0), 0u) << line;

    std::string page = file_bytes(web.dir + "/site/index.html");
    std::string site = "http://localhost:" + std::to_string(web.port) + "/index.html";
    // One port must tell both protocols apart: --socks5-hostname speaks SOCKS 5 and hands over the
    // name unresolved, and -x speaks HTTP. With "localhost" in the address, both also make the
    // proxy deal with a name.
    for (const std::string how : {"--socks5-hostname", "-x"}) {
        // Proxies from the environment are off; these name theirs.
        RunResult r = run_program({"/usr/bin/curl", "-sf", how, "127.0.0.1:" + std::to_string(port), site}, 30000,
                                  {"NO_PROXY=", "no_proxy="});
        EXPECT_EQ(r.status, 0) << how;
        EXPECT_EQ(r.out, page) << how;
    }
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

namespace {

// netcheck: the session alone, one fact a line, then exit 0; 3 when no
// server answers. On loopback both servers see 127.0.0.1 and the session's
// own port, and every test socket hears the second server: full cone.
// The proxy on a port of its own, with standard error read in line; waits
// until it is ready.
void start_proxy(ChildProcess* cli, int port, int rv_port, const std::string& serial) {
    // An ASSERT needs a function returning void and leaves just this one, so callers check
    // HasFatalFailure before going on.
    ASSERT_TRUE(child_start(cli,
                            {TESSEL_CLI_BIN, "proxy", "--serial", serial, "--port", std::to_string(port), "--server",
                             "127.0.0.1:" + std::to_string(rv_port), "--password-file",
                             owner_file("pw", std::string(kPassword) + "\n"), "--local-addresses", ""},
                            true));
    std::string line;
    ASSERT_TRUE(child_wait_for(cli, "Port:", &line, 20000));
}

// A page fetched through the proxy on a fresh connection.
std::string fetch_through_proxy(int port, int web_port) {
    int s = connect_local(port);
    if (s < 0) return "";
    std::string get = "GET http://127.0.0.1:" + std::to_string(web_port) +
                      "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // If the proxy has closed the connection, MSG_NOSIGNAL turns the SIGPIPE that would end the
    // test process into an error.
    send(s, get.data(), get.size(), MSG_NOSIGNAL);
    std::string reply = read_available(s, 10000);
    close(s);
    return reply;
}

// True when the peer closed the socket within the time.
bool closed_within(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    char byte;
    // poll reports a close as readable, so the read decides: 0 is an orderly end and a negative
    // result a reset, both closed, while a byte means that the peer is still talking. On a
    // time-out poll gives 0 and the answer is false.
    return poll(&p, 1, timeout_ms) == 1 && recv(s, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Seconds of CPU the process has used.
double cpu_seconds(pid_t pid) {
    std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in brackets as the second field and may itself hold blanks or
    // brackets, so counting starts after the last one.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Skipping ") " makes the first word read field 3. Fields 14 and 15 are user and system time
    // in clock ticks: 150 and 50 at 100 ticks a second give 2.0 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// More browser connections than one wait can watch: the ones over the limit
// are closed at once and said so; the first ones are still served.
TEST_F(CliSystem, ConnectionsOverTheLimitAreClosedAtOnce) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rlimit raised = files;
    // An unprivileged process may raise its soft limit up to the hard one, so the smaller of that
    // and 4096 is asked for.
    raised.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    // This process holds one socket for each connection, and the 200 leaves room for the other
    // descriptors open on either side.
    ASSERT_GE(raised.rlim_cur, rlim_t(TUNNEL_CONNS_MAX + 200)) << "the open-files limit is too low for this test";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int port = free_tcp_port();
    ChildProcess cli;
    start_proxy(&cli, port, rv.port, serial);   // inherits the raised limit
    if (HasFatalFailure()) return;

    // In proxy mode a connection waits up to 5 s for its request without
    // reaching the gateway: all of them are open at once.
    const int extra = 5;
    std::vector<int> socks;
    // The kernel completes a connection before the program accepts it, so the ones over the limit
    // connect as well and the refusal shows later, as a close.
    for (int i = 0; i < TUNNEL_CONNS_MAX + extra; ++i) {
        int s = connect_local(port);
        ASSERT_GE(s, 0) << i;
        socks.push_back(s);
    }
    // Connections are made one after another, so the last five are the ones over the limit.
    for (int i = TUNNEL_CONNS_MAX; i < TUNNEL_CONNS_MAX + extra; ++i) {
        EXPECT_TRUE(closed_within(socks[size_t(i)], 3000)) << "connection " << i;
    }
    std::string get = "GET http://127.0.0.1:" + std::to_string(web.port) +
                      "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Socket 0 has been idle since the start. A reply on it shows that newcomers were turned away
    // and no older connection was dropped for them.
    ASSERT_EQ(send(socks[0], get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    EXPECT_NE(read_available(socks[0], 10000).find("200 OK"), std::string::npos) << "the oldest is served";
    // Said in one line or spread over a few status rounds.
    int said = 0;
    std::string line;
    while (said < extra && child_read_line(&cli, &line, 3000)) {
        if (line.find(" closed at once: " + std::to_string(int(TUNNEL_CONNS_MAX)) + " are open") != std::string::npos) {
            // Each such line starts with its count, which atoi reads up to the first non-digit.
            // Lines with 3 and then 2 add up to the 5 expected; other status lines are passed
            // over.
            said += std::atoi(line.c_str());
        }
    }
    EXPECT_EQ(said, extra);
    for (int s : socks) close(s);
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
    setrlimit(RLIMIT_NOFILE, &files);
}

// Out of descriptors, the proxy rests instead of spinning on its listener,
// says why, and serves again once connections go.
TEST_F(CliSystem, OutOfDescriptorsRestsAndRecovers) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rlimit low = files;
    // Below the 300 connections made later, so the proxy must run out whatever else it has open.
    low.rlim_cur = 256;
    int port = free_tcp_port();
    ChildProcess cli;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    start_proxy(&cli, port, rv.port, serial);   // inherits the low limit
    // Put back right after the start, because the test process needs 300 sockets of its own.
    setrlimit(RLIMIT_NOFILE, &files);
    if (HasFatalFailure()) return;

    std::vector<int> socks;
    // Results are not checked here, as the proxy is meant to fall behind; its own message below is
    // the evidence.
    for (int i = 0; i < 300; ++i) socks.push_back(connect_local(port));
    std::string line;
    EXPECT_TRUE(child_wait_for(&cli, "out of file descriptors", &line, 3000));
    double before = cpu_seconds(cli.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A loop retrying accept without rest would use nearly the whole 2 s of one core; a quarter of
    // that is the bound.
    EXPECT_LT(cpu_seconds(cli.pid) - before, 0.5) << "spins while out of descriptors";

    for (int s : socks) close(s);
    std::string reply;
    // The proxy may still be resting or clearing closed connections, so one failed fetch proves
    // nothing; up to 20 are tried until one succeeds.
    for (int i = 0; i < 20 && reply.find("200 OK") == std::string::npos; ++i) {
        reply = fetch_through_proxy(port, web.port);
    }
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    child_signal(&cli, SIGTERM);
    EXPECT_EQ(child_wait(&cli, 5000), 0);
}

TEST(CliNetcheck, PrintsTheSessionsFindingsOrTellsTheServerIsUnreachable) {
    Rendezvous rv;
    ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
    std::string port = std::to_string(rv.port);
    RunResult r = run_program({TESSEL_CLI_BIN, "netcheck", "--server", "127.0.0.1:" + port, "--local-addresses", "",
                               "--timeout", "10"},
                              20000);
    // Stopped before the checks, and its port is used again below as one where nobody answers.
    rendezvous_stop(&rv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> facts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        if (key == "server" || key == "second") key = line.substr(0, line.find(' ', space + 1));
        facts[key] = line;
    }
    EXPECT_EQ(facts.count("server 127.0.0.1:" + port), 1u) << r.out;
    // A key that was not printed yields an empty string here, so the check fails with the whole
    // output shown.
    EXPECT_NE(facts["server 127.0.0.1:" + port].find(" rtt "), std::string::npos) << r.out;
    EXPECT_NE(facts["server 127.0.0.2:" + port].find(" ms"), std::string::npos) << r.out;
    EXPECT_EQ(facts["public"].rfind("public 127.0.0.1:", 0), 0u) << r.out;
    EXPECT_EQ(facts["public"], "public 127.0.0.1:" + facts["local-port"].substr(11)) << r.out;
    EXPECT_EQ(facts["nat"], "nat full cone") << r.out;
    EXPECT_EQ(facts["nat-type"], "nat-type 2") << r.out;
    EXPECT_EQ(facts["session"], "session alive") << r.out;
    EXPECT_EQ(facts["ready-s"].rfind("ready-s ", 0), 0u) << r.out;
    // Recorded in the test report without a bound, since the time depends on the machine.
    RecordProperty("netcheck_ready_s", facts["ready-s"].substr(facts["ready-s"].find(' ') + 1));
    EXPECT_EQ(facts["second socket"], "second socket keeps port: yes") << r.out;

    // Nothing listens on the port: exit 3, and why on standard error.
    r = run_program({TESSEL_CLI_BIN, "netcheck", "--server", "127.0.0.1:" + port, "--local-addresses", "",
                     "--timeout", "2"},
                    20000);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
    // Findings are for standard output and failures for standard error, so a script reading the
    // facts gets none from a failed run.
    EXPECT_EQ(r.out, "");
    // Options of the other commands are not netcheck's, nor is --timeout theirs.
    r = run_program({TESSEL_CLI_BIN, "netcheck", "--serial", "S"}, 5000);
    EXPECT_EQ(r.status, 2);
    r = run_program({TESSEL_CLI_BIN, "proxy", "--serial", "S", "--timeout", "3"}, 5000);
    EXPECT_EQ(r.status, 2);
}

}  // namespace
