// The option reader: both value forms, every error text, and reading again
// in the same process.
#include "program/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The values double as indexes into kTable and kNames, so all three must keep the same order.
enum { OPT_SERIAL, OPT_URL, OPT_PASSWORD_FILE, OPT_VERBOSE, OPT_HELP };

// Each row holds the long name, the short letter (0 for none), whether a value follows, and the id
// that next returns. Row number and id must agree, because read_all looks up kTable[id].
const OptionSpec kTable[] = {
    {"serial", 0, true, OPT_SERIAL},       {"url", 0, true, OPT_URL},    {"password-file", 0, true, OPT_PASSWORD_FILE},
    {"verbose", 'v', false, OPT_VERBOSE}, {"help", 'h', false, OPT_HELP},
};

const char* const kNames[] = {"serial", "url", "password-file", "verbose", "help"};

// What a reader makes of args: "name" or "name=value" per option, then
// "| error text" when it stops on an error.
std::string read_all(const std::vector<std::string>& args) {
    // The first element stands for the program name and is not read as an argument. The others
    // point into args, which therefore has to outlive the reader.
    std::vector<const char*> argv = {"prog"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    OptionReader reader(int(argv.size()), argv.data(), kTable);
    std::string seen, value;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        // The blank goes in before the error check, so an error after an option reads "verbose |
        // unknown option --foo" while an error at the start has no leading blank.
        if (!seen.empty()) seen += " ";
        // Nothing is read after an error; the options seen before it stay in the result.
        if (id == OPTION_ERROR) return seen + "| " + reader.error();
        seen += kNames[id];
        if (kTable[id].takes_value) seen += "=" + value;
        // Checked for short forms too: after "-v" the reader must still give the long name
        // "--verbose".
        EXPECT_EQ(reader.option_name(), std::string("--") + kNames[id]);
    }
    return seen;
}

struct ReadCase {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(OptionRead, ReadsOrNamesTheFault) {
    EXPECT_EQ(read_all(GetParam().args), GetParam().expected);
}

// Only the first "=" splits name from value, so the url keeps its "a=b". An empty value counts as
// given, and a lone "-" is a value. A following word such as "--url" is refused as a value, so one
// that starts with two dashes must be written as "--serial=--odd". Names must be complete: "--ser"
// is refused although only one option begins that way. After "--" the word "--serial" is an
// operand, and this reader refuses operands.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionRead,
    ::testing::Values(
        ReadCase{"BothValueForms", {"--serial", "S1", "--url=http://10.0.0.1/a=b"}, "serial=S1 url=http://10.0.0.1/a=b"},
        ReadCase{"EmptyValues", {"--serial", "", "--url="}, "serial= url="},
        ReadCase{"ShortFlagsAndCluster", {"-v", "-vh"}, "verbose verbose help"},
        ReadCase{"OneDashValue", {"--url", "-"}, "url=-"},
        ReadCase{"DoubleDashValueOnPurpose", {"--serial=--odd"}, "serial=--odd"},
        ReadCase{"DoubleDashEndsOptions", {"--verbose", "--"}, "verbose"},
        ReadCase{"UnknownLong", {"--verbose", "--foo"}, "verbose | unknown option --foo"},
        ReadCase{"UnknownLongWithValue", {"--foo=1"}, "| unknown option --foo"},
        ReadCase{"UnknownShort", {"-x"}, "| unknown option -x"},
        ReadCase{"PrefixIsNotTheOption", {"--password", "secret"}, "| unknown option --password"},
        ReadCase{"AmbiguousPrefix", {"--ser", "S"}, "| unknown option --ser"},
        ReadCase{"MissingValue", {"--serial"}, "| option --serial needs a value"},
        ReadCase{"ValueSwallowsNextOption", {"--serial", "--url", "http://10.0.0.1/"},
                 "| option --serial needs a value, not --url"},
        ReadCase{"FlagGivenAValue", {"--verbose=1"}, "| option --verbose takes no value"},
        ReadCase{"Operand", {"--verbose", "stray"}, "verbose | unexpected argument stray"},
        ReadCase{"OperandAfterDoubleDash", {"--", "--serial"}, "| unexpected argument --serial"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader starts over even when the one before stopped inside "-vh".
TEST(OptionReadAgain, NewReaderForgetsTheLastOnesPlace) {
    const char* first[] = {"prog", "-vh"};
    OptionReader a(2, first, kTable);
    std::string value;
    // Stops with the "h" of "-vh" still unread. If the place in the cluster were shared between
    // readers, the next one would start in the middle of a word.
    ASSERT_EQ(a.next(&value), OPT_VERBOSE);

    const char* second[] = {"prog", "--serial", "S2"};
    OptionReader b(3, second, kTable);
    EXPECT_EQ(b.next(&value), OPT_SERIAL);
    EXPECT_EQ(value, "S2");
    EXPECT_EQ(b.next(&value), OPTION_END);

    // The same line is read twice with a new reader each time, so anything left over from the
    // first reading would show in the second.
    EXPECT_EQ(read_all({"--serial", "S3", "--verbose"}), "serial=S3 verbose");
    EXPECT_EQ(read_all({"--serial", "S3", "--verbose"}), "serial=S3 verbose");
}

// A command line "prog [--help] connect OPTIONS": a reader that allows
// operands stops at the command, and a second reads the command's options.
TEST(OptionReadAgain, OperandsThenTheCommandsOwnOptions) {
    const char* argv[] = {"prog", "--verbose", "connect", "--serial", "S", "extra"};
    // The last argument allows operands: "connect" ends the reading with OPTION_END instead of an
    // error.
    OptionReader front(6, argv, kTable, true);
    std::string value;
    EXPECT_EQ(front.next(&value), OPT_VERBOSE);
    EXPECT_EQ(front.next(&value), OPTION_END);
    // Index 2 is "connect" itself, not the word after it, so the caller can find the command
    // there.
    ASSERT_EQ(front.index(), 2);

    // Starting at argv + 2 puts "connect" in the program name's place, and the count drops from 6
    // to 4. Operands are not allowed here, so "extra" is an error.
    OptionReader command(4, argv + 2, kTable);
    EXPECT_EQ(command.next(&value), OPT_SERIAL);
    EXPECT_EQ(command.next(&value), OPTION_ERROR);
    EXPECT_EQ(command.error(), "unexpected argument extra");
}

}  // namespace

// --server: what is taken as host and port, and what is refused before
// anything is looked up.
struct ServerCase {
    const char* text;
    const char* host;       // null: refused
    // Not compared for refused texts.
    uint16_t port;          // after a default of 8888
};

TEST(ServerAddress, TakesIpv4AndNamesRefusesTheRest) {
    const ServerCase cases[] = {
        {"127.0.0.1", "127.0.0.1", 8888},
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"rv.example.org:1", "rv.example.org", 1},
        {"rv.example.org.", "rv.example.org.", 8888},
        {"localhost:65535", "localhost", 65535},
        {"under_score-1.lan", "under_score-1.lan", 8888},
        // A label over 63 characters is the resolver's to refuse, with its own text.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid",
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid", 8888},
        {"::1", nullptr, 0},
        {"[::1]:8888", nullptr, 0},
        {"2001:db8::1", nullptr, 0},
        {"fe80::1%eth0", nullptr, 0},
        {"", nullptr, 0},
        {":8888", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:80a", nullptr, 0},
        {"256.1.1.1", nullptr, 0},
        {"1.2.3", nullptr, 0},
        {"0.1.2.3", nullptr, 0},
        {"a..b", nullptr, 0},
        {".a", nullptr, 0},
        {"-a.b", nullptr, 0},
        {"a b", nullptr, 0},
        {"user@host", nullptr, 0},
        {"http://host", nullptr, 0},
    };
    for (const ServerCase& c : cases) {
        // A marker that no case yields: finding it again after a refusal shows that host was left
        // alone.
        std::string host = "unset", error;
        // Set anew for each case, because a text without a port must end with this default and not
        // with the port of the case before.
        uint16_t port = 8888;
        bool ok = parse_server_address(c.text, &host, &port, &error);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok) << c.text << " taken as " << host;
            // rfind with position 0 matches only at the start: the message has to begin with the
            // option's name.
            EXPECT_EQ(error.rfind("--server", 0), 0u) << c.text << ": " << error;
            EXPECT_EQ(host, "unset") << c.text;
        } else {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    std::string host, error;
    uint16_t port = 8888;
    // Both sides of the limit: 102 characters are refused, 101 accepted. The accepted name is a
    // single label, which again shows that label length is not judged here.
    EXPECT_FALSE(parse_server_address(std::string(102, 'a'), &host, &port, &error));
    EXPECT_EQ(error, "--server: the host name is longer than 101 characters");
    EXPECT_TRUE(parse_server_address(std::string(101, 'a'), &host, &port, &error));
}
