// Connect-flow decisions.
#include "app/connect_flow.h"

#include "app/texts.h"
#include "cli/options.h"
#include "tunnel/tunnel.h"

#include <cstdio>

QString connect_refusal(const QString& serial, const QString& password, bool url_ok) {
    if (serial.isEmpty()) return QString::fromUtf8(TEXT_NO_SERIAL);
    if (password.isEmpty()) return QString::fromUtf8(TEXT_NO_PASSWORD);
    if (!url_ok) return QString::fromUtf8(TEXT_BAD_URL);
    return QString();
}

uint16_t connect_local_port(bool fixed_port, int32_t url_port) {
    return fixed_port ? uint16_t(url_port) : uint16_t(0);
}

QString status_line_text(int r, int port, const LinkInfo& info) {
    // The failures of the secure login need their reason: the same words
    // stand for a wrong password and for a gateway that is not the real one.
    if (r == TUNNEL_STATUS_SECURE_REFUSED || r == TUNNEL_STATUS_PLAIN_REFUSED || r == TUNNEL_STATUS_FORGED_FRAME) {
        return QString::fromStdString(cli::failure_line(r));
    }
    return QString::fromStdString(cli::status_text(r, port, info));
}

bool status_ends_session(int r, bool auto_connect) {
    return r < 0 && !auto_connect;
}

QString browser_address(int port, const char* path) {
    char text[1200];
    std::snprintf(text, sizeof text, "http://127.0.0.1:%d/%.1023s", port, path);
    return QString::fromUtf8(text);
}

bool server_from_text(const QString& text, std::string* host, uint16_t* port) {
    *host = DEFAULT_SERVER_HOST;
    *port = DEFAULT_SERVER_PORT;
    QString t = text.trimmed();
    if (t.isEmpty()) return true;
    return cli::parse_server(t.toStdString(), host, port);
}
