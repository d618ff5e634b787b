// The status line: its text for each tunnel_status result, and how often a
// changed line is printed.
#pragma once

#include "core/p2p.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace cli {

// The texts users see.
#define TEXT_NO_SERIAL "请输入网关序列号!"
#define TEXT_NO_PASSWORD "请输入网关组网密码!"
#define TEXT_BAD_URL "输入网址有误!"
#define TEXT_PORT_CONFLICT "端口冲突，请取消固定端口选项!"
#define TEXT_CONNECTING "正在连接……"
#define TEXT_OFFLINE "网关不在线！"
#define TEXT_BAD_PASSWORD "网关密码错误！"
#define TEXT_PASSWORD_PROMPT "网关组网密码："

// The status text for a tunnel_status result r of the session on port.
std::string status_text(int r, int port, const LinkInfo& info);

// Decides which status texts are printed: every change, except that a rates
// line that follows another rates line waits until RATES_REPRINT_MS have
// passed since the last one printed.
struct StatusPrinter {
    std::string last;
    bool last_was_rates = false;
    std::chrono::steady_clock::time_point last_time{};
};

// True when text (a rates line when rates is true) is to be printed now;
// then it becomes the last line printed.
bool status_should_print(StatusPrinter* p, const std::string& text, bool rates,
                         std::chrono::steady_clock::time_point now);

}  // namespace cli
