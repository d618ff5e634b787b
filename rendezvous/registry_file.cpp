// The registry's state file: written whole and renamed into place, read at
// start.
#include "rendezvous/registry_file.h"

#include "core/base/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <fstream>
#include <sstream>
#include <set>
#include <unistd.h>
#include <vector>

namespace rendezvous {

namespace {

// Saves a Registry as text and reads it back: a header line with the version, a line per live
// client, then a line per key binding. registry_save builds the whole text in memory and
// write_file swaps it in; registry_load checks the whole file before it touches the registry;
// registry_file_forget edits key lines without loading a Registry. Last-seen times are stored as
// wall-clock seconds, because the caller's now_s need not count from the same point after a
// restart. registry_lock lets one process at a time claim a directory.
const char kHeader[] = "tessel-rendezvous registry";
const char kKeyWord[] = "key";

// Writes text to path through a temporary file and a rename.
bool write_file(const std::string& path, const std::string& text, std::string* error);

// The file's version from its first line; 0 when it is not a registry file
// of a version this build reads.
int read_header(const std::string& line) {
    for (int v = REGISTRY_FILE_OLDEST_VERSION; v <= REGISTRY_FILE_VERSION; ++v) {
        if (line == std::string(kHeader) + " " + std::to_string(v)) return v;
    }
    return 0;
}

bool key_hex_valid(const std::string& key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A "key ID PUBLIC_KEY" line into *id and *key; false when line is not one.
bool read_key_line(const std::string& line, std::string* id, std::string* key) {
    std::istringstream fields(line);
    std::string word, rest;
    // A fourth field means this is no key line. That keeps a client whose id is "key" apart, as
    // its entry line has seven fields.
    if (!(fields >> word >> *id >> *key) || (fields >> rest) || word != kKeyWord) return false;
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text, so each round goes on from done. An interrupted call
    // is retried, and a return of 0 counts as failure so that the loop cannot spin.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// "a.b.c.d:port" into addr.
bool read_address(const std::string& text, sockaddr_in* addr) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string ip = text.substr(0, colon);
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    // strtol must have read something and reached the end, so an empty port or "80x" is refused. A
    // number too large for long comes back as LONG_MAX and fails the range test.
    if (*end != '\0' || end == text.c_str() + colon + 1 || port < 1 || port > 65535) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(uint16_t(port));
    return is_ipv4_text(ip.c_str()) && inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

// A zero byte would end the id for client_id_valid and for the next save,
// but not for the registry's own key.
bool id_text_valid(const std::string& id) {
    return id.find('\0') == std::string::npos && client_id_valid(id.c_str());
}

}  // namespace

bool registry_save(const Registry* reg, const std::string& path, int64_t now_s, int64_t wall_s, std::string* error) {
    std::string text = std::string(kHeader) + " " + std::to_string(REGISTRY_FILE_VERSION) + "\n";
    for (const auto& [id, c] : reg->clients) {
        if (registry_find(reg, id, now_s) == nullptr) continue;
        char ip[IPV4_TEXT_SIZE] = "";
        uint16_t port = 0;
        addr_to_text(reinterpret_cast<const sockaddr*>(&c.addr), ip, sizeof ip, &port);
        // Moves the last-seen time onto the wall clock by way of the entry's age: last seen at 480
        // with now_s 500 and wall_s 1000000 gives 999980.
        long long seen = static_cast<long long>(wall_s - (now_s - c.last_seen_s));
        char line[256];
        std::snprintf(line, sizeof line, "%s %s:%u %d %d %d %d %lld\n", id.c_str(), ip, port, c.server,
                      c.logged_in ? 1 : 0, c.node_class, c.nat_type, seen);
        text += line;
    }
    for (const auto& [id, key] : reg->keys) text += std::string(kKeyWord) + " " + id + " " + key + "\n";
    return write_file(path, text, error);
}

namespace {

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::string temp = path + ".new";
    // The temporary file sits beside path, so the rename stays within one file system and replaces
    // path in a single step.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = temp + ": " + std::strerror(errno);
        return false;
    }
    // fsync comes before the rename: without it a crash could leave path naming a file whose data
    // never reached the disk.
    bool written = write_all(fd, text) && ::fsync(fd) == 0;
    // close may change errno, so the reason for a failed write is kept first.
    int saved_errno = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        *error = (written ? path : temp) + ": " + std::strerror(written ? errno : saved_errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int registry_load(Registry* reg, const std::string& path, int server_count, int64_t now_s, int64_t wall_s,
                  std::string* error) {
    // A missing file is the normal first start and counts as 0 entries, not as an error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return -1;
    }
    std::string line;
    int version = std::getline(in, line) ? read_header(line) : 0;
    if (version == 0) {
        *error = path + ": not a registry file of a version this tessel-rendezvous reads (versions " +
                 std::to_string(REGISTRY_FILE_OLDEST_VERSION) + " to " + std::to_string(REGISTRY_FILE_VERSION) + ")";
        return -1;
    }
    // Every line is read before any is taken: a damaged file counts for
    // nothing rather than for a part of itself.
    std::vector<RvClient> entries;
    std::set<std::string> ids;  // a save writes each id once
    std::vector<std::pair<std::string, std::string>> keys;
    std::set<std::string> bound;
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        std::string key_id, key;
        // In a file below version 2 a key line is not recognised and fails further down as a
        // damaged entry.
        if (version >= 2 && read_key_line(line, &key_id, &key)) {
            if (!id_text_valid(key_id) || !key_hex_valid(key) || !bound.insert(key_id).second) {
                *error = path + ": line " + std::to_string(number) + " is damaged";
                return -1;
            }
            keys.emplace_back(key_id, key);
            continue;
        }
        std::istringstream fields(line);
        RvClient c;
        std::string address;
        int logged_in = -1;
        long long seen = 0;
        std::string rest;
        if (!(fields >> c.id >> address >> c.server >> logged_in >> c.node_class >> c.nat_type >> seen) ||
            (fields >> rest) || !id_text_valid(c.id) || !read_address(address, &c.addr) ||
            c.server < 0 || (logged_in != 0 && logged_in != 1) || !ids.insert(c.id).second) {
            *error = path + ": line " + std::to_string(number) + " is damaged";
            return -1;
        }
        c.logged_in = logged_in == 1;
        int64_t age = wall_s - int64_t(seen);
        if (age < 0) age = 0;  // the wall clock went back
        // Back onto the caller's clock: a stored 999980 read at wall_s 1000010 is 30 s old, so
        // now_s 5 gives -25. A negative time is fine, since lapsed only compares it with now_s.
        c.last_seen_s = now_s - age;
        // A server index this run does not have, as after a start with fewer listen addresses,
        // drops the entry but does not make the file damaged.
        if (c.server < server_count) entries.push_back(c);
    }
    int taken = 0;
    for (const auto& [id, key] : keys) registry_bind(reg, id, key);
    for (const RvClient& c : entries) taken += registry_restore(reg, c, now_s);
    return taken;
}

int registry_lock(const std::string& dir, bool* busy, std::string* error) {
    *busy = false;
    // The lock has a file of its own because write_file replaces the registry file by rename, and
    // a lock on the old file would not cover the new one.
    std::string path = dir + "/registry.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *error = *busy ? dir + " is in use by a running tessel-rendezvous" : path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The lock lasts while this descriptor stays open, so the caller has to keep it; the kernel
    // releases it when the process ends.
    return fd;
}

// Returns 1 when a binding was dropped, 0 when id had none and -1 on failure. The other lines are
// copied as they stand.
int registry_file_forget(const std::string& path, const std::string& id, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read (no registry there: is --state-dir right?)";
        return -1;
    }
    std::string line;
    int version = std::getline(in, line) ? read_header(line) : 0;
    if (version == 0) {
        *error = path + ": not a registry file of a version this tessel-rendezvous reads";
        return -1;
    }
    std::string text = std::string(kHeader) + " " + std::to_string(REGISTRY_FILE_VERSION) + "\n";
    int dropped = 0;
    while (std::getline(in, line)) {
        std::string key_id, key;
        if (version >= 2 && read_key_line(line, &key_id, &key) && key_id == id) {
            ++dropped;
            continue;
        }
        text += line + "\n";
    }
    // Without a match the file is not rewritten. A match implies version 2 or later, so a version
    // 1 file never gets the new header.
    if (dropped == 0) return 0;
    return write_file(path, text, error) ? 1 : -1;
}

}  // namespace rendezvous
