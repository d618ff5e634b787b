// What tesselweb, tessel-gateway and tessel-rendezvous share as programs:
// their command line, --version, the signals that stop them, the log they
// write on standard error and what they tell the service manager.
//
// Threads: the option reader, stop_signals_install, log_setup and the
// print_* calls belong to the main thread, before it starts other threads.
// stop_fd, stop_requested, stop_wait_ms and log_write may be called from any
// thread afterwards. Nothing here takes a lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <getopt.h>
#include <span>
#include <spawn.h>
#include <string>
#include <vector>

enum {
    LOG_LINE_MAX = 1024,            // bytes of one log line, its line end included; longer text is cut
};

// ---- Command line -----------------------------------------------------------
//
// Options are read with getopt_long: "--name value", "--name=value", and the
// short letter where a table entry has one ("-v"). Long names must be given
// in full: "--password" is not taken for "--password-file". A value given as
// the next argument may not start with "--", so that a forgotten value does
// not swallow the option after it; "--name=--text" passes such a value on
// purpose. Reading stops at the first argument that is not an option, or
// after "--".
//
// Error texts, one form for every program:
//   unknown option --foo
//   option --serial needs a value
//   option --serial needs a value, not --url
//   option --verbose takes no value
//   unexpected argument foo

struct OptionSpec {
    const char* name;               // long name without "--"
    char short_name;                // 0 for none
    bool takes_value;
    int id;                         // what OptionReader::next returns for it; >= 0
};

// OptionReader::next results besides an OptionSpec id.
enum {
    OPTION_END = -1,                // no more options
    OPTION_ERROR = -2,              // error() says why
};

// Reads argv[1..argc-1] (argv[0] names the program or the command) against a
// table. getopt keeps its position in process-wide variables: one reader at a
// time, on the main thread. Each new reader starts over from argv[1].
class OptionReader {
public:
    // Without operands_allowed, an argument left after the options is an
    // error; with it, index() tells where the operands start. argv and table
    // must outlive the reader; argv is never reordered.
    OptionReader(int argc, const char* const* argv, std::span<const OptionSpec> table,
                 bool operands_allowed = false);

    // The next option's id, with its value (empty for a flag), or OPTION_END,
    // or OPTION_ERROR. After OPTION_END or OPTION_ERROR it returns OPTION_END.
    int next(std::string* value);

    // "--name" of the option next() returned last, for the caller's own
    // messages about its value.
    const std::string& option_name() const { return option_name_; }
    const std::string& error() const { return error_; }

    // Index in argv of the first argument not read as an option (argc when
    // none is left); meaningful after OPTION_END.
    int index() const { return index_; }

private:
    int fail(std::string text);

    int argc_;
    const char* const* argv_;
    std::span<const OptionSpec> table_;
    bool operands_allowed_;
    std::vector<struct option> long_options_;
    std::string short_options_;
    std::string option_name_;
    std::string error_;
    int index_ = 1;
    bool done_ = false;
};

// Reads a whole number low..high written in decimal digits only (at most 9
// of them); false otherwise, with *error "--name takes whole seconds
// low..high" (name as option_name() gives it).
bool parse_whole_seconds(const std::string& name, const std::string& text, int low, int high, int* out,
                         std::string* error);

// ---- The rendezvous server's address ----------------------------------------

enum {
    SERVER_HOST_MAX = 101,          // characters of a host name the peer-to-peer core keeps
};

// Reads "--server HOST[:PORT]": HOST an IPv4 address or a host name (letters,
// digits, "-", "_" and dots between non-empty labels; no IPv6: the core
// speaks IPv4 only), PORT 1..65535 (*port keeps its default without one).
// False, with *error naming the option and what is wrong, otherwise. The
// name itself is looked up only later, by the core, which says when it
// does not resolve.
bool parse_server_address(const std::string& text, std::string* host, uint16_t* port, std::string* error);

// ---- Password files -----------------------------------------------------------

// The warning due when the password file open as fd, a regular file, may be
// read by its group or by others ("the password file F can be read by
// others (mode 0644); chmod 600 F"); empty when only its owner may read it.
std::string password_file_exposure(int fd, const std::string& path);

// "PROGRAM: ERROR (see --help)" on standard error, one write.
void print_usage_error(const char* program, const std::string& error);

// ---- Version ----------------------------------------------------------------

// The version of TesselWebTool this was built as, "MAJOR.MINOR.PATCH".
const char* program_version();

// "PROGRAM VERSION" on standard output, flushed: the --version answer.
void print_version(const char* program);

// ---- Secrets ------------------------------------------------------------------

// For a program that holds a password: no core dump is written (the core
// file limit is 0 and the process is not dumpable, which also keeps other
// processes of the same user from attaching to it). Call once from main,
// before the password is read.
void process_keep_secrets();

// ---- Stop signals -----------------------------------------------------------
//
// SIGINT and SIGTERM are blocked and arrive as a readable signalfd instead of
// a handler, so a stop never lands halfway through other code. Threads started
// after the install inherit the blocked mask, so the signal waits for the
// descriptor whichever thread the kernel picks. SIGPIPE is ignored: a peer
// that went away shows up as EPIPE where it was written to.

// Blocks the stop signals, opens the signalfd and ignores SIGPIPE. Call once
// from main before starting threads (a second call changes nothing). False,
// with errno set, when the signalfd cannot be opened.
bool stop_signals_install();

// The signalfd: POLLIN once a stop signal is pending, for a poll loop that
// wakes on it; -1 before stop_signals_install. Only stop_requested reads it.
int stop_fd();

// True once a stop signal has arrived; stays true. Never blocks.
bool stop_requested();

// Sleeps until a stop signal arrives or ms milliseconds pass; stop_requested()
// then. Without stop_signals_install it simply sleeps.
bool stop_wait_ms(int ms);

// Sets attr (already initialised) so that a program spawned with it starts
// with no signal blocked and SIGINT, SIGTERM and SIGPIPE at their defaults,
// as it would without stop_signals_install in this process.
void stop_signals_spawn_defaults(posix_spawnattr_t* attr);

// ---- Service manager -------------------------------------------------------
//
// Tells systemd (Type=notify units) how the service is doing, over the socket
// it names in NOTIFY_SOCKET; without that variable nothing is sent. status is
// one line for `systemctl status`, or null for none. Any thread.

// The service is up: READY=1, with a status line.
void notify_ready(const char* status);

// A new status line, ready or not.
void notify_status(const char* status);

// The service is stopping: STOPPING=1.
void notify_stopping();

// ---- Log --------------------------------------------------------------------
//
// One line per call on standard error, written with a single write so that
// lines from concurrent threads never interleave. Under the systemd journal
// (JOURNAL_STREAM names standard error's device and inode) a line is
//   <N>text
// with N the syslog priority; the journal adds the time and the program.
// Anywhere else it is
//   2026-12-15 07:18:33.123 tessel-rendezvous: text
//   2026-12-15 07:18:33.123 tessel-rendezvous: error: text
// in local time, "error: " or "warning: " before the text of those levels.
// Line ends and other control characters in the text become spaces, so one
// call is always one line.

// The levels are syslog's priorities.
enum LogLevel {
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
};

// Names the program in lines with time stamps, sets the least important level
// written (LOG_LEVEL_NOTICE until then; --verbose asks for LOG_LEVEL_DEBUG),
// and finds out afresh whether standard error is the journal. Without it,
// the program name is the executable's and the journal check is made at the
// first line.
void log_setup(const char* program, LogLevel min_level);

void log_write(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(LogLevel level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// The line log_write writes for text at a wall-clock time, its line end
// included.
std::string log_format_line(LogLevel level, bool journal, const char* program, const timespec& when,
                            const char* text);
