/*
 * Runs the tool and the gateway against a rendezvous server, lets a test attack them, and checks
 * that downloads, sessions, logs and memory use come through it. start() has to come first: it
 * brings the processes up, confirms the kind of path, and records the log positions and memory
 * sizes that expect_unharmed() later compares with. The attack itself is a function passed to
 * download_during() or downloads_during(), which run it while a second thread downloads.
 * TearDown() stops the sniffer before the processes.
 */
#include "tests/attack/attack_fixture.h"

#include "core/p2p.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

const PathSource kPathSources[4] = {
    {"PublicFromPeerAddress", false, "127.0.0.1"},
    {"PublicFromStranger", false, kStrangerAddress},
    {"RelayedFromRelayAddress", true, kRelayAddress},
    {"RelayedFromStranger", true, kStrangerAddress},
};

// GoogleTest finds this by its name and then prints the case's name instead of its raw bytes.
void PrintTo(const PathSource& c, std::ostream* os) {
    *os << c.name;
}

void AttackFixture::TearDown() {
    sniffer_stop(&sniffer);
    victims_stop(&v);
}

// A failed ASSERT or a skip leaves only start(), so the calling test must check for it before
// going on.
void AttackFixture::start(bool relayed, bool sniff, size_t file_size) {
    std::vector<std::string> options;
    if (relayed) options = {"--force-relay", "--relay-lists", "first"};
    std::string why;
    ASSERT_TRUE(victims_start(&v, options, file_size, &why)) << why;
    ASSERT_EQ(v.path_type, relayed ? CONN_RELAY : CONN_PUBLIC) << "the path kind the test needs";
    if (relayed) {
        ASSERT_GT(v.relay_port, 0) << "no relay endpoint in the rendezvous log";
    }
    if (sniff) {
        std::set<int> watched(v.tool_links.begin(), v.tool_links.end());
        watched.insert(v.gw_links.begin(), v.gw_links.end());
        if (relayed) watched.insert(v.relay_port);
        sniffing = sniffer_start(&sniffer, watched);
        if (!sniffing) GTEST_SKIP() << "no packet socket on lo (needs root or CAP_NET_RAW)";
    }
    // Comes before the memory readings, so that what the first transfer allocates is not counted
    // as growth.
    download_checked("before any attack", kShortDownload);
    tool_rss = rss_kib(v.tool.proc.pid);
    gw_rss = rss_kib(v.gw.proc.pid);
    log_drain(&v.rv);
    gateway_count_log(&v.gw, "", 20);
    // The logs are read up to date first, so that lines from the start-up fall before the marks.
    gw_mark = v.gw.log.size();
    rv_mark = v.rv.lines.size();
}

std::vector<int> AttackFixture::victim_ports() const {
    std::vector<int> ports = link_ports();
    ports.push_back(v.tool_main);
    ports.push_back(v.gw_main);
    return ports;
}

std::vector<int> AttackFixture::link_ports() const {
    std::vector<int> ports = v.tool_links;
    ports.insert(ports.end(), v.gw_links.begin(), v.gw_links.end());
    return ports;
}

void AttackFixture::download_checked(const std::string& when, size_t bytes) {
    std::string path = v.out_dir + "/download-" + std::to_string(++downloads);
    EXPECT_EQ(victims_download(&v, path, bytes), 0) << "curl's exit status, download " << when;
    EXPECT_EQ(victims_compare(&v, path, bytes), "") << "download " << when;
    unlink(path.c_str());
}

void AttackFixture::download_during(const std::string& when, const std::function<void()>& attack) {
    std::string path = v.out_dir + "/download-" + std::to_string(++downloads);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread fetch([&] {
        status = victims_download(&v, path);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until a quarter of the file has arrived, so that the attack meets a running transfer;
    // the 30 s limit keeps a stalled download from holding the test in this loop.
    while (!done && file_size_of(path) < v.file.size() / 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An ASSERT would return here with the thread still joinable, and destroying it would end the
    // whole program.
    EXPECT_FALSE(done.load()) << "the download ended before the attack began (" << when << ")";
    attack();
    fetch.join();
    EXPECT_EQ(status, 0) << "curl's exit status, download " << when;
    EXPECT_EQ(victims_compare(&v, path), "") << "download " << when;
    unlink(path.c_str());
}

void AttackFixture::downloads_during(const std::string& when, const std::function<void()>& attack,
                                     int max_downloads) {
    std::atomic<bool> attacking{true};
    std::vector<std::pair<int, std::string>> results;   // curl's status and what differs
    std::thread fetch([&] {
        for (int i = 0; i < max_downloads && attacking; ++i) {
            std::string path = v.out_dir + "/flood-" + std::to_string(i);
            int status = victims_download(&v, path);
            results.push_back({status, victims_compare(&v, path)});
            unlink(path.c_str());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    attack();
    // Stops new downloads only; the one in progress is finished and counted. results is read after
    // the join, so it needs no lock.
    attacking = false;
    fetch.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, 0) << "curl's exit status, download " << i + 1 << " " << when;
        EXPECT_EQ(results[i].second, "") << "download " << i + 1 << " " << when;
    }
}

void AttackFixture::expect_sessions_kept(const std::string& after) {
    log_drain(&v.rv);
    // Only keep-alives logged from here on count. The expected text includes the port, so a
    // session that moved to another one does not match.
    size_t from = v.rv.lines.size();
    std::string gw_alive = "keep-alive " + v.serial + " from 127.0.0.1:" + std::to_string(v.gw_main) + ": accepted";
    std::string tool_alive = "keep-alive " + v.tool_id + " from 127.0.0.1:" + std::to_string(v.tool_main) + ": accepted";
    EXPECT_GE(log_wait(&v.rv, gw_alive, 15000, from), 0) << "the gateway's session stopped or moved " << after;
    EXPECT_GE(log_wait(&v.rv, tool_alive, 15000, from), 0) << "the tool's session stopped or moved " << after;
}

void AttackFixture::expect_unharmed(const std::string& after, const std::string& told) {
    EXPECT_TRUE(process_runs(v.tool.proc.pid)) << "tesselweb ended " << after;
    EXPECT_TRUE(process_runs(v.gw.proc.pid)) << "the gateway ended " << after;
    log_drain(&v.tool);
    // The closing space keeps one type number from matching the start of a longer one: "Type:3 "
    // is not found in "Type:30 ".
    std::string type = "Type:" + std::to_string(v.path_type) + " ";
    for (size_t i = v.tool_ready_line + 1; i < v.tool.lines.size(); ++i) {
        const std::string& line = v.tool.lines[i];
        bool rates = line.rfind("Port:", 0) == 0;
        EXPECT_TRUE(!rates || line.find(type) != std::string::npos) << "the path moved " << after << ": " << line;
        // Besides its "Port:" lines the tool may print only lines that contain told; an empty told
        // allows none.
        EXPECT_TRUE(rates || (!told.empty() && line.find(told) != std::string::npos))
            << "tesselweb " << after << ": " << line;
    }
    gateway_count_log(&v.gw, "", 20);
    for (size_t i = gw_mark; i < v.gw.log.size(); ++i) {
        const std::string& line = v.gw.log[i];
        for (const char* harm : {" closed: ", "session lost", "refused the login", " up with "}) {
            EXPECT_EQ(line.find(harm), std::string::npos) << "the gateway " << after << ": " << line;
        }
    }
    long tool_now = rss_kib(v.tool.proc.pid);
    long gw_now = rss_kib(v.gw.proc.pid);
    EXPECT_LE(tool_now - tool_rss, kRssGrowthKib) << "tesselweb's memory grew from " << tool_rss << " KiB " << after;
    EXPECT_LE(gw_now - gw_rss, kRssGrowthKib) << "the gateway's memory grew from " << gw_rss << " KiB " << after;
    RecordProperty("tool_rss_kib", std::to_string(tool_now));
    RecordProperty("gateway_rss_kib", std::to_string(gw_now));
    RecordProperty("tool_rss_growth_kib", std::to_string(tool_now - tool_rss));
    RecordProperty("gateway_rss_growth_kib", std::to_string(gw_now - gw_rss));
}
