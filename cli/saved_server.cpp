// Reading the desktop window's saved server without its toolkit.
#include "cli/saved_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cli {

namespace {

// Finds the rendezvous server that the desktop window saved, by reading its INI settings file
// directly. saved_server gets the path, loads the whole file and passes it to ini_general_text,
// which looks for the key line by line and has unescape decode the value. A missing file, a
// missing key and a value that is not plain text all end in false, and the output string means
// something only after true. Nothing is cached, so each call sees the file as it is then.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The -1 for any other character doubles as the test for where a \x escape ends.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Three bytes are enough because the callers never pass more than 0xFFFF. Example: 0xE9 takes the
// middle branch and becomes C3 A9.
void append_utf8(std::string* out, unsigned long cp) {
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xE0 | ((cp >> 12) & 0x0F));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

// One value, unescaped: quotes group, backslashes escape, and an unquoted
// ',' makes a list (false).
bool unescape(const std::string& raw, std::string* out) {
    out->clear();
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // A list is no single server text. a,b stops here with "a" already in *out, while
            // "a,b" in quotes passes whole.
            return false;
        } else if (c == '\\' && i + 1 < raw.size()) {
            char e = raw[++i];
            switch (e) {
            case 'a': *out += '\a'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'v': *out += '\v'; break;
            case 'x': {
                unsigned long cp = 0;
                int digits = 0;
                // A fifth hex digit is ordinary text: \x00e91 gives the character E9 followed by
                // "1".
                while (i + 1 < raw.size() && hex_value(raw[i + 1]) >= 0 && digits < 4) {
                    cp = cp * 16 + unsigned(hex_value(raw[++i]));
                    digits++;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned long cp = unsigned(e - '0');
                    // The limit is tested before each digit, so the result is at most 0xFFF * 8 +
                    // 7 = 0x7FFF. \101 runs 1, 8, 65 and gives "A".
                    while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7' && cp < 0x1000) {
                        cp = cp * 8 + unsigned(raw[++i] - '0');
                    }
                    append_utf8(out, cp);
                } else {
                    *out += e;  // \" \\ \' \? and anything else: the character itself
                }
            }
        } else {
            *out += c;
        }
    }
    // Texts beginning with '@' are written with a second one; any other
    // '@' opening names a type that is not text.
    if (!out->empty() && (*out)[0] == '@') {
        // "@@home" becomes "@home"; a lone "@" or "@" before another character is refused.
        if (out->size() < 2 || (*out)[1] != '@') return false;
        out->erase(0, 1);
    }
    return true;
}

}  // namespace

std::string saved_settings_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // An empty variable counts as unset. With neither directory known the result is "", which
    // saved_server takes as nothing saved.
    if (config != nullptr && config[0] != 0) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == 0) return "";
        base = std::string(home) + "/.config";
    }
    return base + "/Tessel/TesselWebTool.conf";
}

bool ini_general_text(const std::string& ini, const std::string& key, std::string* text) {
    std::istringstream in(ini);
    std::string line;
    bool general = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            // Keys count only under this exact heading; any other section switches the search off
            // again.
            general = t == "[General]";
            continue;
        }
        size_t eq = t.find('=');
        if (!general || eq == std::string::npos || trim(t.substr(0, eq)) != key) continue;
        // The first matching line decides, even when its value cannot be decoded. Only the first
        // '=' separates, so later ones belong to the value.
        return unescape(trim(t.substr(eq + 1)), text);
    }
    return false;
}

bool saved_server(std::string* text) {
    std::string path = saved_settings_path();
    if (path.empty()) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream all;
    all << file.rdbuf();
    return ini_general_text(all.str(), "SERVER", text) && !text->empty();
}

}  // namespace cli
