/*
 * Starts nginx, the rendezvous service and the gateway as child processes on loopback, and waits
 * until each shows it is ready. nginx is ready when curl gets an answer, the other two when an
 * expected line appears in their output. The rendezvous port has to be known before the gateway
 * starts, as it goes on the gateway's command line. Gateway output is moved from its pipe into a
 * kept log, which later waits and counts search again. Stop functions signal the child and then
 * wait for it.
 */
#include "tests/tunnel/system.h"

#include "tests/tunnel/support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

std::string temp_dir() {
    std::string dir = temp_folder();
    // mkdtemp creates the folder with mode 0700, which would keep other users from even passing
    // through it to the site.
    chmod(dir.c_str(), 0755);   // nginx's workers may run as another user
    return dir;
}

// On failure after the child has started, the process and folder are left in web, where web_stop
// can clear them up.
bool web_start(WebServer* web, const std::string& nginx) {
    web->dir = temp_dir();
    web->port = free_tcp_port();
    std::string d = web->dir;
    mkdir((d + "/site").c_str(), 0755);
    mkdir((d + "/tmp").c_str(), 0755);
    std::ofstream conf(d + "/nginx.conf");
    // The pid file and temporary paths all lie under the test's own folder. The user line is
    // written only for root, where nginx would otherwise switch its workers to an unprivileged
    // account.
    conf << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log stderr warn;\n"
         << (geteuid() == 0 ? "user root;\n" : "")
         << "events { worker_connections 2048; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  types { text/html html; }\n"
         << "  sendfile on;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << web->port << ";\n"
         << "    root " << d << "/site;\n"
         << "    location = /close { return 444; }\n"
         << "  }\n"
         << "}\n";
    // nginx reads this file as soon as it starts, so the buffered text must be on disk first.
    conf.close();
    std::ofstream(d + "/site/index.html") << "<html><body><h1>Tessel</h1><p>The page behind the gateway.</p></body></html>\n";
    // With the daemon off, the process started here stays the nginx master, so web->proc is the
    // one to signal and wait for.
    if (!child_start(&web->proc, {nginx, "-p", d, "-c", d + "/nginx.conf", "-e", "stderr", "-g", "daemon off;"})) {
        return false;
    }
    // Up to 200 tries with 20 ms between them, about 4 seconds when refused at once. curl runs
    // without -f, so any complete HTTP response counts, whatever its status code.
    for (int i = 0; i < 200; ++i) {
        std::string out;
        if (curl({"-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(web->port) + "/index.html"}, &out,
                 2000) == 0) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

void web_stop(WebServer* web) {
    if (web->proc.pid > 0) {
        // SIGQUIT asks nginx for a graceful shutdown, in which its workers finish the requests
        // they are serving.
        child_signal(&web->proc, SIGQUIT);
        child_wait(&web->proc, 3000);
    }
    if (!web->dir.empty()) {
        std::string cmd = "rm -rf '" + web->dir + "'";
        int r = std::system(cmd.c_str());
        (void)r;
    }
}

// The same seed and size give the same bytes on every platform: the mt19937 sequence is fixed by
// the standard and each value is split by shifts, low byte first. Only whole groups of four are
// filled, so size 10 gives 8 generated bytes and 2 zeros.
std::string web_add_file(WebServer* web, const std::string& name, size_t size, unsigned seed) {
    std::string bytes(size, 0);
    std::mt19937 gen(seed);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v = gen();
        bytes[i] = char(v);
        bytes[i + 1] = char(v >> 8);
        bytes[i + 2] = char(v >> 16);
        bytes[i + 3] = char(v >> 24);
    }
    std::ofstream(web->dir + "/site/" + name, std::ios::binary).write(bytes.data(), std::streamsize(size));
    return bytes;
}

bool rendezvous_start(Rendezvous* rv, const std::string& binary) {
    // A port found free can be taken by another test's socket before the
    // service binds it; the service then ends, and a new port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        rv->port = free_udp_port_pair();
        if (rv->port <= 0) return false;
        if (!child_start(&rv->proc, {binary, "--listen", "127.0.0.1,127.0.0.2", "--port", std::to_string(rv->port)})) {
            return false;
        }
        // The "listening" line shows that the bind succeeded. Without it the child is killed and
        // reaped before the next attempt uses rv->proc again.
        if (child_wait_for(&rv->proc, "listening", nullptr, 5000)) return true;
        child_signal(&rv->proc, SIGKILL);
        child_wait(&rv->proc, 3000);
        // After the last failed attempt this makes rendezvous_stop return at once instead of
        // signalling a process that is gone.
        rv->proc.pid = -1;
    }
    return false;
}

void rendezvous_stop(Rendezvous* rv) {
    if (rv->proc.pid <= 0) return;
    child_signal(&rv->proc, SIGTERM);
    child_wait(&rv->proc, 3000);
}

bool gateway_start(GatewayProcess* gw, const std::string& binary, int rendezvous_port, const std::string& serial,
                   const std::string& password_file, const std::string& allow, const std::vector<std::string>& extra) {
    gw->serial = serial;
    gw->password_file = password_file;
    // gateway_wait_log searches kept lines first, so an "online" left from an earlier run would
    // make a restart look ready at once.
    gw->log.clear();
    std::vector<std::string> argv = {binary, "--server", "127.0.0.1:" + std::to_string(rendezvous_port), "--serial",
                                     serial, "--password-file", password_file, "--allow", allow,
                                     "--local-addresses", "", "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_start(&gw->proc, argv, true)) {
        return false;
    }
    // Room for a long verbose log while a test is busy elsewhere.
    fcntl(gw->proc.from_child, F_SETPIPE_SZ, 1 << 20);
    return gateway_wait_log(gw, "online", 15000);
}

// Lines passed over while waiting are kept, so a later call can still find them. It also means
// that text logged before the call matches at once; to notice a repeat, compare counts from
// gateway_count_log.
bool gateway_wait_log(GatewayProcess* gw, const std::string& text, int timeout_ms) {
    for (const std::string& l : gw->log) {
        if (l.find(text) != std::string::npos) return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    for (;;) {
        // One deadline covers all lines, so a gateway that logs steadily cannot prolong the wait.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0 || !child_read_line(&gw->proc, &line, left)) return false;
        gw->log.push_back(line);
        if (line.find(text) != std::string::npos) return true;
    }
}

// First moves pending lines into the log, allowing drain_ms for each one, so a steady stream
// lengthens the call. A line holding the text twice counts once.
int gateway_count_log(GatewayProcess* gw, const std::string& text, int drain_ms) {
    std::string line;
    while (child_read_line(&gw->proc, &line, drain_ms)) gw->log.push_back(line);
    int n = 0;
    for (const std::string& l : gw->log) n += l.find(text) != std::string::npos;
    return n;
}

int gateway_stop(GatewayProcess* gw) {
    if (gw->proc.pid <= 0) return -1;
    child_signal(&gw->proc, SIGTERM);
    return child_wait(&gw->proc, 5000);
}

// The "*" for --noproxy keeps proxy settings in the environment from diverting loopback requests.
// Output is stored even when curl fails, and a run past timeout_ms returns -1.
int curl(const std::vector<std::string>& args, std::string* out, int timeout_ms) {
    std::vector<std::string> argv = {"/usr/bin/curl", "--noproxy", "*"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, timeout_ms);
    if (out != nullptr) *out = r.out;
    return r.status;
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
