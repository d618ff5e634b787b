// What tesselweb and tessel-gateway tell the user when something goes wrong,
// as real processes: each case names the message, the stream it comes on,
// how soon, and the exit status.
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Thirteen characters, well under the 31-byte limit the cases quote. Gateways started by these
// tests use it, so "@pw" is the matching password and "@pw-wrong" the refused one.
const char* kPassword = "correct horse";

// ---- a process with its two output streams apart, each line timed ---------

struct OutLine {
    // Taken when watched_read splits the line off, not when the process wrote it. A line that
    // waited in the pipe while the test was busy elsewhere carries the later time.
    int ms;                     // since the start
    char stream;                // 'o' standard output, 'e' standard error
    std::string text;
};

// One child process and everything it has printed so far. The watched_ functions fill it in:
// start, then any number of reads or waits, then finish, which reaps the child.
struct Watched {
    pid_t pid = -1;
    int fd[2] = {-1, -1};       // its standard output and error
    // Per stream, the bytes after the last newline. They become a line only when the newline
    // arrives; text a process leaves unterminated at its end stays here and no search sees it.
    std::string partial[2];
    std::vector<OutLine> lines;
    Clock::time_point started;
    // The value -2 doubles as "still to be reaped", which is what the destructor tests before it
    // kills.
    int status = -2;            // exit status once reaped; -1 killed

    Watched() = default;
    // A copy would kill the same process and close the same descriptors a second time.
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    // An ASSERT can leave a test in the middle, so the child is killed and reaped here unless
    // watched_finish has already done it.
    ~Watched() {
        if (pid > 0 && status == -2) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
};

// Starts it in a session of its own (no terminal), standard input /dev/null.
bool watched_start(Watched* w, const std::vector<std::string>& argv) {
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends when the child execs. The copies dup2 makes on
    // descriptors 1 and 2 do not inherit the flag, so those stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    w->started = Clock::now();
    w->pid = fork();
    if (w->pid < 0) return false;
    if (w->pid == 0) {
        // Leaving the test's session takes away its controlling terminal, so the program cannot
        // reach /dev/tty even when the tests run from a shell. The case NoPasswordAndNoTerminal
        // depends on this.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The pointers borrow from argv, which outlives the exec. execv wants a null pointer at
        // the end, and it searches no PATH, so the first word has to be the path of the binary.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 matches no status a case expects.
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would stay open after the child is gone
    // and watched_read would not see them end.
    close(out[1]);
    close(err[1]);
    w->fd[0] = out[0];
    w->fd[1] = err[0];
    return true;
}

// The same clock and origin as OutLine::ms and Expect::within_ms, so the three can be compared
// directly.
int since_start(const Watched* w) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w->started).count());
}

// Reads for at most timeout_ms; false once both streams have ended.
bool watched_read(Watched* w, int timeout_ms) {
    // A stream that has ended has descriptor -1, which poll ignores, so the array can keep both
    // places and index i still tells output from error.
    pollfd fds[2] = {{w->fd[0], POLLIN, 0}, {w->fd[1], POLLIN, 0}};
    if (w->fd[0] < 0 && w->fd[1] < 0) return false;
    // A timeout or an interrupted poll also counts as "not ended yet"; callers keep their own
    // deadline and simply call again.
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP can come without POLLIN once the writer is gone and the pipe is empty. The read
        // must still happen then, because its 0 is what marks the stream as ended.
        if (w->fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(w->fd[i], buf, sizeof buf);
        if (n <= 0) {
            close(w->fd[i]);
            w->fd[i] = -1;
            continue;
        }
        w->partial[i].append(buf, size_t(n));
        // One read may bring several lines or part of one. With "a\nb" the line "a" is stored and
        // "b" waits in partial until a later read completes it.
        for (size_t end; (end = w->partial[i].find('\n')) != std::string::npos;) {
            w->lines.push_back({since_start(w), i == 0 ? 'o' : 'e', w->partial[i].substr(0, end)});
            w->partial[i].erase(0, end + 1);
        }
    }
    return true;
}

// Searches from the first line each time, so it also finds lines read long ago, and two different
// texts may be met by the same line. The pointer goes into w->lines and is good only until the
// next read appends to it.
const OutLine* find_line(const Watched* w, char stream, const std::string& text) {
    for (const OutLine& l : w->lines) {
        if (l.stream == stream && l.text.find(text) != std::string::npos) return &l;
    }
    return nullptr;
}

// Reads until a line on that stream contains the text, for at most timeout_ms.
const OutLine* watched_wait(Watched* w, char stream, const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks before reading, so a line that is already there is returned at once, even with a
        // timeout of zero or less.
        if (const OutLine* l = find_line(w, stream, text)) return l;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // Reading in slices of at most 100 ms keeps the deadline close. When both streams have
        // ended nothing more can come, so the wait stops early instead of running out its time.
        if (left <= 0 || !watched_read(w, left < 100 ? left : 100)) return find_line(w, stream, text);
    }
}

// Reads to the end and reaps it; killed after timeout_ms. Its exit status.
int watched_finish(Watched* w, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Output is drained while waiting, which also keeps the child from blocking on a full pipe
    // before it can exit.
    while (Clock::now() < deadline && watched_read(w, 100)) {
    }
    int st = 0;
    // Its output ends a moment before it can be reaped.
    pid_t done = 0;
    while ((done = waitpid(w->pid, &st, WNOHANG)) == 0 && Clock::now() < deadline) usleep(10000);
    // Still running at the deadline, or not waitable. After the kill the second waitpid blocks
    // until the child is collected, and setting status keeps the destructor from signalling a
    // process id that may since belong to another process.
    if (done != w->pid) {
        kill(w->pid, SIGKILL);
        waitpid(w->pid, &st, 0);
        w->status = -1;
        return -1;
    }
    // Death by a signal gives -1 as well, so a crash cannot pass for one of the expected statuses,
    // which are all 0 or more.
    w->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return w->status;
}

// For failure messages: one line each as time, stream and text, such as "1203 e: some text".
std::string all_lines(const Watched* w) {
    std::string s;
    for (const OutLine& l : w->lines) s += std::to_string(l.ms) + " " + l.stream + ": " + l.text + "\n";
    return s;
}

// ---- the cases ----------------------------------------------------------------

enum class Server {
    None,           // options refused before anything starts
    PortClosed,     // a loopback UDP port with nothing on it: ICMP port unreachable
    Silent,         // a loopback UDP socket that reads nothing and answers nothing
    NoName,         // a name the resolver refuses without asking anyone
    Later,          // nothing at first; our rendezvous service starts on that port later
    System,         // our rendezvous service, nginx and our gateway
};

enum class Then {
    Exit,           // wait for it to end by itself
    Stop,           // SIGINT once every line was seen
    Fetch,          // one request to the local port once connected, then SIGINT
    Burst,          // kBurst connections at once once connected, then SIGINT
    StopGateway,    // SIGTERM to the gateway once connected
    StartServer,    // start the rendezvous service once the first line was seen, then SIGINT
};

enum {
    kBurst = 20,
};

struct Expect {
    char stream;            // 'o' or 'e'
    std::string text;       // a line containing it
    // Counted from the start of the process, not from the line before it, so the limits of a case
    // do not add up.
    int within_ms;          // from the start
};

struct Case {
    const char* name;
    bool gateway;           // tessel-gateway is the program under test, else tesselweb
    Server server;
    // Words starting with "@" are placeholders that fill replaces. For tesselweb the first word is
    // the subcommand; for the gateway every word is an option or its value.
    std::vector<std::string> args;
    Then then;
    // Waited for in this order, but each search covers all lines so far, so the order in which the
    // program printed them is not checked.
    std::vector<Expect> expect;
    // In the table below, 0 follows a requested stop, 2 refused options or passwords, 3 giving up
    // on the rendezvous server, 4 a gateway that is offline, 5 a refused password and 6 a lost
    // link.
    int status;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string long_name() {
    // A label longer than 63 characters: refused by the resolver itself.
    return std::string(70, 'x') + ".invalid";
}

std::string password_file(const std::string& text, mode_t mode = 0600) {
    // The mode is set explicitly after writing, so neither the umask nor the mode temp_file uses
    // decides what the program sees.
    std::string path = temp_file("pw", text + "\n");
    chmod(path.c_str(), mode);
    return path;
}

// Holds a UDP port: bound and silent, or freed again so that nothing is on it.
struct UdpPort {
    int sock = -1;
    int port = 0;
    explicit UdpPort(bool keep) {
        port = free_udp_port_pair();
        // With nothing bound, a datagram to this loopback port is answered by the kernel with ICMP
        // port unreachable, which the sender sees as "Connection refused".
        if (!keep) return;
        // A bound socket that is not read makes the kernel queue the datagrams without any error,
        // so the sender gets neither an answer nor a refusal.
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~UdpPort() {
        if (sock >= 0) close(sock);
    }
};

class FailureReport : public ::testing::TestWithParam<Case> {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    // The process id keeps the serials of test processes running side by side apart.
    std::string serial = "FAIL" + std::to_string(getpid());
    // Chosen once per test, so the "@closed-url" argument and the "@closed" in an expected text
    // name the same port.
    int closed_tcp = free_tcp_port();

    void TearDown() override {
        // Only cases with Server::System start a gateway here. It is stopped before the web server
        // and the rendezvous service it works with.
        if (gw.proc.pid > 0) gateway_stop(&gw);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    // Replaces an argument only when the whole word matches, and passes everything else through.
    // Each password placeholder writes its own file.
    std::string fill(const std::string& a, const std::string& server) {
        if (a == "@server") return server;
        if (a == "@serial") return serial;
        if (a == "@pw") return password_file(kPassword);
        if (a == "@pw-wrong") return password_file("wrong horse");
        if (a == "@pw-open") return password_file(kPassword, 0644);
        if (a == "@pw-group") return password_file(kPassword, 0640);
        // 32 bytes, one more than a login carries.
        if (a == "@pw-long") return password_file(std::string(32, 'p'));
        // Meaningful only with Server::System, since no other case starts the web server.
        if (a == "@web") return "http://127.0.0.1:" + std::to_string(web.port) + "/index.html";
        if (a == "@closed-url") return "http://127.0.0.1:" + std::to_string(closed_tcp) + "/";
        return a;
    }

    // The texts of a case name ports that exist only now.
    std::string fill_text(std::string t, int server_port) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"@port", std::to_string(server_port)},
                                  {"@closed", std::to_string(closed_tcp)},
                                  {"@name", long_name()}}) {
            // Ends because no replacement contains its own key: two are digits only and the third
            // is a run of x with ".invalid".
            for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
        }
        return t;
    }
};

// The local port from the first line of tesselweb ("http://127.0.0.1:PORT/...").
int local_port(const Watched* w) {
    for (const OutLine& l : w->lines) {
        size_t at = l.text.find("127.0.0.1:");
        if (l.stream == 'o' && at != std::string::npos) return std::atoi(l.text.c_str() + at + 10);
    }
    // No address printed yet. The callers first wait for the "Port:" line on standard output.
    return 0;
}

}  // namespace

// Sets up the server side, starts the program, waits for each expected line and acts in between,
// then ends the program and checks status and output as a whole.
TEST_P(FailureReport, SaysWhatWentWrong) {
    const Case& c = GetParam();
    // Lives for the whole test, so in the Silent case the port stays bound until the program has
    // ended.
    UdpPort udp(c.server == Server::Silent);
    std::string server;
    int server_port = udp.port;
    switch (c.server) {
    case Server::None:
    case Server::PortClosed:
    case Server::Silent:
    case Server::Later: server = "127.0.0.1:" + std::to_string(udp.port); break;
    case Server::NoName: server = long_name() + ":" + std::to_string(udp.port); break;
    case Server::System:
        // The order matters: the gateway is given the port the rendezvous service got. The program
        // under test is started last, further down.
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial, password_file(kPassword)));
        // From here "@port" in expected texts means the real rendezvous service, not the spare UDP
        // port.
        server_port = rv.port;
        server = "127.0.0.1:" + std::to_string(rv.port);
        break;
    }
    std::vector<std::string> argv;
    if (c.gateway) {
        argv = {TESSEL_GATEWAY_BIN, "--local-addresses", ""};
    } else {
        // The subcommand has to come before the options, so it is taken out of args here and the
        // loop below starts at 1. {"connect", "--serial", "S"} becomes: binary, connect,
        // --local-addresses, "", --serial, S.
        argv = {TESSEL_CLI_BIN, c.args.at(0), "--local-addresses", ""};
    }
    for (size_t i = c.gateway ? 0 : 1; i < c.args.size(); ++i) argv.push_back(fill(c.args[i], server));

    Watched w;
    ASSERT_TRUE(watched_start(&w, argv));
    // Apart from rv because it must listen on udp.port, the address the program has already been
    // trying without success.
    Rendezvous later;
    bool acted = false;
    // An ASSERT in here leaves only the lambda, not the test; the failure is recorded and the
    // steps below still run, so the program is stopped and its output reported.
    auto act = [&] {
        acted = true;
        switch (c.then) {
        case Then::Fetch: {
            int s = connect_local(local_port(&w));
            ASSERT_GE(s, 0);
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            // The -1 leaves out the terminating null byte of the array.
            ASSERT_EQ(send(s, req, sizeof req - 1, 0), ssize_t(sizeof req - 1));
            EXPECT_EQ(read_available(s, 5000), "") << "the gateway refuses: nothing comes back";
            close(s);
            break;
        }
        case Then::Burst: {
            std::vector<int> socks;
            // All are opened before any is read, so the refusals crowd together. One at a time
            // they might be slow enough to be reported singly, and no count would appear.
            for (int i = 0; i < kBurst; ++i) socks.push_back(connect_local(local_port(&w)));
            for (int s : socks) {
                read_available(s, 5000);
                close(s);
            }
            break;
        }
        case Then::StopGateway: EXPECT_EQ(gateway_stop(&gw), 0); break;
        case Then::StartServer:
            ASSERT_TRUE(child_start(&later.proc, {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1", "--port",
                                                  std::to_string(udp.port)}));
            break;
        default: break;
        }
    };
    for (size_t i = 0; i < c.expect.size(); ++i) {
        const Expect& e = c.expect[i];
        std::string text = fill_text(e.text, server_port);
        // What remains of the limit plus 100 ms: with a limit of 5000 and 1200 ms gone, 3900. The
        // extra lets a line that is slightly late be found, so that the check below reports its
        // actual time.
        const OutLine* l = watched_wait(&w, e.stream, text, e.within_ms - since_start(&w) + 100);
        // Later steps build on this line, so the test stops here; the destructor of w then ends
        // the program.
        ASSERT_NE(l, nullptr) << "no line with \"" << text << "\" on " << (e.stream == 'o' ? "stdout" : "stderr")
                              << " within " << e.within_ms << " ms; got:\n"
                              << all_lines(&w);
        EXPECT_LE(l->ms, e.within_ms) << text;
        // The first line is all some actions need to wait for.
        if (i == 0 && c.then == Then::StartServer) act();
        // These actions need the local port to be open, which a line beginning with "Port:" shows.
        // They run inside the loop because the next expected line is their result, so such a case
        // must list "Port:" among its lines.
        if (!acted && (c.then == Then::Fetch || c.then == Then::Burst || c.then == Then::StopGateway) &&
            l->text.rfind("Port:", 0) == 0) {
            act();
        }
    }
    if (c.then == Then::Burst) {
        // A count still held is told within the next second.
        for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) watched_read(&w, 100);
    }
    // In the two excluded cases the program must end by itself, and a signal could replace the
    // status being tested.
    if (c.then != Then::Exit && c.then != Then::StopGateway) kill(w.pid, SIGINT);
    int status = watched_finish(&w, 10000);
    EXPECT_EQ(status, c.status) << all_lines(&w);
    // Status lines are bare: nothing on standard output names the program.
    for (const OutLine& l : w.lines) {
        // Standard error is left out of this check, since messages there do begin with the
        // program's name.
        if (l.stream == 'o') {
            EXPECT_EQ(l.text.find("tesselweb"), std::string::npos) << l.text;
        }
    }
    if (c.then == Then::Burst) {
        // Every refused connection is told, one line each or counted, and
        // no more than a few lines come in any second.
        int single = 0, counted = 0;
        std::vector<int> times;
        for (const OutLine& l : w.lines) {
            if (l.stream != 'e' || l.text.find("closed by the gateway before any data") == std::string::npos) continue;
            times.push_back(l.ms);
            // A refusal reported singly starts with the target; a summary starts with its number,
            // which atoi reads. Three single lines and one "17 more connections closed ..." make
            // 20. A line of neither form adds 0 and so breaks the sum.
            if (l.text.rfind("connection to 10.0.0.5:80 ", 0) == 0) ++single;
            else counted += std::atoi(l.text.c_str());
        }
        EXPECT_EQ(single + counted, int(kBurst)) << all_lines(&w);
        // Twenty single lines would also give the right sum, so the summary is demanded
        // separately.
        EXPECT_GT(counted, 0);
        // Compares each line with the third before it, so no four lines fit into 800 ms. Times
        // 100, 110, 120 and 1100 pass with a gap of 1000; 900 in place of 1100 gives exactly 800
        // and fails. Staying below a full second allows for the times being those of reading.
        for (size_t i = 3; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 3], 800) << all_lines(&w);
    }
}

// Fields run in the order of Case: name, gateway, server, args, then, expect, status. The name
// becomes the end of the test's name, so it must be unique and made of letters and digits, as
// googletest demands.
INSTANTIATE_TEST_SUITE_P(
    Situations, FailureReport,
    ::testing::Values(
        // The rendezvous server: said within 5 s, named with its cause; the
        // tool gives up after --connect-timeout with its own status.
        Case{"ServerPortClosed", false, Server::PortClosed,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw", "--server", "@server",
              "--connect-timeout", "3"},
             Then::Exit,
             {{'o', "正在连接……", 2000},
              {'e', "tesselweb: rendezvous server 127.0.0.1:@port does not answer: Connection refused (ICMP port "
                    "unreachable); still trying", 5000},
              {'e', "tesselweb: gave up after 3 s (--connect-timeout): rendezvous server 127.0.0.1:@port does not "
                    "answer", 6000}},
             3},
        Case{"ServerNameDoesNotResolve", false, Server::NoName,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw", "--server", "@server",
              "--connect-timeout", "2"},
             Then::Exit,
             {{'e', "tesselweb: rendezvous server @name:@port: the name does not resolve (", 5000},
              {'e', "gave up after 2 s", 5000}},
             3},
        Case{"ServerSilent", false, Server::Silent,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw", "--server", "@server",
              "--connect-timeout", "6"},
             Then::Exit,
             {{'e', "tesselweb: rendezvous server 127.0.0.1:@port does not answer: no answer for ", 5000},
              {'e', "gave up after 6 s", 8000}},
             3},
        Case{"ServerComesBack", false, Server::Later,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw", "--server", "@server",
              "--auto-connect"},
             Then::StartServer,
             {{'e', "does not answer: Connection refused (ICMP port unreachable); still trying", 5000},
              {'e', "tesselweb: rendezvous server 127.0.0.1:@port answers again", 15000}},
             0},
        Case{"ServerIpv6", false, Server::None,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--server", "[::1]:8888"},
             Then::Exit,
             {{'e', "tesselweb: --server: IPv6 is not supported; give an IPv4 address or a host name (see --help)",
               2000}},
             2},
        Case{"ServerMalformed", false, Server::None,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--server", "rv/1:8888"},
             Then::Exit,
             {{'e', "--server: \"rv/1\" is neither an IPv4 address nor a host name", 2000}},
             2},

        // The gateway and its answers: the system's text, then why.
        Case{"GatewayOffline", false, Server::System,
             {"connect", "--serial", "NOBODY", "--url", "@web", "--password-file", "@pw", "--server", "@server"},
             Then::Exit,
             {{'e', "网关不在线！ (the gateway is not online: the rendezvous service does not know its serial)", 20000}},
             4},
        Case{"PasswordRefused", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@web", "--password-file", "@pw-wrong", "--server", "@server",
              "--no-extensions"},
             Then::Exit,
             {{'e', "网关密码错误！ (the gateway refused the password)", 20000}},
             5},
        Case{"PasswordRefusedAutoConnect", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@web", "--password-file", "@pw-wrong", "--server", "@server",
              "--auto-connect", "--no-extensions"},
             Then::Stop,
             {{'e', "网关密码错误！ (the gateway refused the password)", 20000},
              {'e', "tesselweb: no new attempt for 24 h after a refused password; correct the password", 21000}},
             0},
        // The secure login's refusal may come from an impostor: no day-long hold.
        Case{"SecureLoginRefused", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@web", "--password-file", "@pw-wrong", "--server", "@server"},
             Then::Exit,
             {{'e',
               "网关密码错误！ (the secure login failed: the password was refused, or the gateway is not the real one)",
               20000}},
             5},
        Case{"SecureLoginRefusedAutoConnect", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@web", "--password-file", "@pw-wrong", "--server", "@server",
              "--auto-connect"},
             Then::Stop,
             {{'e', "网关密码错误！ (the secure login failed", 20000}, {'e', "tesselweb: retrying in ", 21000}},
             0},
        Case{"OfflineAutoConnectSaysWhenItRetries", false, Server::System,
             {"connect", "--serial", "NOBODY", "--url", "@web", "--password-file", "@pw", "--server", "@server",
              "--auto-connect"},
             Then::Stop,
             {{'e', "网关不在线！", 20000}, {'e', "tesselweb: retrying in ", 21000}},
             0},
        Case{"LinkLost", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@web", "--password-file", "@pw", "--server", "@server"},
             Then::StopGateway,
             {{'o', "Port:", 20000}, {'e', "连接失败 Ret:-4 (the gateway closed the link)", 30000}},
             6},

        // Connections the gateway refuses, as ssh -L reports failed opens.
        Case{"TargetPortClosed", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "@closed-url", "--password-file", "@pw", "--server",
              "@server"},
             Then::Fetch,
             {{'o', "Port:", 20000}, {'e', "connection to 127.0.0.1:@closed closed by the gateway before any data", 30000}},
             0},
        Case{"TargetNotAllowed", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "http://10.0.0.5/", "--password-file", "@pw", "--server",
              "@server"},
             Then::Fetch,
             {{'o', "Port:", 20000}, {'e', "connection to 10.0.0.5:80 closed by the gateway before any data", 30000}},
             0},
        Case{"RefusedBurstIsCounted", false, Server::System,
             {"connect", "--serial", "@serial", "--url", "http://10.0.0.5/", "--password-file", "@pw", "--server",
              "@server"},
             Then::Burst,
             {{'o', "Port:", 20000}, {'e', "more connections closed by the gateway before any data", 30000}},
             0},
        Case{"HttpsUrl", false, Server::PortClosed,
             {"connect", "--serial", "S", "--url", "https://10.0.0.1/admin", "--password-file", "@pw", "--server",
              "@server", "--connect-timeout", "1"},
             Then::Exit,
             {{'o', "https://127.0.0.1:", 2000},
              {'e', "tesselweb: note: the browser speaks TLS through this port to 10.0.0.1:443; the server's "
                    "certificate names that server, not 127.0.0.1",
               2000}},
             3},

        // Passwords.
        Case{"PasswordTooLong", false, Server::None,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw-long"},
             Then::Exit,
             {{'e', "is longer than the 31 bytes a login carries", 2000}},
             2},
        Case{"PasswordFileOthersMayRead", false, Server::PortClosed,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw-open", "--server",
              "@server", "--connect-timeout", "1"},
             Then::Exit,
             {{'e', "tesselweb: warning: the password file ", 2000}, {'e', "can be read by others (mode 0644); chmod 600", 2000}},
             3},
        Case{"PasswordFileGroupMayRead", false, Server::PortClosed,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/", "--password-file", "@pw-group", "--server",
              "@server", "--connect-timeout", "1"},
             Then::Exit,
             {{'e', "can be read by its group (mode 0640)", 2000}},
             3},
        Case{"NoPasswordAndNoTerminal", false, Server::None,
             {"connect", "--serial", "S", "--url", "http://10.0.0.1/"},
             Then::Exit,
             {{'e', "请输入网关组网密码! (no --password-file, and no terminal to ask on)", 2000}},
             2},

        // The gateway: never gives up on the rendezvous server, says so.
        Case{"GatewayServerPortClosed", true, Server::PortClosed,
             {"--server", "@server", "--serial", "G1", "--password-file", "@pw"},
             Then::Stop,
             {{'e', "tessel-gateway: warning: rendezvous server 127.0.0.1:@port does not answer: Connection refused "
                    "(ICMP port unreachable); still trying", 5000}},
             0},
        Case{"GatewayServerNameDoesNotResolve", true, Server::NoName,
             {"--server", "@server", "--serial", "G1", "--password-file", "@pw"},
             Then::Stop,
             {{'e', "rendezvous server @name:@port: the name does not resolve (", 5000}},
             0},
        Case{"GatewayServerComesBack", true, Server::Later,
             {"--server", "@server", "--serial", "G1", "--password-file", "@pw"},
             Then::StartServer,
             {{'e', "does not answer: Connection refused (ICMP port unreachable); still trying", 5000},
              {'e', "rendezvous server 127.0.0.1:@port answers again", 15000},
              {'o', "online G1", 20000},
              {'e', "rendezvous session up: online as G1", 20000}},
             0},
        Case{"GatewayServerIpv6", true, Server::None,
             {"--server", "2001:db8::1", "--serial", "G1", "--password-file", "@pw"},
             Then::Exit,
             {{'e', "tessel-gateway: --server: IPv6 is not supported", 2000}},
             2},
        Case{"GatewayEmptyAllow", true, Server::None,
             {"--server", "127.0.0.1", "--serial", "G1", "--password-file", "@pw", "--allow="},
             Then::Exit,
             {{'e', "tessel-gateway: --allow: not a network", 2000}},
             2},
        Case{"GatewayAllowWithoutValue", true, Server::None,
             {"--server", "127.0.0.1", "--serial", "G1", "--password-file", "@pw", "--allow"},
             Then::Exit,
             {{'e', "tessel-gateway: option --allow needs a value", 2000}},
             2},
        Case{"GatewayPasswordTooLong", true, Server::None,
             {"--server", "127.0.0.1", "--serial", "G1", "--password-file", "@pw-long"},
             Then::Exit,
             {{'e', "is longer than the 31 bytes a login carries", 2000}},
             2},
        Case{"GatewayPasswordFileOthersMayRead", true, Server::PortClosed,
             {"--server", "@server", "--serial", "G1", "--password-file", "@pw-open"},
             Then::Stop,
             {{'e', "can be read by others (mode 0644); chmod 600", 2000}, {'e', "still trying", 5000}},
             0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --verbose the gateway logs every change of state, and only those:
// session, links with their path, logins (secure or plain), refused opens,
// closed links.
TEST(GatewayLog, StateChangesWithoutVerbose) {
    Rendezvous rv;
    ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
    WebServer web;
    ASSERT_TRUE(web_start(&web));
    std::string serial = "LOG" + std::to_string(getpid());
    // Started as a watched process rather than through gateway_start, because its log lines are
    // what this test reads.
    Watched gw;
    ASSERT_TRUE(watched_start(&gw, {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(rv.port), "--serial",
                                    serial, "--password-file", password_file(kPassword), "--allow", "127.0.0.0/8",
                                    "--local-addresses", ""}));
    // A tool started before the gateway is registered could be told that it is offline.
    ASSERT_NE(watched_wait(&gw, 'e', "rendezvous session up: online as " + serial, 15000), nullptr) << all_lines(&gw);

    // Starts one tesselweb against this gateway; with original set it adds --no-extensions, which
    // selects the login without the secure exchange.
    auto tool = [&](const std::string& pw, const std::string& url, Watched* w, bool original = false) {
        std::vector<std::string> argv = {TESSEL_CLI_BIN, "connect", "--serial", serial, "--url", url, "--server",
                                         "127.0.0.1:" + std::to_string(rv.port), "--password-file", password_file(pw),
                                         "--local-addresses", ""};
        if (original) argv.push_back("--no-extensions");
        return watched_start(w, argv);
    };
    {
        Watched cli;
        ASSERT_TRUE(tool(kPassword, "http://10.0.0.5/", &cli));
        ASSERT_NE(watched_wait(&cli, 'o', "Port:", 20000), nullptr) << all_lines(&cli);
        // The local port accepts the connection, and the refusal shows only when a connection is
        // tried, so one is opened and read until it yields nothing more.
        int s = connect_local(local_port(&cli));
        read_available(s, 5000);
        close(s);
        ASSERT_NE(watched_wait(&cli, 'e', "closed by the gateway before any data", 5000), nullptr) << all_lines(&cli);
        // The tool is asked to end instead of being killed, because the gateway's "closed by the
        // tool" line is expected below.
        kill(cli.pid, SIGTERM);
        EXPECT_EQ(watched_finish(&cli, 5000), 0);
    }
    {
        Watched cli;
        // The original login, whose refusal the log calls a wrong password.
        ASSERT_TRUE(tool("wrong horse", "http://10.0.0.5/", &cli, true));
        EXPECT_EQ(watched_finish(&cli, 30000), 5) << all_lines(&cli);
    }
    // These come from both tool runs and may be found in any order. The gateway's output has been
    // waiting in its pipe meanwhile, so their times mean nothing here. EXPECT lets one run name
    // every missing text.
    for (const char* text : {" up with 127.0.0.1:", "path Type:", "NAT here ", "login accepted from", "(secure)",
                             "refused: 10.0.0.5:80 is not allowed (--allow)", "closed: closed by the tool (link state -4)",
                             "login refused from", ": wrong password"}) {
        EXPECT_NE(watched_wait(&gw, 'e', text, 5000), nullptr) << text << "\n" << all_lines(&gw);
    }
    // Checked last because the waits above have by then read the log through both logins; earlier,
    // its absence would prove little.
    EXPECT_EQ(find_line(&gw, 'e', "taken up"), nullptr) << "per-link detail is for --verbose";
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(watched_finish(&gw, 5000), 0);
    web_stop(&web);
    rendezvous_stop(&rv);
}

// With standard input elsewhere, the password is asked for on the terminal
// (/dev/tty), without echo; one longer than a login carries is refused.
struct TypedCase {
    const char* name;
    // Without the newline, which the test adds. The same text is looked for on the screen
    // afterwards to detect an echo.
    std::string typed;
    int status;
    std::string err;        // a line of standard error containing this
};

class TerminalPassword : public ::testing::TestWithParam<TypedCase> {};

// What the terminal shows within timeout_ms of quiet.
std::string read_screen(int master, int timeout_ms) {
    std::string got;
    char buf[1024];
    pollfd p = {master, POLLIN, 0};
    // The timeout starts again after each piece, so it measures quiet, not total time.
    while (poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        // On Linux, reading the master fails once no process holds the other side open, so the end
        // of the program also ends the loop.
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(TerminalPassword, IsReadFromDevTty) {
    const TypedCase& c = GetParam();
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The other side can be opened only after both grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer, so the name is copied, and before the fork so that the
    // child has it too.
    std::string slave = ptsname(master);
    // Nothing listens there, so a password that is taken leads to "Connection refused" and status
    // 3, which shows the tool got past asking.
    UdpPort closed(false);
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session whose controlling terminal is the pty, and standard
        // input that is not it.
        setsid();
        // A session leader without a terminal gets the first one it opens as its controlling
        // terminal, so this must follow setsid and must not use O_NOCTTY. That is what makes
        // /dev/tty lead to the pty.
        int tty = open(slave.c_str(), O_RDWR);
        // A status of its own, to tell a terminal that would not open from a failed exec, which
        // gives 127.
        if (tty < 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execl(TESSEL_CLI_BIN, TESSEL_CLI_BIN, "connect", "--serial", "S", "--url", "http://10.0.0.1/", "--server",
              ("127.0.0.1:" + std::to_string(closed.port)).c_str(), "--connect-timeout", "1", "--local-addresses", "",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The prompt comes on the terminal.
    std::string screen;
    // Up to 50 rounds of 100 ms quiet, about 5 s on a silent terminal. Pieces are joined before
    // searching, so a prompt split between reads is still found.
    for (int i = 0; i < 50 && screen.find("网关组网密码：") == std::string::npos; ++i) screen += read_screen(master, 100);
    ASSERT_NE(screen.find("网关组网密码："), std::string::npos) << screen;
    std::string answer = c.typed + "\n";
    // Sent only after the prompt was seen: typed earlier, the terminal could echo it before the
    // tool had turned echo off.
    ASSERT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
    // Takes over the child started by hand, so the usual functions can read and reap it. Its clock
    // starts here, so line times count from the typed answer.
    Watched w;
    w.pid = pid;
    w.fd[0] = out[0];
    w.fd[1] = err[0];
    w.started = Clock::now();
    int status = watched_finish(&w, 10000);
    EXPECT_EQ(status, c.status) << all_lines(&w);
    EXPECT_NE(find_line(&w, 'e', c.err), nullptr) << all_lines(&w);
    EXPECT_EQ(find_line(&w, 'e', "网关组网密码"), nullptr) << "the prompt is not on standard error";
    // Collects what appeared after the answer, so the echo check covers the whole screen from the
    // prompt to the end.
    screen += read_screen(master, 200);
    EXPECT_EQ(screen.find(c.typed), std::string::npos) << "echoed: " << screen;
    close(master);
}

// One password that is taken and one of 32 bytes that is refused with status 2, the status refused
// options have.
INSTANTIATE_TEST_SUITE_P(
    Typed, TerminalPassword,
    ::testing::Values(TypedCase{"Taken", kPassword, 3, "does not answer: Connection refused"},
                      TypedCase{"LongerThan31Bytes", std::string(32, 'p'), 2,
                                "tesselweb: the password typed is longer than the 31 bytes a login carries"}),
    [](const auto& info) { return std::string(info.param.name); });
