// The log on standard error: journal priorities or time stamps.
#include "program/program.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum {
    JOURNAL_UNKNOWN = -1,           // not looked at yet
    STAMP_SIZE = 32,                // bytes of "YYYY-MM-DD HH:MM:SS.mmm" and its zero
};

std::atomic<int> g_min_level{LOG_LEVEL_NOTICE};
std::atomic<int> g_journal{JOURNAL_UNKNOWN};
const char* g_program = nullptr;    // set before threads start, read after

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected;
// a standard error redirected since then is no longer the journal.
bool stderr_is_journal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char extra = 0;
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

bool journal() {
    int j = g_journal.load();
    if (j == JOURNAL_UNKNOWN) {
        // Threads racing here find the same answer.
        j = stderr_is_journal() ? 1 : 0;
        g_journal.store(j);
    }
    return j == 1;
}

const char* level_word(LogLevel level) {
    switch (level) {
    case LOG_LEVEL_ERROR: return "error: ";
    case LOG_LEVEL_WARNING: return "warning: ";
    default: return "";
    }
}

}  // namespace

void log_setup(const char* program, LogLevel min_level) {
    g_program = program;
    g_min_level.store(min_level);
    g_journal.store(stderr_is_journal() ? 1 : 0);
}

std::string log_format_line(LogLevel level, bool journal, const char* program, const timespec& when,
                            const char* text) {
    std::string line;
    if (journal) {
        // Built in steps: GCC 12 at -O3 takes '"<" + to_string' for an
        // overlapping copy (-Wrestrict) and refuses the build.
        line = '<';
        line += std::to_string(int(level));
        line += '>';
    } else {
        tm local;
        localtime_r(&when.tv_sec, &local);
        char stamp[STAMP_SIZE];
        size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", when.tv_nsec / 1000000L);
        line = std::string(stamp) + " " + program + ": " + level_word(level);
    }
    size_t start = line.size();
    line += text;
    for (size_t i = start; i < line.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(line[i]);
        if (ch < 0x20 || ch == 0x7f) line[i] = ' ';
    }
    if (line.size() > LOG_LINE_MAX - 1) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        size_t cut = LOG_LINE_MAX - 1;
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    return line + "\n";
}

void log_vwrite(LogLevel level, const char* format, va_list args) {
    if (int(level) > g_min_level.load()) return;
    int saved = errno;              // callers log after a failure, then read errno
    char text[LOG_LINE_MAX];
    std::vsnprintf(text, sizeof text, format, args);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* program = g_program != nullptr ? g_program : program_invocation_short_name;
    std::string line = log_format_line(level, journal(), program, now, text);
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;                  // nowhere left to report a failed log line
    errno = saved;
}

void log_write(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(level, format, args);
    va_end(args);
}
