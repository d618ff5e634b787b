/*
 * Runs shell commands through popen and collects their merged output and exit status, makes and
 * deletes temporary folders, and picks values out of unit file text. remove_tree goes through
 * run_shell and acts only on paths with the prefix make_temp_dir uses, so the two prefixes must
 * change together.
 */
#include "tests/packaging/support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

ShellResult run_shell(const std::string& command) {
    ShellResult r;
    // The braces group the command so that 2>&1 covers each part of it: for "a; b" the errors of a
    // are captured too.
    std::string merged = "{ " + command + "; } 2>&1";
    FILE* p = popen(merged.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string make_temp_dir() {
    char path[] = "/tmp/tessel-pkg-XXXXXX";
    return mkdtemp(path) != nullptr ? path : "";
}

void remove_tree(const std::string& dir) {
    if (dir.rfind("/tmp/tessel-pkg-", 0) != 0) return;
    run_shell("rm -rf '" + dir + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> unit_values(const std::string& unit_text, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(unit_text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // The "=" belongs to the prefix, so key "Exec" does not match "ExecStart=x".
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}
