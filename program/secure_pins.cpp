// The pinned serials' file: read, and rewritten whole under a lock.
#include "program/secure_pins.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An empty result means neither variable names a folder; secure_pins_path passes it on, and both
// lookups and adds then return false.
std::string config_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] != 0) return std::string(config) + "/Tessel";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == 0) return "";
    return std::string(home) + "/.config/Tessel";
}

// A missing file reads as an empty list, so the first add needs no special case.
std::vector<std::string> read_serials(const std::string& path) {
    std::vector<std::string> serials;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed, so a CRLF file would otherwise give serials that
        // never match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) serials.push_back(line);
    }
    return serials;
}

// mkdir -p with mode 0700 for the folders it makes.
bool make_dirs(const std::string& dir) {
    // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b" when at reaches the end.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round resumes after the bytes already
        // written.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes the serials to a temporary file beside path and renames it over
// path. Caller holds the lock.
bool replace_file(const std::string& path, const std::vector<std::string>& serials) {
    std::string text;
    for (const std::string& s : serials) text += s + "\n";
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());  // mode 0600
    if (fd < 0) return false;
    // The data is synced before the rename, so that a crash does not leave path naming a file
    // whose contents never reached the disk.
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    // close comes first in the condition so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

}  // namespace

std::string secure_pins_path() {
    std::string dir = config_dir();
    return dir.empty() ? "" : dir + "/secure-serials";
}

// Takes no lock: replace_file swaps the file by rename, so an open here gets the old list or the
// new one, never a half-written one.
bool secure_pin_known(const std::string& serial) {
    std::string path = secure_pins_path();
    if (serial.empty() || path.empty()) return false;
    for (const std::string& s : read_serials(path)) {
        if (s == serial) return true;
    }
    return false;
}

bool secure_pin_add(const std::string& serial) {
    std::string path = secure_pins_path();
    // The file holds one serial per line, so a line break inside one would read back as different
    // entries.
    if (serial.empty() || serial.find_first_of("\r\n") != std::string::npos || path.empty()) return false;
    if (!make_dirs(config_dir())) return false;
    // The lock has its own file because the rename gives path a new inode, and a lock on the old
    // one would not stop the next writer.
    int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool ok = false;
    if (flock(lock, LOCK_EX) == 0) {
        // Read again under the lock: another front end may have added since.
        std::vector<std::string> serials = read_serials(path);
        // A serial already listed counts as success without a rewrite.
        ok = true;
        bool known = false;
        for (const std::string& s : serials) known |= s == serial;
        if (!known) {
            serials.push_back(serial);
            ok = replace_file(path, serials);
        }
        flock(lock, LOCK_UN);
    }
    close(lock);
    return ok;
}
