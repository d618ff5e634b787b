// The gateway's event lines, through the programs' logger.
#include "gateway/gateway.h"

#include "program/program.h"

#include <cstdarg>

namespace gateway {

void gw_event(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(LOG_LEVEL_NOTICE, format, args);
    va_end(args);
}

void gw_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

}  // namespace gateway
