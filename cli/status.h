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

// For a failure (r < 0): the English reason that follows its text on
// standard error, and the whole line, "网关密码错误！ (the gateway refused
// the password)".
const char* failure_reason(int r);
std::string failure_line(int r);

// The exit status (program/exit_status.h) after failure r; was_ready: the
// session had been connected before.
int failure_exit_status(int r, bool was_ready);

// Budget of lines that may flood (connections the gateway closed): at most
// NOTE_LINES_PER_S in any second; the rest are counted in held and told
// as one line when the budget allows.
enum {
    NOTE_LINES_PER_S = 3,
};

struct LineBudget {
    std::chrono::steady_clock::time_point window_start{};
    int used = 0;
    uint32_t held = 0;              // lines not printed since the last summary
};

// True when one more line may be printed now (and it is counted).
bool line_budget_take(LineBudget* b, std::chrono::steady_clock::time_point now);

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
