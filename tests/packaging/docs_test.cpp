// Every option a program's --help names is documented in its man page and
// offered by its bash completion, so neither falls behind the program.
#include "tests/packaging/support.h"

#include <gtest/gtest.h>
#include <set>

namespace {

// Every "--name" (lower case letters, digits and hyphens after a letter).
std::set<std::string> options_in(const std::string& text) {
    std::set<std::string> found;
    auto is_name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // Resuming one character on, not two, lets a longer run of hyphens still match: "---x" is
    // rejected at 0 and gives "--x" at 1.
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
        size_t end = at + 2;
        if (end >= text.size() || text[end] < 'a' || text[end] > 'z') continue;
        while (end < text.size() && is_name_char(text[end])) ++end;
        found.insert(text.substr(at, end - at));
        // Moves to the last character of the name, so the next search starts just after it.
        // Without this, "--a--b" would be stored whole and then "--b" again as an option of its
        // own.
        at = end - 1;
    }
    return found;
}

// roff writes a hyphen as "\-".
std::string without_roff_escapes(std::string man) {
    // Only the backslash is erased and the search resumes at the same place, so "\-\-port" becomes
    // "--port".
    for (size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.erase(at, 1);
    return man;
}

struct ProgramDocs {
    const char* program;
    const char* binary;
    const char* man_page;               // in man/
    const char* completion_function;
    std::vector<std::string> commands;  // words before the options ("" for none)
};

TEST(DocsTest, HelpOptionsAreInManPageAndCompletion) {
    const ProgramDocs programs[] = {
        {"tesselweb", TESSEL_CLI_BIN, "tesselweb.1", "_tesselweb", {"connect", "proxy", "netcheck"}},
        {"tessel-gateway", TESSEL_GATEWAY_BIN, "tessel-gateway.8", "_tessel_gateway", {""}},
        {"tessel-rendezvous", TESSEL_RENDEZVOUS_BIN, "tessel-rendezvous.8", "_tessel_rendezvous", {""}},
    };
    for (const ProgramDocs& p : programs) {
        SCOPED_TRACE(p.program);
        ShellResult help = run_shell(std::string("'") + p.binary + "' --help");
        ASSERT_EQ(help.status, 0) << help.out;
        std::set<std::string> documented = options_in(help.out);
        // An empty set would let the comparison loop below pass without checking anything.
        ASSERT_GE(documented.size(), 3u) << help.out;

        std::string man = read_file(std::string(TESSEL_SOURCE_DIR "/man/") + p.man_page);
        ASSERT_FALSE(man.empty());
        // This has to come before options_in, which finds no "--" in "\-\-port".
        man = without_roff_escapes(man);
        std::set<std::string> in_man = options_in(man);

        std::string offered;
        for (const std::string& command : p.commands) {
            std::string words = std::string(p.program) + (command.empty() ? "" : " " + command) + " --";
            // Sets by hand what bash gives a completion function. For "tesselweb connect --" there
            // are three words, so COMP_CWORD is 2, the bare "--" being completed.
            ShellResult r = run_shell(std::string("bash -c '. " TESSEL_SOURCE_DIR "/packaging/completions/") +
                                      p.program + "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                                      p.completion_function + "; echo \"${COMPREPLY[@]}\"'");
            ASSERT_EQ(r.status, 0) << r.out;
            // The replies are pooled, so an option passes if at least one of the program's
            // commands offers it.
            offered += r.out;
        }
        std::set<std::string> in_completion = options_in(offered);
        // The check runs one way: options found only in the man page or completion do not fail it.
        for (const std::string& option : documented) {
            EXPECT_TRUE(in_man.count(option)) << option << " is not in man/" << p.man_page;
            EXPECT_TRUE(in_completion.count(option)) << option << " is not completed";
        }
    }
}

}  // namespace
