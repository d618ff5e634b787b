// Proxy mode end to end: curl (or a raw socket) uses the tool's local port
// as its HTTP or SOCKS proxy; our rendezvous service, our gateway and nginx
// run as processes on loopback.
#include "core/base/net.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"
#include "tunnel/state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

#ifdef TESSEL_SLOW_BUILD
// Sends real traffic through the tool's local proxy port and compares what arrives at both ends.
// The fixture starts the rendezvous service, nginx and the gateway as processes and opens the
// tunnel inside the test process; curl or a raw socket then speaks HTTP or SOCKS to the port that
// tunnel_open returned. Where the exact bytes at the web server matter, a CaptureServer takes
// nginx's place and records one request on a thread of its own. Its record may be read only
// through received(), which joins that thread first.
constexpr size_t kBigFile = size_t(4) << 20;    // sanitizers: the same paths, fewer bytes
#else
constexpr size_t kBigFile = size_t(20) << 20;
#endif
const char* kPassword = "correct horse";
// A label over 63 characters: the resolver refuses it without asking DNS.
const std::string kNoSuchHost = std::string(70, 'x') + ".invalid";

using Clock = std::chrono::steady_clock;

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test program. The ASSERT leaves this function only; the calling test goes on.
void send_text(int s, const std::string& text) {
    ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// curl with the given proxy arguments; proxies from the environment are off.
int proxy_curl(const std::vector<std::string>& args, std::string* out, int timeout_ms = 120000) {
    std::vector<std::string> argv = {"/usr/bin/curl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // An inherited NO_PROXY that names localhost would let curl go straight to the server, and a
    // test could pass without using the proxy.
    RunResult r = run_program(argv, timeout_ms, {"NO_PROXY=", "no_proxy=", "ALL_PROXY=", "all_proxy="});
    if (out != nullptr) *out = r.out;
    // curl's own exit code, which one test below compares with a particular value.
    return r.status;
}

// A web server of the test's own on 127.0.0.1: takes one request (head and
// Content-Length body), keeps its exact bytes, answers "ok" and closes.
struct CaptureServer {
    // -1 means not started; received() and the destructor then leave it alone.
    int listener = -1;
    int port = 0;
    // Written by the server's thread without a lock, so it must not be read before the join in
    // received().
    std::string request;
    std::thread thread;

    void start() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        // The port was bound as 0, which lets the system pick a free one; it is read back here.
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // The thread holds this, so the object must stay in place until the thread is joined.
        thread = std::thread([this] {
            // Blocks until a client comes or received() shuts the listener, which makes accept
            // fail and ends the thread.
            int s = accept(listener, nullptr, nullptr);
            if (s < 0) return;
            char buf[4096];
            pollfd p = {s, POLLIN, 0};
            // Ends after five seconds of silence or when the client closes; the answer is sent
            // even then, and request keeps what had come.
            for (ssize_t n; poll(&p, 1, 5000) > 0 && (n = recv(s, buf, sizeof buf, 0)) > 0;) {
                request.append(buf, size_t(n));
                size_t end = request.find("\r\n\r\n");
                size_t at = request.find("Content-Length: ");
                // "Content-Length: " is 16 characters long, and stoul stops at the \r behind the
                // digits. Without the header the request counts as having no body.
                size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                // With Content-Length: 3 this waits for three bytes beyond the empty line, which
                // is itself four bytes from end.
                if (end != std::string::npos && request.size() >= end + 4 + body) break;
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(s);
        });
    }
    // The request as it arrived, once the server's thread is done with it
    // (a request that never came ends the wait: the listener is shut).
    const std::string& received() {
        // Wakes an accept that is still waiting. A connection already accepted has its own socket
        // and is served to its end.
        if (listener >= 0) shutdown(listener, SHUT_RDWR);
        // The joinable check lets a test call this and the destructor call it again.
        if (thread.joinable()) thread.join();
        return request;
    }
    ~CaptureServer() {
        // Must come before the close: destroying a thread that is still joinable ends the program,
        // and the descriptor must not be closed while accept may be using it.
        received();
        if (listener >= 0) close(listener);
    }
};

}  // namespace

class ProxyMode : public ::testing::Test {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    int port = 0;           // the proxy's local port

    // The order follows what each part needs: the gateway is given the rendezvous port and the
    // password file, and the tunnel is opened with the gateway's serial and the same password.
    // Each step is an ASSERT, so the first failure ends the setup and the test body is not run.
    void SetUp() override {
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        // The process id keeps the serials of test programs running at the same time apart.
        std::string serial = "GW" + std::to_string(getpid());
        std::string password_file = temp_file("password", std::string(kPassword) + "\n");
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial, password_file));
        pin_local_addresses("");
        ASSERT_EQ(tunnel_init("127.0.0.1", uint16_t(rv.port)), TUNNEL_INIT_OK);
        port = tunnel_open(serial.c_str(), kPassword, 1, "", 0, 0);
        ASSERT_GT(port, 0);
        auto deadline = Clock::now() + std::chrono::seconds(20);
        // Leaves on whatever status is not CONNECTING, so a refused login is reported by the check
        // below at once and not after the full 20 seconds.
        while (Clock::now() < deadline && tunnel_status(uint16_t(port), nullptr) == TUNNEL_STATUS_CONNECTING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(tunnel_status(uint16_t(port), nullptr), TUNNEL_STATUS_READY);
    }

    // GoogleTest calls this after a setup that failed as well. The tunnel goes first, while the
    // gateway and the rendezvous service still run, and a gateway that does not end with 0 fails
    // the test.
    void TearDown() override {
        tunnel_exit();
        EXPECT_EQ(gateway_stop(&gw), 0);
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    std::string proxy() const { return "127.0.0.1:" + std::to_string(port); }
    // The slash is added here, so path is given without one.
    std::string site(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(web.port) + "/" + path;
    }
};

TEST_F(ProxyMode, SocksAndHttpProxiesCarryPageAndLargeFileByteIdentical) {
    std::string page = file_bytes(web.dir + "/site/index.html");
    std::string big = web_add_file(&web, "big.bin", kBigFile, 7);
    // Each entry is the proxy part of a curl command line; the options for the request are
    // appended to a copy.
    const std::vector<std::vector<std::string>> ways = {
        {"--socks4", proxy()},
        {"--socks4a", proxy()},
        {"--socks5", proxy()},
        {"--socks5-hostname", proxy()},
        {"-x", "http://" + proxy()},
        {"-p", "-x", "http://" + proxy()},   // CONNECT to the web server's port, then plain HTTP inside
    };
    for (const auto& way : ways) {
        // The element before the proxy address is the option that names the way, such as --socks5;
        // both HTTP rows show -x.
        SCOPED_TRACE(way[way.size() - 2]);
        // The names are looked up on this machine, as "localhost" shows.
        for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
            std::vector<std::string> args = way;
            // With --socks4 and --socks5 curl looks up the name itself, and -4 keeps it to IPv4.
            // With --socks4a and --socks5-hostname the name goes to the proxy, which has to
            // resolve it.
            args.insert(args.end(), {"-4", "-sf", site(host, "index.html")});
            std::string got;
            ASSERT_EQ(proxy_curl(args, &got), 0) << host;
            EXPECT_EQ(got, page) << host;
        }
        std::string out = web.dir + "/got.bin";
        std::vector<std::string> args = way;
        args.insert(args.end(), {"-4", "-sf", "-o", out, site("localhost", "big.bin")});
        ASSERT_EQ(proxy_curl(args, nullptr), 0);
        // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both files on a mismatch.
        EXPECT_TRUE(file_bytes(out) == big) << "the large file arrived changed";
    }
    EXPECT_GT(gateway_count_log(&gw, "open to 127.0.0.1:", 500), 0);
    EXPECT_EQ(gateway_count_log(&gw, "open to localhost"), 0) << "the gateway gets addresses, not names";
}

TEST_F(ProxyMode, WebServerGetsTheRewrittenHeadAndBody) {
    CaptureServer server;
    server.start();
    std::string answer;
    // curl keeps the fragment #f to itself, so the server must see the target end at x=1. The
    // double spaces and the trailing one in X-Spaced must come through as typed.
    ASSERT_EQ(proxy_curl({"-sf", "-x", "http://" + proxy(), "-H", "X-Spaced:  a  b ", "--data-binary", "hello",
                          "http://127.0.0.1:" + std::to_string(server.port) + "/p/q?x=1#f"},
                         &answer),
              0);
    EXPECT_EQ(answer, "ok");
    const std::string& r = server.received();
    // rfind with position 0 looks at the start only, so this means "begins with".
    EXPECT_EQ(r.rfind("POST /p/q?x=1 HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nX-Spaced:  a  b \r\n"), std::string::npos) << r;
    // Both spellings are right: a Proxy-Connection line from curl becomes "Connection: Close" in
    // its place, while a head without one gets "Connection: close" appended.
    bool closes = r.find("\r\nConnection: Close\r\n") != std::string::npos || r.find("\r\nConnection: close\r\n") != std::string::npos;
    EXPECT_TRUE(closes) << r;
    EXPECT_EQ(r.find("Proxy-Connection"), std::string::npos) << r;
    // Nine bytes: the end of the head and the five of "hello", with nothing added behind the body.
    EXPECT_EQ(r.substr(r.size() - 9), "\r\n\r\nhello") << r;
}

TEST_F(ProxyMode, HeadSplitAcrossWritesArrivesByteForByte) {
    CaptureServer server;
    server.start();
    std::string target = "127.0.0.1:" + std::to_string(server.port);
    // The two spaces after PUT must shrink to one and the Connection value must change in place;
    // the other headers, X-A without a space included, must stay as they are.
    std::string head = "PUT  http://" + target + "/up HTTP/1.1\r\nHost: " + target +
                       "\r\nConnection: keep-alive\r\nX-A:b:c\r\nContent-Length: 3\r\n\r\n";
    int s = connect_local(port);
    ASSERT_GT(s, 0);
    // Pieces of 7 bytes with a pause between them let the head reach the proxy in many reads, with
    // names and line ends cut in two.
    for (size_t at = 0; at < head.size(); at += 7) {
        send_text(s, head.substr(at, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    send_text(s, "abc");
    std::string answer = read_available(s, 5000);
    close(s);
    EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
    EXPECT_EQ(server.received(), "PUT /up HTTP/1.1\r\nHost: " + target +
                                  "\r\nConnection: close\r\nX-A:b:c\r\nContent-Length: 3\r\n\r\nabc");
}

TEST_F(ProxyMode, ConnectToAnyPortIsGrantedHereAndRelayed) {
    CaptureServer server;
    server.start();
    std::string target = "localhost:" + std::to_string(server.port);
    int s = connect_local(port);
    ASSERT_GT(s, 0);
    send_text(s, "CONNECT " + target + " HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Bytes behind the head, sent before the grant, still reach the target.
    send_text(s, "Host: " + target + "\r\n\r\nGET / HTTP/1.0\r\n");
    // The grant is 19 bytes long. The target cannot have answered yet, as the request inside the
    // tunnel still lacks its empty line.
    EXPECT_EQ(read_available(s, 3000, 19), "HTTP/1.1 200 OK\r\n\r\n");
    send_text(s, "Content-Length: 0\r\n\r\n");
    EXPECT_NE(read_available(s, 5000).find("\r\n\r\nok"), std::string::npos);
    close(s);
    // The inner request has no Connection header and none was added: behind a CONNECT the head
    // rules no longer apply.
    EXPECT_EQ(server.received(), "GET / HTTP/1.0\r\nContent-Length: 0\r\n\r\n") << "relayed unchanged";
}

TEST_F(ProxyMode, RequestsThatCannotBeServedAreRefused) {
    std::string got;
    // HTTP: 502 for a name that does not resolve and for a target the gateway cannot reach.
    int closed_port = free_tcp_port();
    for (const std::string& url : {"http://" + kNoSuchHost + "/", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}) {
        // curl exits with 0 because a 502 is a complete HTTP answer; the code itself is printed by
        // -w and ends up in got.
        ASSERT_EQ(proxy_curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy(), url}, &got), 0);
        EXPECT_EQ(got, "502") << url;
    }
    EXPECT_TRUE(gateway_wait_log(&gw, "to 127.0.0.1:" + std::to_string(closed_port) + " failed", 3000));
    // A plain request to port 443 is forwarded like any other, not answered here.
    int https = connect_local(443);
    if (https < 0) {
        ASSERT_EQ(proxy_curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy(),
                              "http://127.0.0.1:443/"},
                             &got),
                  0);
        EXPECT_EQ(got, "502");
        EXPECT_TRUE(gateway_wait_log(&gw, "to 127.0.0.1:443 failed", 3000));
    } else {
        close(https);
    }

    struct Raw {
        const char* name;
        std::string send;
        std::string answer;
    };
    // Greeting and request in one go, without waiting for the proxy's reply between them. The
    // lengths 7 and 2 are given because the bytes include zeros, at which a plain literal would
    // end. The name's length must fit in one byte; kNoSuchHost has 78 characters. The closing 00
    // 50 is port 80.
    auto socks5_name = [](const std::string& name) {
        return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + char(name.size()) + name + std::string("\x00\x50", 2);
    };
    // The SOCKS 5 answers hold two replies: 05 00 accepts the greeting, then the request fails
    // with 04 for an unreachable host, 08 for the address type or 07 for the command. The SOCKS 4
    // answers carry 5B for a refusal and repeat the port and address that were sent.
    const Raw cases[] = {
        {"no absolute address", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"not HTTP", std::string("\x16\x03\x01\x00\x00\r\n\r\n", 9), "HTTP/1.1 400 Bad Request\r\n"},
        {"SOCKS 4a name that does not resolve", std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + kNoSuchHost + '\0',
         std::string("\x00\x5B\x00\x50\x00\x00\x00\x01", 8)},
        {"SOCKS 4 BIND", std::string("\x04\x02\x00\x50\x7F\x00\x00\x01\x00", 9), std::string("\x00\x5B\x00\x50\x7F\x00\x00\x01", 8)},
        {"SOCKS 5 name that does not resolve", socks5_name(kNoSuchHost),
         std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"SOCKS 5 IPv6", std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(18, '\x01'),
         std::string("\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"SOCKS 5 UDP ASSOCIATE", std::string("\x05\x01\x00\x05\x03\x00\x01\x7F\x00\x00\x01\x00\x50", 13),
         std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"SOCKS 5 with a password only", std::string("\x05\x01\x02", 3), std::string("\x05\xFF", 2)},
    };
    for (const Raw& c : cases) {
        SCOPED_TRACE(c.name);
        int s = connect_local(port);
        ASSERT_GT(s, 0);
        send_text(s, c.send);
        std::string answer = read_available(s, 5000);
        close(s);
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
        // An HTTP answer may go on after the status line, so only its start and the Connection
        // header are checked. A SOCKS answer must have exactly the expected length, with nothing
        // behind the refusal.
        if (c.answer[0] == 'H') {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(answer.size(), c.answer.size());
        }
    }
}

TEST_F(ProxyMode, RequestThatNeverEndsIsClosedAfterFiveSeconds) {
    int s = connect_local(port);
    ASSERT_GT(s, 0);
    send_text(s, "GET http://127.0.0.1/ HTTP/1.1\r\n");
    auto start = Clock::now();
    // Closed without an answer. The read itself would wait up to ten seconds, so ending before
    // eight shows that the proxy closed the connection.
    EXPECT_EQ(read_available(s, 10000), "");
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    // The bounds lie around five seconds to leave room for a busy machine and for the clock being
    // started after the send.
    EXPECT_GT(waited, 4.0);
    EXPECT_LT(waited, 8.0);
    close(s);
    // A request that fills the whole read without ending its head is refused.
    s = connect_local(port);
    std::string endless = "GET http://127.0.0.1/ HTTP/1.1\r\nX: ";
    // The filler makes the whole request exactly MAX_READ bytes, with no line end after "X: ".
    send_text(s, endless + std::string(MAX_READ - endless.size(), 'x'));
    EXPECT_EQ(read_available(s, 5000).rfind("HTTP/1.1 400 ", 0), 0u);
    close(s);
}

TEST_F(ProxyMode, ConnectCarriesTlsCheckedAgainstTheTestCa) {
    // A CA of the test's own and a certificate it signed for localhost.
    std::string dir = temp_dir();
    std::string ext = temp_file("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Each step uses files of the ones before: the CA's key and certificate, then the server's key
    // and signing request, then the certificate signed with both. The last step takes the names
    // from ext, as curl checks the host against subjectAltName.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1",
         "-subj", "/CN=Tessel test CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/srv.key", "-out", dir + "/srv.csr", "-subj",
         "/CN=localhost"},
        {"x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial",
         "-out", dir + "/srv.pem", "-days", "1", "-extfile", ext},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), step.begin(), step.end());
        ASSERT_EQ(run_program(argv, 60000).status, 0) << step[0];
    }
    int tls_port = free_tcp_port();
    ChildProcess server;
    ASSERT_TRUE(child_start(&server, {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port),
                                      "-cert", dir + "/srv.pem", "-key", dir + "/srv.key", "-www", "-quiet"}));
    int probe = -1;
    // Tries for up to 100 times 50 ms, about five seconds, until the server accepts connections.
    for (int i = 0; i < 100 && (probe = connect_local(tls_port)) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(probe, 0) << "openssl s_server did not start";
    close(probe);

    std::string got;
    std::string url = "https://localhost:" + std::to_string(tls_port) + "/";
    // TLS runs between curl and the server inside the CONNECT, so curl can check the server's
    // certificate itself against the CA file.
    ASSERT_EQ(proxy_curl({"-sf", "-4", "-p", "-x", "http://" + proxy(), "--cacert", dir + "/ca.pem", url}, &got, 30000), 0);
    // The page that -www serves shows the server's command line, which contains this word.
    EXPECT_NE(got.find("s_server"), std::string::npos) << got;
    // 60 is curl's code for a certificate it cannot verify. It shows that the success above rests
    // on the given CA and not on a check that was left out.
    EXPECT_EQ(proxy_curl({"-sf", "-4", "-p", "-x", "http://" + proxy(), url}, nullptr, 30000), 60)
        << "without the test CA the certificate is not trusted";
    child_signal(&server, SIGTERM);
    child_wait(&server, 3000);
}
