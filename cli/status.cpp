// Status texts and their pace.
#include "cli/status.h"

#include "cli/options.h"
#include "tunnel/tunnel.h"

#include <cstdio>

namespace cli {

std::string status_text(int r, int port, const LinkInfo& info) {
    char text[160];
    if (r > 0) {
        std::snprintf(text, sizeof text, "Port:%d Type:%d Send:%.2fKB/s Recv:%.2fKB/s", port, info.conn_type,
                      double(info.send_rate), double(info.recv_rate));
    } else if (r == TUNNEL_STATUS_CONNECTING) {
        return TEXT_CONNECTING;
    } else if (r == LINK_PEER_OFFLINE) {
        return TEXT_OFFLINE;
    } else if (r == TUNNEL_STATUS_LOGIN_REFUSED) {
        return TEXT_BAD_PASSWORD;
    } else {
        std::snprintf(text, sizeof text, "连接失败 Ret:%d", r);
    }
    return text;
}

bool status_should_print(StatusPrinter* p, const std::string& text, bool rates,
                         std::chrono::steady_clock::time_point now) {
    if (text == p->last) return false;
    if (rates && p->last_was_rates && now - p->last_time < std::chrono::milliseconds(RATES_REPRINT_MS)) return false;
    p->last = text;
    p->last_was_rates = rates;
    p->last_time = now;
    return true;
}

}  // namespace cli
