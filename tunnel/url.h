// The URL of the target web server as the user types it, for the front ends
// (the command line now, the desktop window later).
//
// Accepted: SCHEME://A.B.C.D[:PORT][/PATH], the host as four dotted decimal
// numbers (no names), PORT 1..65535; without a port, "http" means 80 and
// "https" 443 (exactly so written), any other scheme needs one. Text after
// the fourth number that does not begin with ":", and after the port, is
// ignored (10.0.0.5abc reads as 10.0.0.5).
#pragma once

#include <cstdint>

enum {
    URL_TEXT_MAX = 4095,            // bytes; longer input is refused
    URL_SCHEME_SIZE = 32,
    URL_PATH_SIZE = 4096,
    URL_HOST_SIZE = 256,
};

enum {
    URL_OK = 0,
    URL_BAD = -1,                   // the front end shows "输入网址有误!"
};

struct UrlParts {
    char scheme[URL_SCHEME_SIZE];   // text before "://", cut to 31 characters
    char path[URL_PATH_SIZE];       // text after the first "/" that follows "://"
    char host[URL_HOST_SIZE];       // "%d.%d.%d.%d"
    int32_t port;
};

// Fills *out (cleared first) from the text; URL_OK or URL_BAD.
int ParseUrl(const char* text, UrlParts* out);
