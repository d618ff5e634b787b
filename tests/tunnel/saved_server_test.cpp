// tesselweb's reading of the desktop window's saved server.
#include "cli/saved_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/tunnel/support.h"

using namespace cli;

// Checks two layers: a table of settings-file contents goes through the parser that extracts one
// key's text from the [General] section, then a real file in a temporary folder is found and read
// through the environment. The table supplies the input, whether a text must be found, and the
// text expected.
struct IniCase {
    const char* ini;
    bool found;
    // Compared only when found is true, so the failing cases leave it empty.
    const char* text;
};

// GoogleTest calls this to show a failing parameter as its ini text instead of raw bytes.
void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.ini;
}

class IniCases : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniCases, GeneralText) {
    const IniCase& c = GetParam();
    std::string text;
    // A wrong result ends the case here, before text is compared.
    ASSERT_EQ(ini_general_text(c.ini, "SERVER", &text), c.found);
    if (c.found) {
        EXPECT_EQ(text, c.text);
    }
}

// The C++ compiler unescapes first: \\x4e2d reaches the parser as \x4e2d, and U+4E2D must come
// back as the UTF-8 bytes e4 b8 ad.
INSTANTIATE_TEST_SUITE_P(
    Values, IniCases,
    ::testing::Values(IniCase{"[General]\nSERVER=rv.example.net:9000\n", true, "rv.example.net:9000"},
                      IniCase{"[General]\r\nUUID=x\r\nSERVER = 127.0.0.1 \r\n", true, "127.0.0.1"},
                      // quoted because of ',', ';' or '=', and kept with its inner spaces
                      IniCase{"[General]\nSERVER=\"a,b; c=d\"\n", true, "a,b; c=d"},
                      IniCase{"[General]\nSERVER=\" spaced \"\n", true, " spaced "},
                      IniCase{"[General]\nSERVER=back\\\\slash\\\"q\\\"\n", true, "back\\slash\"q\""},
                      IniCase{"[General]\nSERVER=tab\\there\n", true, "tab\there"},
                      IniCase{"[General]\nSERVER=\\x7f\\x4e2d\n", true, "\x7f\xe4\xb8\xad"},
                      IniCase{"[General]\nSERVER=\xe6\x9c\x8d\xe5\x8a\xa1\n", true, "\xe6\x9c\x8d\xe5\x8a\xa1"},
                      IniCase{"[General]\nSERVER=@@at\n", true, "@at"},
                      IniCase{"[General]\nSERVER=\n", true, ""},
                      // not a single text
                      IniCase{"[General]\nSERVER=@Invalid()\n", false, ""},
                      IniCase{"[General]\nSERVER=a, b\n", false, ""},
                      // elsewhere, or missing
                      IniCase{"[Other]\nSERVER=x\n", false, ""},
                      IniCase{"SERVER=x\n", false, ""},
                      IniCase{"[General]\n;SERVER=x\nSERVERS=y\n", false, ""},
                      IniCase{"", false, ""}));

TEST(SavedServer, FollowsXdgConfigHome) {
    std::string dir = temp_folder();
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(saved_settings_path(), dir + "/Tessel/TesselWebTool.conf");
    std::string text;
    EXPECT_FALSE(saved_server(&text)) << "no file yet";
    // An ofstream creates the file but not its parent folder.
    ASSERT_EQ(system(("mkdir -p '" + dir + "/Tessel'").c_str()), 0);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // saved_server reads it.
    std::ofstream(dir + "/Tessel/TesselWebTool.conf") << "[General]\nSERVER=127.0.0.2:7000\n";
    ASSERT_TRUE(saved_server(&text));
    EXPECT_EQ(text, "127.0.0.2:7000");

    // With this variable gone, the path must fall back to .config under HOME.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(saved_settings_path(), dir + "/.config/Tessel/TesselWebTool.conf");
}
