// The --version answer. TESSEL_VERSION comes from the project's version in
// CMake, for this file alone, so a new version rebuilds nothing else.
#include "program/program.h"

#include <cstdio>

#ifndef TESSEL_VERSION
#error "TESSEL_VERSION is set by program/CMakeLists.txt"
#endif

const char* program_version() {
    return TESSEL_VERSION;
}

void print_version(const char* program) {
    std::printf("%s %s\n", program, TESSEL_VERSION);
    std::fflush(stdout);
}
