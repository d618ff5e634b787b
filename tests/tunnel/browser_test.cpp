// A real browser behind the tool: headless Chromium loads a page of 50
// images and a script from nginx behind our gateway, through `tesselweb
// connect`'s local port, and with `tesselweb proxy` as its HTTP proxy and as
// its SOCKS 5 proxy. The page's script counts the images that arrived whole
// and puts the count in the page's title, which the browser's DOM dump shows.
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kChromium = "/usr/bin/chromium";
const char* kPassword = "correct horse";
constexpr int kImages = 50;
const std::string kAllLoaded = "<title>loaded 50 of 50</title>";

// A 1x1 GIF of one colour; the colour gives each file bytes of its own.
std::string gif(int i) {
    const unsigned char head[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0};
    const unsigned char tail[] = {0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, ';'};
    std::string g(reinterpret_cast<const char*>(head), sizeof head);
    g += char(i * 5);
    g += char(255 - i * 5);
    g += char(i * 37);
    g.append(reinterpret_cast<const char*>(tail), sizeof tail);
    return g;
}

// page.html with the images shown as 48-pixel squares (a readable
// screenshot), and count.js, which runs once every image has loaded or failed.
void write_page(const std::string& site) {
    mkdir((site + "/img").c_str(), 0755);
    std::string imgs;
    for (int i = 0; i < kImages; ++i) {
        std::string name = "img/" + std::to_string(i) + ".gif";
        std::ofstream(site + "/" + name, std::ios::binary) << gif(i);
        imgs += "<img src=\"" + name + "\" width=\"48\" height=\"48\">";
    }
    std::ofstream(site + "/page.html") << "<!DOCTYPE html><html><head><title>loading</title></head><body>"
                                       << "<h1 id=\"result\">loading</h1>" << imgs
                                       << "<script src=\"count.js\"></script></body></html>\n";
    std::ofstream(site + "/count.js")
        << "window.addEventListener('load', function () {\n"
        << "  var n = 0;\n"
        << "  for (var i = 0; i < document.images.length; ++i) {\n"
        << "    var im = document.images[i];\n"
        << "    if (im.complete && im.naturalWidth > 0) ++n;\n"
        << "  }\n"
        << "  document.title = 'loaded ' + n + ' of ' + document.images.length;\n"
        << "  document.getElementById('result').textContent = document.title;\n"
        << "});\n";
}

// Chromium on loopback only: its own background traffic is off, and every
// name but 127.0.0.1 fails without a lookup. Its profile, HOME and XDG
// folders are in a fresh folder. /usr/bin/timeout bounds the run and, on
// time-out, kills Chromium's whole process group (zygote and renderers too).
RunResult run_chromium(const std::vector<std::string>& extra, const std::string& url) {
    std::string home = temp_folder();
    mkdir((home + "/run").c_str(), 0700);
    std::vector<std::string> argv = {"/usr/bin/timeout", "--kill-after=5", "60", kChromium,
                                     "--headless=new", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--disable-domain-reliability",
                                     "--disable-crash-reporter", "--disable-breakpad",
                                     "--disable-features=OptimizationHints,MediaRouter",
                                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + home + "/profile", "--no-sandbox", "--disable-gpu",
                                     // Virtual time waits for the page's requests, so the
                                     // script has run when the DOM is dumped.
                                     "--virtual-time-budget=10000", "--dump-dom"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run_program(argv, 75000,
                       {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                        "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
                        "XDG_RUNTIME_DIR=" + home + "/run"});
}

struct Way {
    const char* name;
    const char* command;    // of tesselweb
    const char* proxy;      // Chromium's proxy scheme; "" for the local port
};

void PrintTo(const Way& w, std::ostream* os) {
    *os << w.name;
}

}  // namespace

class Browser : public ::testing::TestWithParam<Way> {
protected:
    Rendezvous rv;
    WebServer web;
    GatewayProcess gw;
    ChildProcess cli;
    std::string first_line;     // connect's URL, or proxy's address

    void SetUp() override {
        // scripts/deps installs it: a missing browser is a failure.
        ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/deps installs chromium)";
        ASSERT_TRUE(rendezvous_start(&rv, TESSEL_RENDEZVOUS_BIN));
        ASSERT_TRUE(web_start(&web));
        write_page(web.dir + "/site");
        std::string serial = "BROWSER" + std::to_string(getpid());
        ASSERT_TRUE(gateway_start(&gw, TESSEL_GATEWAY_BIN, rv.port, serial,
                                  temp_file("password", std::string(kPassword) + "\n")));
        std::vector<std::string> argv = {TESSEL_CLI_BIN, GetParam().command, "--serial", serial, "--server",
                                         "127.0.0.1:" + std::to_string(rv.port), "--password-file",
                                         temp_file("pw", std::string(kPassword) + "\n"), "--local-addresses", ""};
        if (std::string(GetParam().command) == "connect") {
            argv.insert(argv.end(), {"--url", page_url()});
        }
        ASSERT_TRUE(child_start(&cli, argv));
        ASSERT_TRUE(child_read_line(&cli, &first_line, 5000));
        std::string status;
        ASSERT_TRUE(child_wait_for(&cli, "Port:", &status, 20000));
    }

    void TearDown() override {
        if (cli.pid > 0) {
            child_signal(&cli, SIGTERM);
            EXPECT_EQ(child_wait(&cli, 5000), 0);
        }
        if (gw.proc.pid > 0) {
            EXPECT_EQ(gateway_stop(&gw), 0);
        }
        web_stop(&web);
        rendezvous_stop(&rv);
    }

    std::string page_url() const { return "http://127.0.0.1:" + std::to_string(web.port) + "/page.html"; }
};

TEST_P(Browser, PageWithFiftyImagesAndAScriptLoadsWhole) {
    const Way& way = GetParam();
    std::vector<std::string> extra;
    std::string url = first_line;   // connect prints the page's local URL
    if (*way.proxy != '\0') {
        url = page_url();
        // Chromium goes direct to loopback addresses unless told otherwise;
        // the page is on 127.0.0.1 behind the gateway.
        extra = {std::string("--proxy-server=") + way.proxy + "://" + first_line, "--proxy-bypass-list=<-loopback>"};
    } else {
        extra = {"--no-proxy-server"};
    }
    std::string shot = web.dir + "/shot.png";
    bool screenshot = std::string(way.proxy) == "http";
    if (screenshot) extra.insert(extra.end(), {"--screenshot=" + shot, "--window-size=800,600"});

    auto start = std::chrono::steady_clock::now();
    RunResult r = run_chromium(extra, url);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << "chromium (124: timed out)\n" << r.err;
    EXPECT_NE(r.out.find(kAllLoaded), std::string::npos) << r.out;
    RecordProperty("chromium_seconds", std::to_string(seconds));
    // The requests went through the gateway, not straight to nginx.
    EXPECT_GE(gateway_count_log(&gw, "open to 127.0.0.1:" + std::to_string(web.port), 200), 1);

    if (screenshot) {
        // Kept as the test's artifact: build/<config>/artifacts/browser-proxy.png.
        std::string png = file_bytes(shot);
        ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        std::filesystem::create_directories(std::filesystem::path(TESSEL_BROWSER_ARTIFACT).parent_path());
        std::filesystem::copy_file(shot, TESSEL_BROWSER_ARTIFACT, std::filesystem::copy_options::overwrite_existing);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Browser,
                         ::testing::Values(Way{"LocalPort", "connect", ""}, Way{"HttpProxy", "proxy", "http"},
                                           Way{"Socks5Proxy", "proxy", "socks5"}),
                         [](const auto& info) { return std::string(info.param.name); });
