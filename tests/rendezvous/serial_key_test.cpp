// Serial keys between real processes on loopback: tessel-gateway proves its
// key at login, tessel-rendezvous binds the serial to the first key and
// refuses the others (and plain logins) under it, keeps the binding across
// a restart and forgets it on --forget. Nodes played by hand replay a proof.
#include "core/wire/login_proof.h"
#include "core/wire/messages.h"
#include "tests/rendezvous/service_process.h"
#include "tests/rendezvous/test_udp.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kSerial[] = "SK-0001";
const char kUnbound[] = "SK-0002";

std::string temp_dir() {
    char tmpl[] = "/tmp/tessel-serial-key-XXXXXX";
    return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

// Output read with a time limit, from a given point on.
bool output_after(ServiceProcess* service, size_t from, const std::string& text, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (service->output.size() > from && service->output.find(text, from) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Reads whatever comes for a moment (no such text is ever logged).
        service_wait_log(service, "\x01", 100);
    }
}

struct Gateway {
    ChildProcess proc;
    std::vector<std::string> log;
};

class SerialKeys : public ::testing::Test {
protected:
    std::string dir;            // the test's own: service state, gateways' states, the password

    void SetUp() override {
        ASSERT_EQ(sodium_init() >= 0, true);
        dir = temp_dir();
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/password") << "secret\n";
        chmod((dir + "/password").c_str(), 0600);
        mkdir((dir + "/service").c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    bool start_service(ServiceProcess* service, const std::vector<std::string>& extra, uint16_t port = 0) {
        service->with_log = true;
        std::vector<std::string> args = {"--state-dir", dir + "/service", "--verbose", "--keepalive-interval", "6"};
        args.insert(args.end(), extra.begin(), extra.end());
        return service_start(service, "127.0.0.1", args, port);
    }

    // A gateway with its own state directory (its key) under serial.
    bool start_gateway(Gateway* gw, uint16_t port, const std::string& serial, const std::string& state,
                       bool extensions = true) {
        std::vector<std::string> argv = {TESSEL_GATEWAY_BIN, "--server", "127.0.0.1:" + std::to_string(port),
                                         "--serial", serial, "--password-file", dir + "/password",
                                         "--local-addresses", "", "--state-dir", dir + "/" + state};
        if (!extensions) argv.push_back("--no-extensions");
        return child_start(&gw->proc, argv, true);
    }

    // Reads the gateway's log until a line holds text.
    bool gateway_says(Gateway* gw, const std::string& text, int ms) {
        for (const std::string& l : gw->log) {
            if (l.find(text) != std::string::npos) return true;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now())
                               .count());
            if (left <= 0 || !child_read_line(&gw->proc, &line, left)) return false;
            gw->log.push_back(line);
            if (line.find(text) != std::string::npos) return true;
        }
    }
};

const char kRefused[] = "refused the login of serial";

// The whole life of a binding: first key binds, another key and plain
// logins are refused while the owner stays online, the binding outlives a
// restart, --forget (only with the service stopped) lets another key bind.
TEST_F(SerialKeys, TheFirstKeyBindsTheSerialUntilForgotten) {
    ServiceProcess service;
    ASSERT_TRUE(start_service(&service, {}));
    uint16_t port = service.port;

    Gateway owner;
    ASSERT_TRUE(start_gateway(&owner, port, kSerial, "owner"));
    ASSERT_TRUE(gateway_says(&owner, "online " + std::string(kSerial), 15000));
    ASSERT_TRUE(service_wait_log(&service, "serial SK-0001 bound to key", 2000));
    struct stat st;
    ASSERT_EQ(stat((dir + "/owner/serial-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "/owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // "(proved from 127.0.0.1:PORT)": where the owner keeps its session.
    size_t at = service.output.find("proved from ");
    ASSERT_NE(at, std::string::npos);
    std::string owner_addr = service.output.substr(at + 12, service.output.find(')', at) - at - 12);

    {
        Gateway other;
        size_t mark = service.output.size();
        ASSERT_TRUE(start_gateway(&other, port, kSerial, "other"));
        EXPECT_TRUE(gateway_says(&other, kRefused, 15000));
        EXPECT_TRUE(output_after(&service, mark, "login SK-0001 from 127.0.0.1:", 2000));
        EXPECT_TRUE(output_after(&service, mark, "refused: the serial is bound to another key", 2000));
        EXPECT_FALSE(gateway_says(&other, "online", 500));
    }
    {
        Gateway plain;
        size_t mark = service.output.size();
        ASSERT_TRUE(start_gateway(&plain, port, kSerial, "plain", false));
        EXPECT_TRUE(gateway_says(&plain, kRefused, 15000));
        EXPECT_TRUE(output_after(&service, mark, "refused without its key proof", 2000));
    }
    {
        // Under a serial no key has proved, the original login works as ever.
        Gateway plain;
        ASSERT_TRUE(start_gateway(&plain, port, kUnbound, "plain", false));
        EXPECT_TRUE(gateway_says(&plain, "online " + std::string(kUnbound), 15000));
        EXPECT_EQ(service.output.find("serial SK-0002 bound"), std::string::npos);
    }
    // The owner was never moved: its keep-alives are still taken.
    size_t mark = service.output.size();
    EXPECT_TRUE(output_after(&service, mark, "keep-alive SK-0001 from " + owner_addr + ": accepted", 10000));
    EXPECT_FALSE(gateway_says(&owner, "session lost", 0));

    std::string out;
    EXPECT_EQ(service_run_once({"--forget", kSerial, "--state-dir", dir + "/service"}, &out), 1) << out;
    EXPECT_NE(out.find("running tessel-rendezvous"), std::string::npos) << out;
    child_signal(&owner.proc, SIGTERM);
    EXPECT_EQ(child_wait(&owner.proc, 5000), 0);
    EXPECT_EQ(service_stop(&service), 0);

    // The binding outlives a restart of the service.
    {
        ServiceProcess again;
        ASSERT_TRUE(start_service(&again, {}, port));
        EXPECT_TRUE(service_wait_log(&again, "1 key bindings", 2000));
        Gateway other;
        ASSERT_TRUE(start_gateway(&other, port, kSerial, "other"));
        EXPECT_TRUE(gateway_says(&other, kRefused, 15000));
        EXPECT_EQ(service_stop(&again), 0);
    }
    EXPECT_EQ(service_run_once({"--forget", kSerial, "--state-dir", dir + "/service"}, &out), 0) << out;
    EXPECT_EQ(service_run_once({"--forget", kSerial, "--state-dir", dir + "/service"}, &out), 3) << out;
    {
        ServiceProcess again;
        ASSERT_TRUE(start_service(&again, {}, port));
        Gateway other;
        ASSERT_TRUE(start_gateway(&other, port, kSerial, "other"));
        EXPECT_TRUE(gateway_says(&other, "online " + std::string(kSerial), 15000));
        EXPECT_TRUE(service_wait_log(&again, "serial SK-0001 bound to key", 2000));
        EXPECT_EQ(service_stop(&again), 0);
    }
}

// Our gateway against the original service: no challenge comes, so no proof
// goes, and it logs in as any node does.
TEST_F(SerialKeys, OurGatewayLogsInToTheOriginalService) {
    ServiceProcess service;
    ASSERT_TRUE(start_service(&service, {"--no-extensions"}));
    Gateway gw;
    ASSERT_TRUE(start_gateway(&gw, service.port, kSerial, "owner"));
    EXPECT_TRUE(gateway_says(&gw, "online " + std::string(kSerial), 15000));
    EXPECT_TRUE(service_wait_log(&service, "login SK-0001 from", 2000));
    EXPECT_EQ(service.output.find("unusable id"), std::string::npos) << "a proof went to the original service";
    EXPECT_EQ(service.output.find("bound"), std::string::npos);
    EXPECT_EQ(service_stop(&service), 0);
}

// A damaged key file stops the gateway at start, saying which file; it is
// not replaced by a new key.
TEST_F(SerialKeys, ADamagedKeyFileStopsTheGateway) {
    mkdir((dir + "/broken").c_str(), 0700);
    std::ofstream(dir + "/broken/serial-key") << "tessel-gateway serial key 1\nnot a seed\n";
    Gateway gw;
    ASSERT_TRUE(start_gateway(&gw, 9, kSerial, "broken"));
    EXPECT_TRUE(gateway_says(&gw, dir + "/broken/serial-key: damaged", 5000));
    EXPECT_EQ(child_wait(&gw.proc, 5000), 1);
    std::ifstream in(dir + "/broken/serial-key");
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(second, "not a seed");
}

// A node played by hand with a key of its own.
struct KeyNode {
    TestSocket sock;
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
};

std::string login(const KeyNode& node, const sockaddr_in& server, const std::string& text) {
    test_send(node.sock, server, MSG_LOGIN, text.c_str());
    TestDgram answer;
    for (int i = 0; i < 5; ++i) {
        if (!test_recv(node.sock, 2000, &answer)) return "(no answer)";
        if (answer.header.type == MSG_LOGIN_ANSWER) return answer.text;
    }
    return "(no login answer)";
}

std::string proof_for(const KeyNode& node, const std::string& answer, const char* id, const char* server_ip,
                      uint16_t port) {
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    if (!msg_read_login_challenge(answer.c_str(), challenge)) return "(no challenge)";
    char message[LOGIN_PROOF_MESSAGE_MAX];
    int len = login_proof_message(message, sizeof message, challenge, id, server_ip, port);
    LoginProof proof;
    std::snprintf(proof.id, sizeof proof.id, "%s", id);
    std::memcpy(proof.key, node.pk, sizeof proof.key);
    crypto_sign_detached(proof.signature, nullptr, reinterpret_cast<const uint8_t*>(message), size_t(len), node.sk);
    char text[LOGIN_PROOF_TEXT_MAX + 1];
    msg_format_login_proof(text, sizeof text, &proof);
    return text;
}

// A proof copied off the wire is worth nothing: not from another socket,
// not a second time from the same one, not for another server address.
TEST_F(SerialKeys, AReplayedProofIsRefused) {
    ServiceProcess service;
    ASSERT_TRUE(start_service(&service, {}));
    sockaddr_in server = test_addr("127.0.0.1", service.port);
    KeyNode owner, thief;
    ASSERT_TRUE(test_socket_open(&owner.sock));
    ASSERT_TRUE(test_socket_open(&thief.sock));
    crypto_sign_keypair(owner.pk, owner.sk);

    std::string answer = login(owner, server, kSerial);
    ASSERT_EQ(answer.rfind("1|", 0), 0u) << answer;
    std::string proof = proof_for(owner, answer, kSerial, "127.0.0.1", service.port);
    EXPECT_EQ(login(owner, server, proof).rfind("1|", 0), 0u) << "the owner binds the serial";
    ASSERT_TRUE(service_wait_log(&service, "serial SK-0001 bound to key", 2000));
    // The owner's relogin from the address of its proved session is taken
    // as it is; from anywhere else a plain login is refused.
    EXPECT_EQ(login(owner, server, kSerial).rfind("1|", 0), 0u);

    struct Case {
        const char* what;
        KeyNode* from;
        bool fresh_login;           // a plain login first, for a fresh challenge
    } cases[] = {
        {"from another socket", &thief, false},
        {"from another socket after its own login", &thief, true},
        {"from the owner's socket again", &owner, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fresh_login) {
            EXPECT_EQ(login(*c.from, server, kSerial).rfind("0|", 0), 0u);
        }
        size_t mark = service.output.size();
        EXPECT_EQ(login(*c.from, server, proof).rfind("0|", 0), 0u);
        EXPECT_TRUE(output_after(&service, mark, "refused: bad key proof", 2000));
    }
    // Signed for another server's address.
    answer = login(owner, server, kSerial);
    std::string elsewhere = proof_for(owner, answer, kSerial, "127.0.0.9", service.port);
    EXPECT_EQ(login(owner, server, elsewhere).rfind("0|", 0), 0u);
    // The owner still proves at will.
    answer = login(owner, server, kSerial);
    EXPECT_EQ(login(owner, server, proof_for(owner, answer, kSerial, "127.0.0.1", service.port)).rfind("1|", 0), 0u);
    EXPECT_EQ(service_stop(&service), 0);
}

}  // namespace
