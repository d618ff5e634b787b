// The rendezvous server saved by the desktop window ("SERVER" in its settings
// file), so that tesselweb uses the same one when --server is not given. The
// file is the window's INI file: [General], values as its settings library
// writes them (quoted when they hold ',', ';' or '=', backslash escapes).
#pragma once

#include <string>

namespace cli {

// $XDG_CONFIG_HOME/Tessel/TesselWebTool.conf ($HOME/.config when unset);
// "" when neither is set.
std::string saved_settings_path();

// The text of key in the [General] section of an INI text; false when it is
// absent or not a single text (a list, or another type such as @Invalid()).
bool ini_general_text(const std::string& ini, const std::string& key, std::string* text);

// The SERVER text of the settings file; false when there is none.
bool saved_server(std::string* text);

}  // namespace cli
