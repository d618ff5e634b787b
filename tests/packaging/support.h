// Helpers of the packaging tests: shell commands with their output, temporary
// folders, unit files read as key/value lines.
#pragma once

#include <string>
#include <vector>

struct ShellResult {
    int status = -1;            // exit status; -1 when it did not exit normally
    std::string out;            // standard output and standard error, merged
};

// Runs the command with /bin/sh.
ShellResult run_shell(const std::string& command);

// A fresh folder under /tmp; removed with remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& dir);

std::string read_file(const std::string& path);

// The values of every "KEY=..." line of a unit file (comments skipped), in
// order.
std::vector<std::string> unit_values(const std::string& unit_text, const std::string& key);

// Splits at white space.
std::vector<std::string> split_words(const std::string& text);
