// The head of an HTTP proxy request: what a browser sends first when it uses
// the local port as its HTTP proxy. Parsing takes the target from the request
// line; rewriting turns the head into the form the web server itself expects.
// Pure functions over the caller's bytes; any thread, no lock.
#pragma once

#include <cstdint>

enum {
    HEAD_MAX = 20468,               // bytes; a head must fit in one browser read
    REQUEST_LINE_MAX = 4095,        // characters, without the line end
    AUTHORITY_MAX = 1023,           // host:port
    HEADER_LINE_MAX = 4095,         // name:value, without the line end
};

struct HttpHeader {
    char* name;                     // both point into the record's own allocation
    char* value;                    // everything after the first colon, leading space included
    HttpHeader* next;
};

// Texts are cut by the limits above; a line over its limit leaves port 0, so
// the request is not served rather than served changed.
struct HttpRequestHead {
    char method[REQUEST_LINE_MAX + 1];
    char uri[REQUEST_LINE_MAX + 1];
    char version[REQUEST_LINE_MAX + 1];
    char scheme[REQUEST_LINE_MAX + 1];
    char host[AUTHORITY_MAX + 1];
    int32_t port;                   // 0: no target could be taken from the request
    char path[REQUEST_LINE_MAX + 2];
    HttpHeader* headers;            // in the order received
    int32_t head_length;            // bytes of the head, its empty line included; the body follows
};

// The head at the front of count bytes (at most HEAD_MAX are looked at; a
// zero byte ends the text), or null when they hold no whole head ("\r\n\r\n")
// or memory runs out. Free it with http_head_free.
HttpRequestHead* parse_request_head(const uint8_t* bytes, int count);
void http_head_free(HttpRequestHead* head);

// Method, uri and version, split at runs of spaces; the target from the uri
// (host:port for CONNECT, an absolute address otherwise). 0, or -1 when a
// token is missing or the line is too long.
int parse_request_line(const char* line, HttpRequestHead* head);

// Appends the header of the line. Proxy-Connection becomes "Connection:
// Close" and any Connection header's value " close": the web server is to
// close after one answer. 0; -1 when the line has no colon (it is dropped);
// -2 when it is too long or memory runs out.
int parse_header_line(const char* line, HttpRequestHead* head);

// host[:port] into host and port; no port gives 80. A port that is not
// 1..65535, an empty host or a text over AUTHORITY_MAX gives port 0.
void parse_host_port(const char* text, HttpRequestHead* head);

// scheme://authority/path from the uri: scheme, host, port (80 without one,
// whatever the scheme) and path. 0, or -1 without "://" or without a "/"
// after the authority.
int parse_absolute_uri(HttpRequestHead* head);

// The head as the web server expects it: method, path (the uri for CONNECT)
// and version joined by single spaces, then the headers in order, only the
// first Connection header kept, and "Connection: close" added when there is
// none; then the empty line. Its length, or -1 when it does not fit.
int build_request_head(const HttpRequestHead* head, char* out, int capacity);
