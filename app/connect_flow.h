// The decisions of the connect flow, apart from the widgets: which input is
// refused, which local port is asked for, what the status line says and when
// a failure ends the session.
#pragma once

#include "core/p2p.h"

#include <QString>

#include <cstdint>

enum {
    STATUS_TIMER_MS = 200,          // the status line is refreshed this often
    SCRAMBLE_DATA = 1,              // tunnel_open's scramble_data: the gateway scrambles data frames
    DEFAULT_SERVER_PORT = 8888,     // rendezvous UDP port when the server setting names none
    BROWSER_PATH_MAX = 1023,        // bytes of the URL's path put into the browser's address
};

#define DEFAULT_SERVER_HOST "127.0.0.1"

// The message for refused input, checked in this order, or "" to go on.
QString connect_refusal(const QString& serial, const QString& password, bool url_ok);

// The local port asked of tunnel_open: the URL's port when fixed, else 0 (any).
uint16_t connect_local_port(bool fixed_port, int32_t url_port);

// The status line for a tunnel_status result r of the session on port.
QString status_line_text(int r, int port, const LinkInfo& info);

// Whether a status poll with result r closes the session: failures do,
// unless the user asked to keep retrying.
bool status_ends_session(int r, bool auto_connect);

// "http://127.0.0.1:PORT/PATH", the path cut to BROWSER_PATH_MAX bytes.
QString browser_address(int port, const char* path);

// The server setting, HOST[:PORT]; false when it is not one. An empty text
// is the default server.
bool server_from_text(const QString& text, std::string* host, uint16_t* port);
