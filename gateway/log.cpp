// The gateway's log lines.
#include "gateway/gateway.h"

#include <cstdarg>
#include <cstdio>

void gw_log(const Gateway* gw, const char* format, ...) {
    if (!gw->verbose) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("%s\n", line);
    std::fflush(stdout);
}
