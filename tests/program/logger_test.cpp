// Log lines: journal priorities or time stamps, one line per call, and the
// journal told apart from a redirected standard error.
#include "program/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const timespec kWhen = {1797319113, 123456789};     // 2026-12-15 07:18:33.123 UTC
const char kStampShape[] = "9999-99-99 99:99:99.999";  // 9: any digit
// 23 characters; the terminating zero is not counted.
const size_t kStampSize = sizeof kStampShape - 1;

struct LineCase {
    const char* name;
    LogLevel level;
    bool journal;
    timespec when;
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LogLine : public ::testing::TestWithParam<LineCase> {
protected:
    // The expected stamps are written in UTC, so the zone is fixed once before the first case;
    // tzset makes the C library read TZ again.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_P(LogLine, Format) {
    const LineCase& c = GetParam();
    EXPECT_EQ(log_format_line(c.level, c.journal, "tessel-test", c.when, c.text.c_str()), c.expected);
}

// Journal lines carry only "<priority>" and the text; stamped lines carry time and program name,
// with a level word for errors and warnings but none for notice and info. 5000000 ns is 5 ms and
// must print as .005, not .5. In the forging case the line feed, carriage return and tab each
// become one blank, so "B\r\tC" gives two blanks and "<0>" cannot start a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLine,
    ::testing::Values(
        LineCase{"JournalError", LOG_LEVEL_ERROR, true, kWhen, "bind failed", "<3>bind failed\n"},
        LineCase{"JournalWarning", LOG_LEVEL_WARNING, true, kWhen, "w", "<4>w\n"},
        LineCase{"JournalNotice", LOG_LEVEL_NOTICE, true, kWhen, "n", "<5>n\n"},
        LineCase{"JournalInfo", LOG_LEVEL_INFO, true, kWhen, "i", "<6>i\n"},
        LineCase{"JournalDebug", LOG_LEVEL_DEBUG, true, kWhen, "d", "<7>d\n"},
        LineCase{"StampedError", LOG_LEVEL_ERROR, false, kWhen, "bind failed",
                 "2026-12-15 07:18:33.123 tessel-test: error: bind failed\n"},
        LineCase{"StampedWarning", LOG_LEVEL_WARNING, false, kWhen, "w",
                 "2026-12-15 07:18:33.123 tessel-test: warning: w\n"},
        LineCase{"StampedInfo", LOG_LEVEL_INFO, false, kWhen, "offline GW1",
                 "2026-12-15 07:18:33.123 tessel-test: offline GW1\n"},
        LineCase{"MillisecondsPadded", LOG_LEVEL_NOTICE, false, {1797319113, 5000000}, "n",
                 "2026-12-15 07:18:33.005 tessel-test: n\n"},
        LineCase{"LineEndsCannotForgeALine", LOG_LEVEL_INFO, true, kWhen, "id A\n<0>B\r\tC", "<6>id A <0>B  C\n"},
        LineCase{"Utf8Kept", LOG_LEVEL_INFO, true, kWhen, "网关不在线！", "<6>网关不在线！\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLineCut, LongTextEndsWithinTheLimitOnACharacterBoundary) {
    std::string line = log_format_line(LOG_LEVEL_INFO, true, "t", kWhen, std::string(2000, 'a').c_str());
    // The limit counts the priority and the line end too, and the cut must leave room for the line
    // end.
    EXPECT_EQ(line.size(), size_t(LOG_LINE_MAX));
    EXPECT_EQ(line.back(), '\n');

    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "é";      // two bytes each
    // The prefix and the "x" take 4 bytes and the line end 1, which is the 5 subtracted below. An
    // odd rest would mean that half of a two-byte character was kept. Dropping such a half may
    // leave the line short of the limit, so the size is only bounded here.
    line = log_format_line(LOG_LEVEL_INFO, true, "t", kWhen, ("x" + wide).c_str());
    ASSERT_LE(line.size(), size_t(LOG_LINE_MAX));
    // "<6>x" then whole characters only: an even count of bytes between.
    EXPECT_EQ((line.size() - 5) % 2, 0u) << line.size();
}

// Checks the shape alone, since the time log_write stamps is not known beforehand. Ranges are not
// checked: month 99 would pass.
bool is_stamp(const std::string& text) {
    if (text.size() != kStampSize) return false;
    for (size_t i = 0; i < kStampSize; ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the shape has a 9, a digit is required; elsewhere the character must be the same.
        if (kStampShape[i] == '9' ? !digit : text[i] != kStampShape[i]) return false;
    }
    return true;
}

// Standard error moved onto a file; restored at the end.
class StderrToFile : public ::testing::Test {
protected:
    std::string path;
    int saved = -1;

    void SetUp() override {
        char name[] = "/tmp/tessel-log-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        // The copy has to be taken before dup2, which closes the old descriptor 2; it is the only
        // way back in TearDown.
        saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 keeps the file open from here on.
        close(fd);
    }
    void TearDown() override {
        dup2(saved, STDERR_FILENO);
        close(saved);
        unlink(path.c_str());
        // The variable belongs to the whole process and would otherwise reach later tests.
        unsetenv("JOURNAL_STREAM");
    }
    // Opens the file by its path, so reading has its own offset and does not move the one standard
    // error writes at.
    std::string written() {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(StderrToFile, JournalOnlyWhenItsStreamIsStandardError) {
    struct stat st;
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    // JOURNAL_STREAM holds device and inode number in decimal with a colon between, so this value
    // names the file now behind standard error.
    std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    setenv("JOURNAL_STREAM", mine.c_str(), 1);
    log_setup("tessel-test", LOG_LEVEL_INFO);
    log_write(LOG_LEVEL_WARNING, "relay %d gone", 7);
    log_write(LOG_LEVEL_DEBUG, "below the level");
    log_write(LOG_LEVEL_INFO, "info");

    // What a service started by systemd sees once its standard error has been
    // sent elsewhere: the variable is inherited, the stream is another.
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
    // A second setup in the same process has to judge the variable afresh; the inode number is one
    // off, so lines are stamped from here on.
    log_setup("tessel-test", LOG_LEVEL_NOTICE);
    log_write(LOG_LEVEL_NOTICE, "stamped");
    log_write(LOG_LEVEL_INFO, "below the level");

    std::string text = written();
    const std::string journal_lines = "<4>relay 7 gone\n<6>info\n";
    const std::string stamped_tail = " tessel-test: stamped\n";
    // Both halves went to one file: 24 bytes of journal lines, 23 of stamp and 22 of tail make 69.
    // The exact size also shows that neither line below the level was written, and makes the
    // substr calls below stay in range.
    ASSERT_EQ(text.size(), journal_lines.size() + kStampSize + stamped_tail.size()) << text;
    EXPECT_EQ(text.substr(0, journal_lines.size()), journal_lines);
    EXPECT_TRUE(is_stamp(text.substr(journal_lines.size(), kStampSize))) << text;
    EXPECT_EQ(text.substr(journal_lines.size() + kStampSize), stamped_tail);
}

}  // namespace
