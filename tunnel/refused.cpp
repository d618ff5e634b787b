// The connections the gateway closed before any data came back, queued for
// the front end (tunnel_take_refused), and the browser connections the
// service itself turned away (tunnel_take_turned_away).
#include "core/base/text.h"
#include "tunnel/state.h"

#include <cstring>
#include <mutex>

namespace {

// Remembers two kinds of failed connection until the front end collects them: the gateway's
// closures as a bounded list, the service's own rejections as plain counters. The note functions
// add, the take functions copy out and remove what they copied, and refused_open_clear empties
// everything. One mutex guards all of this state, so any of the calls may come from different
// threads.
std::mutex g_refused_mutex;
TunnelRefusedOpen g_refused[TUNNEL_REFUSED_KEPT];
int g_refused_count = 0;
uint32_t g_refused_missed = 0;
TunnelTurnedAway g_turned_away = {};

}  // namespace

void refused_open_note(const TunnelConn* conn) {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    // When the list is full the new entry is only counted; the older ones stay.
    if (g_refused_count == TUNNEL_REFUSED_KEPT) {
        ++g_refused_missed;
        return;
    }
    TunnelRefusedOpen& r = g_refused[g_refused_count++];
    text_copy(r.host, sizeof r.host, conn->host);
    r.port = conn->port;
}

void refused_open_clear() {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    g_refused_count = 0;
    g_refused_missed = 0;
    g_turned_away = {};
}

void turned_away_note_full() {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    ++g_turned_away.over_limit;
}

void turned_away_note_no_descriptor() {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    ++g_turned_away.no_descriptor_pauses;
}

void tunnel_take_turned_away(TunnelTurnedAway* out) {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    *out = g_turned_away;
    g_turned_away = {};
}

int tunnel_take_refused(TunnelRefusedOpen* out, int max, uint32_t* missed) {
    std::lock_guard<std::mutex> guard(g_refused_mutex);
    int n = max < g_refused_count ? max : g_refused_count;
    // A negative max would become a huge size_t in the copies below.
    if (n < 0) n = 0;
    std::memcpy(out, g_refused, sizeof(TunnelRefusedOpen) * size_t(n));
    // The rest moves to the front, oldest first: with 5 queued and max 3, entries 3 and 4 become 0
    // and 1.
    std::memmove(g_refused, g_refused + n, sizeof(TunnelRefusedOpen) * size_t(g_refused_count - n));
    g_refused_count -= n;
    if (missed != nullptr) {
        *missed = g_refused_missed;
        g_refused_missed = 0;
    }
    return n;
}
