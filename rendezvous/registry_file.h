// Keeping the registry of who is online across a restart of the service.
//
// The file is text, one entry a line after a first line naming the format:
//   tessel-rendezvous registry 1
//   ID ADDRESS:PORT SERVER LOGGED_IN CLASS NAT_TYPE LAST_SEEN
// LAST_SEEN is wall-clock seconds since 1970: the registry counts on the
// monotonic clock, which starts again with the machine, so each entry is
// saved with its age and restored with the same age. Restored entries lapse
// as they would have without the restart.
#pragma once

#include "rendezvous/registry.h"

#include <cstdint>
#include <string>

namespace rendezvous {

enum {
    REGISTRY_FILE_VERSION = 1,
    REGISTRY_SAVE_GAP_S = 1,        // the file is written at most once a second, when something changed
};

// Writes every live entry to path through a temporary file in the same
// folder and a rename, so a reader (or a crash) sees the old file or the new
// one, never half of one. now_s on the registry's clock, wall_s on the wall
// clock. false with *error when it could not be written.
bool registry_save(const Registry* reg, const std::string& path, int64_t now_s, int64_t wall_s, std::string* error);

// Reads what registry_save wrote into reg (entries of servers at or beyond
// server_count, and lapsed ones, are left out). The entries taken; 0 for a
// missing file; -1 with *error for a file that cannot be read or is not
// such a file, in which case nothing is taken.
int registry_load(Registry* reg, const std::string& path, int server_count, int64_t now_s, int64_t wall_s,
                  std::string* error);

}  // namespace rendezvous
