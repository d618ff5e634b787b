// Where tesselweb gets the gateway's password: a file or the terminal, never
// the command line.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

enum {
    PASSWORD_BUF_SIZE = 256,        // bytes; the tunnel sends at most 31 characters
};

enum {
    PASSWORD_OK = 0,
    PASSWORD_UNREADABLE = -1,       // *error says why
    PASSWORD_NO_TERMINAL = -2,      // neither standard input nor /dev/tty is a terminal
};

// The first line of the file, without its line end, into buf (zero-
// terminated; may be empty). *warning (may be null) says whether others may
// read the file, empty when not.
int password_from_file(const std::string& path, char* buf, size_t size, std::string* error,
                       std::string* warning = nullptr);

// Asks with echo off on the terminal of standard input, or on /dev/tty when
// standard input is no terminal (the prompt then goes there too).
int password_from_terminal(const char* prompt, char* buf, size_t size);

}  // namespace cli
