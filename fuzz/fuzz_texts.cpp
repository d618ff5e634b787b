// Text our programs read from the command line and from files: the three
// programs' options (through the shared option reader), the server address,
// the password files of the tool and the gateway, the gateway's --allow
// list, the desktop window's saved server (INI) and the rendezvous
// service's registry file. The first input byte picks the parser; the rest
// is its input (for the command lines: arguments separated by zero bytes).
#include "cli/options.h"
#include "cli/password.h"
#include "cli/saved_server.h"
#include "fuzz/records.h"
#include "gateway/access.h"
#include "gateway/options.h"
#include "program/program.h"
#include "rendezvous/options.h"
#include "rendezvous/registry.h"
#include "rendezvous/registry_file.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// LLVMFuzzerInitialize fills this once, before the first input, and every input after that reuses
// the same folder, so each file left by one input is overwritten by a later one of the same name.
std::string g_dir;                  // a folder of this process's own for the files

// A zero byte ends an argument, so two in a row give an empty one, while bytes after the last zero
// count only if there are some: "a", 0, 0, "b" becomes fuzz, a, an empty argument, b. The list
// stops at 64 entries, the program name included, and input beyond that is ignored.
std::vector<std::string> arguments(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"fuzz"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

void command_line(uint8_t which, const uint8_t* data, size_t size) {
    std::vector<std::string> args = arguments(data, size);
    std::vector<const char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until the parser
    // has returned.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The closing null is not counted in argc, as in a real main.
    argv.push_back(nullptr);
    int argc = int(args.size());
    std::string error;
    // The caller passes the first input byte divided by 7, so bytes 0, 7 and 14 reach the tool's,
    // the gateway's and the rendezvous service's options in turn.
    switch (which % 3) {
    case 0: {
        cli::CliOptions out;
        int r = cli::parse_cli_options(argc, argv.data(), &out, &error);
        if (r < 0) FUZZ_CHECK(!error.empty());
        break;
    }
    case 1: {
        gateway::GatewayOptions out;
        int r = gateway::parse_gateway_options(argc, argv.data(), &out, &error);
        if (r < 0) FUZZ_CHECK(!error.empty());
        break;
    }
    default: {
        rendezvous::RvOptions out;
        int r = rendezvous::parse_options(argc, argv.data(), &out, &error);
        if (r == rendezvous::OPTIONS_BAD) FUZZ_CHECK(!error.empty());
        if (r == rendezvous::OPTIONS_OK) {
            FUZZ_CHECK(!out.addresses.empty() || !out.forget.empty());  // --forget serves nothing
            FUZZ_CHECK(out.relay_port_low <= out.relay_port_high);
        }
        break;
    }
    }
}

void server_address(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string host, error;
    uint16_t port = 8888;
    if (parse_server_address(text, &host, &port, &error)) {
        FUZZ_CHECK(!host.empty() && host.size() <= SERVER_HOST_MAX && port != 0);
        // What was taken reads back the same.
        std::string again;
        // Starting from 1 instead of 8888 shows that the second parse really set the port: one
        // left alone would match only if the port were 1.
        uint16_t again_port = 1;
        FUZZ_CHECK(parse_server_address(host + ":" + std::to_string(port), &again, &again_port, &error));
        FUZZ_CHECK(again == host && again_port == port);
    } else {
        FUZZ_CHECK(!error.empty());
    }
}

// Returns an empty path only when the file cannot be opened. A write that fails midway just leaves
// a shorter file, which is still a usable input.
std::string write_file(const char* name, const uint8_t* data, size_t size) {
    std::string path = g_dir + "/" + name;
    // Truncating matters because the name is reused: a short input would otherwise keep the tail
    // of a longer one before it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return path;
}

void password_files(const uint8_t* data, size_t size) {
    std::string path = write_file("password", data, size);
    if (path.empty()) return;
    char buf[cli::PASSWORD_BUF_SIZE];
    std::string error, warning;
    if (cli::password_from_file(path, buf, sizeof buf, &error, &warning) == cli::PASSWORD_OK) {
        // The terminator has to be found first, since strchr on the next line reads until it meets
        // one.
        FUZZ_CHECK(std::memchr(buf, 0, sizeof buf) != nullptr);
        FUZZ_CHECK(std::strchr(buf, '\n') == nullptr);
    }
    gateway::GatewayPassword password;
    if (gateway::load_password_file(path, &password, &error, &warning)) {
        FUZZ_CHECK(password.field[sizeof password.field - 1] == 0 || password.field[0] != 0);
    }
}

void allow_list(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<gateway::CidrRule> rules;
    std::string error;
    if (!gateway::parse_cidr_list(text, &rules, &error)) FUZZ_CHECK(!error.empty());
    // Matching also runs after a failed parse, on whatever rules that left behind. The answer
    // itself is not checked.
    gateway::target_allowed("10.1.2.3", rules);
}

// Nothing is asserted here, so this finds only faults that stop the process by themselves. The
// same text object serves all three keys, carrying over what an earlier lookup put there.
void saved_server(const uint8_t* data, size_t size) {
    std::string ini(reinterpret_cast<const char*>(data), size);
    std::string text;
    for (const char* key : {"SERVER", "PASSWORD", "General"}) cli::ini_general_text(ini, key, &text);
}

void registry_file(const uint8_t* data, size_t size) {
    std::string path = write_file("registry", data, size);
    if (path.empty()) return;
    // Both times are fixed and passed to every load and save, so no entry ages between them and
    // the registries can be compared exactly.
    const int64_t now = 1000, wall = 1700000000;
    rendezvous::Registry reg;
    rendezvous::registry_init(&reg, 64, 20);
    std::string error;
    int taken = rendezvous::registry_load(&reg, path, 2, now, wall, &error);
    FUZZ_CHECK(taken >= -1 && taken <= 64);
    FUZZ_CHECK(taken != -1 || !error.empty());
    FUZZ_CHECK(taken != -1 || reg.keys.empty());
    // Zero clients with some key bindings still goes on, because bindings must survive saving
    // without any client.
    if (taken < 0 || (taken == 0 && reg.keys.empty())) return;
    FUZZ_CHECK(reg.clients.size() == size_t(taken));
    // What was taken is saved and taken again whole, key bindings too.
    std::string saved = g_dir + "/registry.saved";
    FUZZ_CHECK(rendezvous::registry_save(&reg, saved, now, wall, &error));
    rendezvous::Registry again;
    rendezvous::registry_init(&again, 64, 20);
    FUZZ_CHECK(rendezvous::registry_load(&again, saved, 2, now, wall, &error) == taken);
    FUZZ_CHECK(again.keys == reg.keys);
    for (const auto& [id, c] : reg.clients) {
        auto it = again.clients.find(id);
        FUZZ_CHECK(it != again.clients.end());
        FUZZ_CHECK(it->second.addr.sin_addr.s_addr == c.addr.sin_addr.s_addr && it->second.addr.sin_port == c.addr.sin_port);
        FUZZ_CHECK(it->second.server == c.server && it->second.logged_in == c.logged_in);
    }
    // --forget of each bound serial drops exactly that binding.
    for (const auto& [id, key] : reg.keys) {
        // Each turn shortens the saved file itself, and again.keys is cut down alongside it. With
        // three bindings, fewer holds 2, then 1, then 0, while the number of clients taken stays
        // the same.
        FUZZ_CHECK(rendezvous::registry_file_forget(saved, id, &error) == 1);
        rendezvous::Registry fewer;
        rendezvous::registry_init(&fewer, 64, 20);
        FUZZ_CHECK(rendezvous::registry_load(&fewer, saved, 2, now, wall, &error) == taken);
        FUZZ_CHECK(fewer.keys.size() + 1 == again.keys.size() && fewer.keys.count(id) == 0);
        again.keys.erase(id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/tessel-fuzz-texts-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    // The folder goes when the run ends, however it ends.
    static struct Cleanup {
        ~Cleanup() {
            // rmdir removes only an empty folder, so any new file name used with g_dir has to be
            // added to this list.
            for (const char* name : {"password", "registry", "registry.saved"}) unlink((g_dir + "/" + name).c_str());
            rmdir(g_dir.c_str());
        }
    } cleanup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t which = data[0];
    data += 1;
    size -= 1;
    // Remainders 0 and 6 both go to the command lines, giving them two shares of seven. Byte 20,
    // for example, has remainder 6 and quotient 2, which selects the rendezvous service's options.
    switch (which % 7) {
    case 0: command_line(uint8_t(which / 7), data, size); break;
    case 1: server_address(data, size); break;
    case 2: password_files(data, size); break;
    case 3: allow_list(data, size); break;
    case 4: saved_server(data, size); break;
    case 5: registry_file(data, size); break;
    default: command_line(uint8_t(which / 7), data, size); break;
    }
    return 0;
}
