// The serial key file and the signer.
#include "gateway/serial_key.h"

#include "core/wire/login_proof.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

namespace {

// Keeps an Ed25519 key pair as a small text file that holds only the seed, and signs with the pair
// once it is loaded. serial_key_load tries read_key first; only a result of 0, no such file, leads
// on to make_dirs and make_key, and when another process wins the race to create the file, control
// goes back to read_key. Both helpers return 1 with the key filled in and -1 with *error set. Both
// get the pair through key_from_seed, so a made key and a later loaded one are the same.
const char kHeader[] = "tessel-gateway serial key 1\n";
const char kFileName[] = "serial-key";
enum {
    SEED_BYTES = 32,
    // The first - 1 drops the string's terminating zero: 28 header characters, 64 hex digits and a
    // closing newline make 93 bytes.
    FILE_SIZE = sizeof kHeader - 1 + 2 * SEED_BYTES + 1,
};

// Makes dir and any missing parent, each 0700.
bool make_dirs(const std::string& dir, std::string* error) {
    // Starting at 1 keeps a leading slash from giving an empty part, and running up to size()
    // itself takes in the last component: "/a/b" makes "/a" at 2 and "/a/b" at 4.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        // Whatever already has the name passes here, even a plain file; the stat after the loop
        // decides whether the full path is a directory.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + ": not a directory";
        return false;
    }
    return true;
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, since going round again might never end.
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

void key_from_seed(const uint8_t seed[SEED_BYTES], SerialKey* key) {
    crypto_sign_seed_keypair(key->public_key, key->secret_key, seed);
}

// 1 read, 0 no such file, -1 damaged or unreadable (*error says which).
int read_key(const std::string& path, SerialKey* key, std::string* error) {
    // With O_NOFOLLOW a symbolic link at this name is an error other than ENOENT, so it is
    // reported and does not lead to a new key.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // One byte more than a valid file, so that a longer one shows: it fills all 94 bytes and fails
    // the test for exactly 93.
    char text[FILE_SIZE + 1];
    size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == sizeof text) break;
    }
    ::close(fd);
    const size_t header = sizeof kHeader - 1;
    uint8_t seed[SEED_BYTES];
    // The size is tested first, so the later tests look only at bytes that were really read.
    bool good = got == FILE_SIZE && std::memcmp(text, kHeader, header) == 0 && text[FILE_SIZE - 1] == '\n' &&
                hex_to_bytes(text + header, 2 * SEED_BYTES, seed, SEED_BYTES);
    sodium_memzero(text, sizeof text);
    if (!good) {
        *error = path + ": damaged: not a serial key file of this version. It is left as it is: a new key "
                        "would lose the serial's binding at the rendezvous service. Put the saved file back, or "
                        "move it away and have the service's operator forget the serial's binding "
                        "(tessel-rendezvous --forget)";
        return -1;
    }
    key_from_seed(seed, key);
    sodium_memzero(seed, sizeof seed);
    return 1;
}

// Writes a new key to a file of its own and links it into place, which
// fails when another process made one first: then that one is taken.
int make_key(const std::string& dir, const std::string& path, SerialKey* key, std::string* error) {
    // The temporary file is in the same directory because a hard link cannot cross file systems.
    // mkstemp writes the final name over the X's in this string.
    std::string temp = dir + "/.serial-key.XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = dir + ": cannot make the serial key: " + std::strerror(errno);
        return -1;
    }
    ::fchmod(fd, 0600);
    uint8_t seed[SEED_BYTES];
    randombytes_buf(seed, sizeof seed);
    char text[FILE_SIZE + 1];
    std::memcpy(text, kHeader, sizeof kHeader - 1);
    bytes_to_hex(seed, SEED_BYTES, text + sizeof kHeader - 1);
    // Must follow bytes_to_hex, which ends its digits with a zero, as serial_key_text relies on;
    // the newline takes that place, index 92.
    text[FILE_SIZE - 1] = '\n';
    // The contents reach the disk before the file gets its real name, so a crash cannot leave a
    // half-written key under that name.
    bool written = write_all(fd, text, FILE_SIZE) && ::fsync(fd) == 0;
    // Kept now because close and unlink below may change errno before the message is built.
    int saved = errno;
    sodium_memzero(text, sizeof text);
    ::close(fd);
    // Unlike rename, link never replaces an existing file; it fails with EEXIST, which becomes the
    // return of 0 below.
    int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
    if (linked != 0 && written) saved = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
        key_from_seed(seed, key);
        sodium_memzero(seed, sizeof seed);
        // Syncing the directory makes the new name itself last through a crash. The key is in use
        // either way, so a failure here does not undo it.
        int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
        return 1;
    }
    sodium_memzero(seed, sizeof seed);
    if (written && saved == EEXIST) return 0;  // made by another process meanwhile
    *error = path + ": cannot make the serial key: " + std::strerror(saved);
    return -1;
}

}  // namespace

std::string default_state_dir() {
    const char* systemd = std::getenv("STATE_DIRECTORY");
    if (systemd != nullptr && systemd[0] != '\0') {
        std::string dir = systemd;
        size_t colon = dir.find(':');
        if (colon != std::string::npos) dir.resize(colon);
        return dir;
    }
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // A relative path is passed over and HOME is tried next, so the result does not depend on the
    // working directory.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tessel-gateway";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/tessel-gateway";
    return "";
}

std::string serial_key_path(const std::string& dir) {
    return dir + "/" + kFileName;
}

bool serial_key_load(const std::string& dir, SerialKey* key, bool* made, std::string* error) {
    *made = false;
    if (dir.empty()) {
        *error = "no state directory for the serial key: give --state-dir (or set HOME)";
        return false;
    }
    if (sodium_init() < 0) {
        *error = "libsodium did not start";
        return false;
    }
    std::string path = serial_key_path(dir);
    int r = read_key(path, key, error);
    // 1 and -1 both end here, so a damaged file never gets as far as make_key.
    if (r != 0) return r > 0;
    if (!make_dirs(dir, error)) return false;
    r = make_key(dir, path, key, error);
    if (r > 0) {
        *made = true;
        return true;
    }
    if (r < 0) return false;
    // Another process linked its key first, so that one is read and *made stays false.
    return read_key(path, key, error) > 0;
}

bool serial_key_sign(void* context, const uint8_t* message, size_t len, uint8_t key[32], uint8_t signature[64]) {
    const SerialKey* k = static_cast<const SerialKey*>(context);
    if (k == nullptr) return false;
    std::memcpy(key, k->public_key, sizeof k->public_key);
    // The length pointer may be null because a detached Ed25519 signature is always 64 bytes.
    return crypto_sign_detached(signature, nullptr, message, len, k->secret_key) == 0;
}

std::string serial_key_text(const SerialKey* key) {
    char hex[2 * sizeof key->public_key + 1];
    bytes_to_hex(key->public_key, sizeof key->public_key, hex);
    return hex;
}

}  // namespace gateway
