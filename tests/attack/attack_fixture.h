// The fixture of the attack tests: the victims started with the path kind
// a test wants, a first download whose memory is the baseline, downloads
// with an attack under way, and the checks that follow every attack: the
// file arrives byte for byte, the tool still reports its tunnel, the
// gateway keeps its link and its session, and neither grows in memory.
#pragma once

#include "tests/attack/sniffer.h"
#include "tests/attack/victims.h"

#include <functional>
#include <gtest/gtest.h>

// Sanitizer builds carry fewer bytes over the same paths.
#ifdef TESSEL_SLOW_BUILD
constexpr size_t kFileSize = size_t(16) << 20;
#else
constexpr size_t kFileSize = size_t(64) << 20;
#endif

// The first download, after which memory is noted (a part of the file
// leaves the same footprint as the whole), and the one that shows the
// tunnel still carries data after an attack.
constexpr size_t kShortDownload = size_t(8) << 20;

// Growth of resident memory allowed to the tool and the gateway after an
// attack, against what they held after the first download (about 5 MiB
// each). AddressSanitizer keeps freed memory in quarantine, which shows as
// growth; ThreadSanitizer keeps freed blocks in per-thread caches and adds
// shadow memory for every byte touched (1100 connections at once: about
// 10 MiB under it, 0.2 MiB without).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssGrowthKib = 300 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long kRssGrowthKib = 32 * 1024;
#else
constexpr long kRssGrowthKib = 8 * 1024;
#endif

// Where attackers sit on loopback.
constexpr const char* kStrangerAddress = "127.0.0.9";
constexpr const char* kRelayAddress = "127.0.0.2";   // the rendezvous service's last address

class AttackFixture : public ::testing::Test {
protected:
    Victims v;
    LoopbackSniffer sniffer;
    bool sniffing = false;
    long tool_rss = 0;              // after the first download
    long gw_rss = 0;
    size_t gw_mark = 0;             // gateway log lines before the attack
    size_t rv_mark = 0;
    int downloads = 0;

    void TearDown() override;

    // Starts the victims (relayed: through a relay endpoint of the first
    // list only), with the sniffer watching their link sockets and the
    // relay when sniff is set (skips the test when it cannot sniff), then
    // downloads the file once and notes the baseline.
    void start(bool relayed, bool sniff = false, size_t file_size = kFileSize);

    // Every UDP port the tool and the gateway hold: server sessions and links.
    std::vector<int> victim_ports() const;
    std::vector<int> link_ports() const;

    // One download, checked: the whole file, or its first `bytes`.
    void download_checked(const std::string& when, size_t bytes = 0);

    // Downloads once, running attack as soon as a quarter of the file has
    // arrived (or the download has ended); then checks the download.
    void download_during(const std::string& when, const std::function<void()>& attack);

    // Runs downloads one after another, each checked, for as long as attack
    // runs (at most max_downloads).
    void downloads_during(const std::string& when, const std::function<void()>& attack, int max_downloads = 4);

    // Both server sessions go on from the sockets they had: the service
    // accepts a keep-alive of each from there after the attack (they come
    // every 6 s here). A session paused or started anew would not.
    void expect_sessions_kept(const std::string& after);

    // The tool still shows its tunnel, the gateway kept its link and its
    // session, and neither grew in memory beyond kRssGrowthKib. Lines of the
    // tool that contain told (when given) are expected.
    void expect_unharmed(const std::string& after, const std::string& told = "");
};

// Path kind and the attacker's address, for the attacks made once from the
// peer's own address (with another port) and once from elsewhere.
struct PathSource {
    const char* name;
    bool relayed;
    const char* source;
};

void PrintTo(const PathSource& c, std::ostream* os);

// Public path from 127.0.0.1 (where the gateway and the tool both are) and
// from a stranger; relayed path from the relay's address and from a stranger.
extern const PathSource kPathSources[4];
