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
};

// The first line of the file, without its line end, into buf (zero-
// terminated; may be empty).
int password_from_file(const std::string& path, char* buf, size_t size, std::string* error);

// Asks on the terminal of standard input with echo off; an empty answer
// when standard input is not a terminal.
int password_from_terminal(const char* prompt, char* buf, size_t size);

}  // namespace cli
