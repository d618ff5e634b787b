// The window's own texts; the input refusals and the status texts are the
// command line's (cli/status.h), so both front ends say the same.
#pragma once

#include "cli/status.h"

#define TEXT_CAPTION "澜杉WEB访问工具 V1.0.3"
#define TEXT_TRAY_TIP "澜杉WEB访问工具"
#define TEXT_MESSAGE_TITLE "澜杉WEB访问工具"
#define TEXT_CONNECT "连接"
#define TEXT_DISCONNECT "断开连接"
#define TEXT_OPEN_BROWSER "打开浏览器"
#define TEXT_LABEL_SERIAL "网关序列号："
#define TEXT_LABEL_PASSWORD "网关组网密码："
#define TEXT_LABEL_URL "输入网址："
#define TEXT_LABEL_SERVER "服务器："
#define TEXT_SAVE_PASSWORD "记住密码"
#define TEXT_AUTO_CONNECT "自动连接"
#define TEXT_FIXED_PORT "固定端口"
#define TEXT_AUTOSTART "开机启动"
#define TEXT_REQUIRE_SECURE "仅安全登录"
#define TEXT_BAD_SERVER "服务器地址有误!"
#define TEXT_NO_SECRET_STORE "无法使用系统密钥环，密码不会被记住。"
