// What the gateway tells its operator as a service: the addresses it offers
// to peers, and its state for the service manager.
#include "gateway/gateway.h"

#include "core/base/net.h"
#include "program/program.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace gateway {

namespace {
bool g_ready = false;
}  // namespace

void gateway_log_local_addresses() {
    char list[1024];
    int count = local_addresses_checked(list, sizeof list);
    if (count < 0) {
        log_write(LOG_LEVEL_WARNING,
                  "cannot read this host's interface addresses (%s); peers in this network "
                  "will not find the direct path to it",
                  std::strerror(errno));
        return;
    }
    gw_event("local addresses offered to peers: %s", count > 0 ? list : "none");
}

void gateway_notify_state(bool session_up, const char* serial) {
    std::string online = std::string("online ") + serial;
    if (session_up && !g_ready) {
        g_ready = true;
        notify_ready(online.c_str());
    } else if (g_ready) {
        notify_status(session_up ? online.c_str() : "rendezvous session down, trying again");
    }
}

}  // namespace gateway
