// The NAT keep-alive setting: how often the core makes sure something leaves
// toward the primary server and along each link.
#include "core/base/threads.h"
#include "core/link/link.h"
#include "core/p2p.h"
#include "core/state.h"

namespace {
// Outside CoreState: p2p_init clears that record, and the setting is made
// before it.
int32_t g_nat_keepalive_s = NAT_KEEPALIVE_OFF;
}  // namespace

void p2p_set_nat_keepalive(int32_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds > NAT_KEEPALIVE_MAX_S) seconds = NAT_KEEPALIVE_MAX_S;
    atomic_set(&g_nat_keepalive_s, seconds);
}

int32_t p2p_nat_keepalive() {
    return atomic_get(&g_nat_keepalive_s);
}

uint32_t heartbeat_quiet_us() {
    int32_t every = p2p_nat_keepalive();
    if (every <= 0 || uint32_t(every) * 1000000u >= uint32_t(HEARTBEAT_QUIET_US)) return HEARTBEAT_QUIET_US;
    return uint32_t(every) * 1000000u;
}
