// Readiness and status for the service manager (sd_notify). Without
// NOTIFY_SOCKET in the environment every call does nothing.
#include "program/program.h"

#include <cstdio>
#include <systemd/sd-daemon.h>

namespace {

void notify_text(const char* state, const char* status) {
    char text[LOG_LINE_MAX];
    if (status != nullptr) std::snprintf(text, sizeof text, "%sSTATUS=%s", state, status);
    else std::snprintf(text, sizeof text, "%s", state);
    // 0: NOTIFY_SOCKET stays set, so later calls reach the manager too.
    sd_notify(0, text);
}

}  // namespace

void notify_ready(const char* status) {
    notify_text("READY=1\n", status);
}

void notify_status(const char* status) {
    notify_text("", status);
}

void notify_stopping() {
    notify_text("STOPPING=1", nullptr);
}
