// The serials pinned to the secure login: gateways that have once completed
// the secure login with this user, and from then on never get the password
// in the original login. Shared by the command line tool and the desktop
// window, so both refuse the same downgrades.
//
// Kept in $XDG_CONFIG_HOME/Tessel/secure-serials ($HOME/.config when
// XDG_CONFIG_HOME is unset or empty), one serial a line. A change rewrites
// the file whole (a temporary file renamed over it, mode 0600) under an
// flock on a lock file beside it, so two front ends adding at once keep
// each other's serials.
//
// No shared state in the process; any thread, no lock of its own.
#pragma once

#include <string>

// The file's path; "" when neither variable gives a base.
std::string secure_pins_path();

// Whether the serial is pinned. A missing or unreadable file pins nothing.
bool secure_pin_known(const std::string& serial);

// Pins the serial (already pinned: nothing changes). False when the file
// could not be written; an empty serial, or one with a line break, is not
// pinned (false).
bool secure_pin_add(const std::string& serial);
