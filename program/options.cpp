// The command-line reader on getopt_long, and the usage error line.
#include "program/program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum {
    OPTION_LONG_BASE = 0x100,       // getopt_long's values for table entries: index + this, above every char
};

// "--name" of "--name=value".
std::string typed_long_name(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    return eq == nullptr ? std::string(arg) : std::string(arg, size_t(eq - arg));
}

}  // namespace

OptionReader::OptionReader(int argc, const char* const* argv, std::span<const OptionSpec> table,
                           bool operands_allowed)
    : argc_(argc), argv_(argv), table_(table), operands_allowed_(operands_allowed) {
    // '+': stop at the first operand instead of reordering argv. ':': report
    // a missing value as ':' rather than '?', and print nothing ourselves.
    short_options_ = "+:";
    for (size_t i = 0; i < table_.size(); ++i) {
        const OptionSpec& spec = table_[i];
        long_options_.push_back({spec.name, spec.takes_value ? required_argument : no_argument, nullptr,
                                 OPTION_LONG_BASE + int(i)});
        if (spec.short_name != 0) {
            short_options_ += spec.short_name;
            if (spec.takes_value) short_options_ += ':';
        }
    }
    long_options_.push_back({nullptr, 0, nullptr, 0});
    // 0, not 1: glibc then also forgets the rest of an earlier reader's state.
    optind = 0;
    opterr = 0;
}

int OptionReader::fail(std::string text) {
    error_ = std::move(text);
    done_ = true;
    return OPTION_ERROR;
}

int OptionReader::next(std::string* value) {
    value->clear();
    option_name_.clear();
    if (done_) return OPTION_END;
    // Where this option starts; a long option always starts an argument.
    int at = optind == 0 ? 1 : optind;
    const char* arg = at < argc_ ? argv_[at] : "";
    bool is_long = std::strncmp(arg, "--", 2) == 0;
    int c = getopt_long(argc_, const_cast<char* const*>(argv_), short_options_.c_str(), long_options_.data(), nullptr);
    if (c == -1) {
        done_ = true;
        index_ = optind;
        if (!operands_allowed_ && optind < argc_) return fail("unexpected argument " + std::string(argv_[optind]));
        return OPTION_END;
    }

    // getopt_long takes any unambiguous prefix of a long name; refuse those.
    const OptionSpec* spec = nullptr;
    std::string typed = is_long ? typed_long_name(arg) : std::string("-") + char(c == ':' || c == '?' ? optopt : c);
    if (is_long) {
        for (const OptionSpec& s : table_) {
            if (typed == std::string("--") + s.name) spec = &s;
        }
        if (spec == nullptr) return fail("unknown option " + typed);
    } else {
        for (const OptionSpec& s : table_) {
            if (s.short_name != 0 && typed[1] == s.short_name) spec = &s;
        }
    }
    if (c == '?') {
        // A known long name answered with '?' was given a value it does not take.
        if (spec != nullptr && is_long) return fail("option " + typed + " takes no value");
        return fail("unknown option " + typed);
    }
    if (c == ':') return fail("option " + typed + " needs a value");
    if (spec == nullptr) return fail("unknown option " + typed);

    option_name_ = std::string("--") + spec->name;
    if (spec->takes_value) {
        // Separate when getopt took the whole next argument as the value.
        bool separate = optind - 1 != at && optarg == argv_[optind - 1];
        if (separate && std::strncmp(optarg, "--", 2) == 0) {
            return fail("option " + typed + " needs a value, not " + optarg);
        }
        *value = optarg;
    }
    return spec->id;
}

void print_usage_error(const char* program, const std::string& error) {
    std::string line = std::string(program) + ": " + error + " (see --help)\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

bool parse_whole_seconds(const std::string& name, const std::string& text, int low, int high, int* out,
                         std::string* error) {
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        long value = std::strtol(text.c_str(), nullptr, 10);
        if (value >= low && value <= high) {
            *out = int(value);
            return true;
        }
    }
    *error = name + " takes whole seconds " + std::to_string(low) + ".." + std::to_string(high);
    return false;
}
