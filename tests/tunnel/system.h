// The whole system on loopback for end-to-end tests and benchmarks: our
// rendezvous service, a real web server (nginx with its own config on
// 127.0.0.1) and our gateway, each in a child process.
#pragma once

#include "tests/support/child_process.h"

#include <string>
#include <vector>

// nginx serving a folder of its own on 127.0.0.1; /close closes at once.
struct WebServer {
    ChildProcess proc;
    std::string dir;            // its prefix; the site is dir + "/site"
    int port = 0;
};

bool web_start(WebServer* web, const std::string& nginx = "/usr/sbin/nginx");
void web_stop(WebServer* web);

// Writes a file into the site; its content is returned.
std::string web_add_file(WebServer* web, const std::string& name, size_t size, unsigned seed);

struct Rendezvous {
    ChildProcess proc;
    int port = 0;
};

bool rendezvous_start(Rendezvous* rv, const std::string& binary);
void rendezvous_stop(Rendezvous* rv);

struct GatewayProcess {
    ChildProcess proc;
    std::string serial;
    std::string password_file;
    std::vector<std::string> log;   // lines read so far (it runs with --verbose)
};

// Starts it with --allow, pinned (empty) local addresses, --verbose and the
// extra options, and waits for its "online" line.
bool gateway_start(GatewayProcess* gw, const std::string& binary, int rendezvous_port, const std::string& serial,
                   const std::string& password_file, const std::string& allow = "127.0.0.0/8",
                   const std::vector<std::string>& extra = {});

// Reads its log lines until one contains the text (or the time is up).
bool gateway_wait_log(GatewayProcess* gw, const std::string& text, int timeout_ms);

// Log lines read so far that contain the text.
int gateway_count_log(GatewayProcess* gw, const std::string& text, int drain_ms = 0);

// SIGTERM and its exit status (-1 when it had to be killed).
int gateway_stop(GatewayProcess* gw);

// Runs curl with the arguments; its exit status, with its standard output.
int curl(const std::vector<std::string>& args, std::string* out, int timeout_ms = 120000);

// A file's bytes ("" when unreadable).
std::string file_bytes(const std::string& path);

// A fresh temporary folder.
std::string temp_dir();
