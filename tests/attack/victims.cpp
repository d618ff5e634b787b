#include "tests/attack/victims.h"

#include "tests/tunnel/support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kPassword = "correct horse";

int ms_left(std::chrono::steady_clock::time_point deadline) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count());
}

// "127.0.0.1:14545" at the start of text: the port, or 0.
int port_of(const std::string& text) {
    size_t colon = text.find(':');
    return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
}

// The word after marker in line, up to the next space (or the end).
std::string word_after(const std::string& line, const std::string& marker) {
    size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "ID/LINK": the link, or 0.
int link_of(const std::string& side) {
    size_t slash = side.rfind('/');
    return slash == std::string::npos ? 0 : std::atoi(side.c_str() + slash + 1);
}

std::string id_of(const std::string& side) {
    return side.substr(0, side.rfind('/'));
}

// Reads the rendezvous service's log: who keeps which session from which
// port, the link requests of both sides, and the relay offered to them.
bool learn_from_rendezvous(Victims* v, std::string* why) {
    for (const std::string& line : v->rv.lines) {
        // "keep-alive ID from 127.0.0.1:PORT: accepted"
        if (line.find(": accepted") != std::string::npos) {
            std::string id = word_after(line, "keep-alive ");
            int port = port_of(word_after(line, " from "));
            if (id == v->serial) {
                v->gw_main = port;
            } else if (!id.empty()) {
                v->tool_id = id;
                v->tool_main = port;
            }
        }
        // "link request ID/LINK for ID[/LINK]: forwarded ..."
        std::string from = word_after(line, "link request ");
        if (!from.empty() && line.find(": forwarded") != std::string::npos) {
            if (id_of(from) == v->serial) {
                v->gw_link = link_of(from);
            } else {
                v->tool_link = link_of(from);
            }
        }
        // "relay 127.0.0.2:PORT (first list) for ID/LINK and SERIAL"
        if (line.find(" (first list) for ") != std::string::npos || line.find(" (second list) for ") != std::string::npos) {
            v->relay_port = port_of(word_after(line, "relay "));
        }
    }
    if (v->tool_id.empty() || v->tool_main == 0 || v->gw_main == 0) {
        *why = "the rendezvous log names no keep-alive of the tool or of the gateway";
        return false;
    }
    if (v->tool_link <= 0 || v->gw_link <= 0) {
        *why = "the rendezvous log names no link request of the tool or of the gateway";
        return false;
    }
    return true;
}

std::vector<int> link_ports(pid_t pid, int main_port) {
    std::vector<int> ports = udp_ports_of(pid);
    ports.erase(std::remove(ports.begin(), ports.end(), main_port), ports.end());
    return ports;
}

}  // namespace

void log_drain(ChildLog* log, int quiet_ms) {
    std::string line;
    // Bounded: a child that never stops talking is read for at most 2 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ms_left(deadline) > 0 && child_read_line(&log->proc, &line, quiet_ms)) log->lines.push_back(line);
}

int log_wait(ChildLog* log, const std::string& text, int timeout_ms, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = from; i < log->lines.size(); ++i) {
        if (log->lines[i].find(text) != std::string::npos) return int(i);
    }
    std::string line;
    while (ms_left(deadline) > 0 && child_read_line(&log->proc, &line, ms_left(deadline))) {
        log->lines.push_back(line);
        if (log->lines.size() - 1 >= from && line.find(text) != std::string::npos) return int(log->lines.size() - 1);
    }
    return -1;
}

std::vector<std::string> log_find(const ChildLog& log, const std::string& text, size_t from) {
    std::vector<std::string> found;
    for (size_t i = from; i < log.lines.size(); ++i) {
        if (log.lines[i].find(text) != std::string::npos) found.push_back(log.lines[i]);
    }
    return found;
}

bool victims_start(Victims* v, const std::vector<std::string>& rv_options, size_t file_size, std::string* why) {
    // The service: a port found free may be taken before it binds it; then
    // another is tried.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        v->rv_port = free_udp_port_pair();
        std::vector<std::string> argv = {TESSEL_RENDEZVOUS_BIN, "--listen", "127.0.0.1,127.0.0.2", "--port",
                                         std::to_string(v->rv_port), "--verbose", "--keepalive-interval", "6"};
        argv.insert(argv.end(), rv_options.begin(), rv_options.end());
        v->rv.lines.clear();
        if (!child_start(&v->rv.proc, argv, true)) break;
        fcntl(v->rv.proc.from_child, F_SETPIPE_SZ, 1 << 20);
        listening = log_wait(&v->rv, "listening on ", 5000) >= 0;
        if (!listening) {
            child_signal(&v->rv.proc, SIGKILL);
            child_wait(&v->rv.proc, 3000);
            v->rv.proc.pid = -1;
        }
    }
    if (!listening) {
        *why = "tessel-rendezvous did not start";
        return false;
    }
    if (!web_start(&v->web)) {
        *why = "nginx did not start";
        return false;
    }
    v->file = web_add_file(&v->web, "big.bin", file_size, 14);
    v->out_dir = temp_folder();

    v->serial = "ATTACK" + std::to_string(getpid());
    if (!gateway_start(&v->gw, TESSEL_GATEWAY_BIN, v->rv_port, v->serial,
                       temp_file("password", std::string(kPassword) + "\n"))) {
        *why = "the gateway did not come online";
        return false;
    }

    std::string password = temp_file("pw", std::string(kPassword) + "\n");
    chmod(password.c_str(), 0600);
    if (!child_start(&v->tool.proc,
                     {TESSEL_CLI_BIN, "connect", "--serial", v->serial, "--url",
                      "http://127.0.0.1:" + std::to_string(v->web.port) + "/big.bin", "--server",
                      "127.0.0.1:" + std::to_string(v->rv_port), "--password-file", password, "--local-addresses", ""},
                     true)) {
        *why = "tesselweb did not start";
        return false;
    }
    fcntl(v->tool.proc.from_child, F_SETPIPE_SZ, 1 << 20);
    int url = log_wait(&v->tool, "http://127.0.0.1:", 5000);
    int ready = log_wait(&v->tool, "Port:", 30000);
    if (url < 0 || ready < 0) {
        *why = "tesselweb did not report its tunnel ready";
        return false;
    }
    v->tool_port = std::atoi(v->tool.lines[size_t(url)].c_str() + std::strlen("http://127.0.0.1:"));
    v->tool_ready_line = size_t(ready);
    v->path_type = std::atoi(word_after(v->tool.lines[size_t(ready)], "Type:").c_str());

    log_drain(&v->rv, 100);
    if (!learn_from_rendezvous(v, why)) return false;
    v->tool_links = link_ports(v->tool.proc.pid, v->tool_main);
    v->gw_links = link_ports(v->gw.proc.pid, v->gw_main);
    if (v->tool_links.empty() || v->gw_links.empty()) {
        *why = "no link socket found in /proc for the tool or the gateway";
        return false;
    }
    return true;
}

void victims_stop(Victims* v) {
    if (v->tool.proc.pid > 0) {
        child_signal(&v->tool.proc, SIGTERM);
        child_wait(&v->tool.proc, 5000);
    }
    if (v->gw.proc.pid > 0) gateway_stop(&v->gw);
    web_stop(&v->web);
    if (v->rv.proc.pid > 0) {
        child_signal(&v->rv.proc, SIGTERM);
        child_wait(&v->rv.proc, 3000);
    }
}

int victims_download(const Victims* v, const std::string& out_path, size_t bytes, int max_s) {
    std::vector<std::string> args = {"-s", "-o", out_path, "--speed-limit", "1024", "--speed-time", "10",
                                     "--max-time", std::to_string(max_s)};
    if (bytes != 0) args.insert(args.end(), {"-r", "0-" + std::to_string(bytes - 1)});
    args.push_back("http://127.0.0.1:" + std::to_string(v->tool_port) + "/big.bin");
    return curl(args, nullptr, (max_s + 10) * 1000);
}

std::string victims_compare(const Victims* v, const std::string& out_path, size_t bytes) {
    std::string got;
    if (FILE* f = std::fopen(out_path.c_str(), "rb")) {
        got.resize(file_size_of(out_path));
        got.resize(std::fread(got.data(), 1, got.size(), f));
        std::fclose(f);
    }
    size_t want = bytes != 0 ? std::min(bytes, v->file.size()) : v->file.size();
    size_t same = 0;
    size_t n = std::min(got.size(), want);
    if (std::memcmp(got.data(), v->file.data(), n) == 0) same = n;
    while (same < n && got[same] == v->file[same]) ++same;
    if (same == n && got.size() == want) return "";
    std::ostringstream what;
    what << got.size() << " bytes of " << want;
    if (same < n) what << ", different from byte " << same;
    return what.str();
}

std::vector<int> udp_ports_of(pid_t pid) {
    std::vector<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fd_dir.c_str())) {
        while (dirent* e = readdir(dir)) {
            char target[64] = {};
            std::string path = fd_dir + "/" + e->d_name;
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "socket:[", 8) == 0) {
                inodes.push_back(std::string(target + 8, size_t(n) - 9));
            }
        }
        closedir(dir);
    }
    std::vector<int> ports;
    std::istringstream table(file_bytes("/proc/" + std::to_string(pid) + "/net/udp"));
    std::string line;
    std::getline(table, line);   // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        size_t colon = local.find(':');
        if (colon != std::string::npos) ports.push_back(int(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

long rss_kib(pid_t pid) {
    std::string status = file_bytes("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

bool process_runs(pid_t pid) {
    std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

size_t file_size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}
