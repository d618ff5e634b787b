// Keeping the registry of who is online across a restart of the service.
//
// The file is text, one entry a line after a first line naming the format:
//   tessel-rendezvous registry 2
//   ID ADDRESS:PORT SERVER LOGGED_IN CLASS NAT_TYPE LAST_SEEN
//   key ID PUBLIC_KEY
// A "key" line (three words; an entry has seven) binds a serial to the key
// that proved it: 64 lowercase hex digits. Files of version 1 (no key lines)
// are read too; a file of any other version is refused with an error that
// says so.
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
    REGISTRY_FILE_VERSION = 2,
    REGISTRY_FILE_OLDEST_VERSION = 1,   // still read
    REGISTRY_SAVE_GAP_S = 1,        // the file is written at most once a second, when something changed
};

// Writes every live entry to path through a temporary file in the same
// folder and a rename, so a reader (or a crash) sees the old file or the new
// one, never half of one. now_s on the registry's clock, wall_s on the wall
// clock. false with *error when it could not be written.
bool registry_save(const Registry* reg, const std::string& path, int64_t now_s, int64_t wall_s, std::string* error);

// Reads what registry_save wrote into reg, key bindings included (entries of servers at or beyond
// server_count, and lapsed ones, are left out). The entries taken; 0 for a
// missing file; -1 with *error for a file that cannot be read or is not
// such a file, in which case nothing is taken.
int registry_load(Registry* reg, const std::string& path, int server_count, int64_t now_s, int64_t wall_s,
                  std::string* error);

// Takes the lock the running service holds on its state directory
// (DIR/registry.lock, made as needed), so that --forget does not edit the
// file under a service that would write it over. The descriptor holding it
// (kept open as long as the lock is wanted), or -1 with *error; *busy says
// whether another process holds it.
int registry_lock(const std::string& dir, bool* busy, std::string* error);

// Drops the binding of id from the file at path, the rest left as it was
// (rewritten the way registry_save writes). 1 when it was dropped, 0 when id
// was not bound there, -1 with *error when the file is missing, damaged or
// cannot be written.
int registry_file_forget(const std::string& path, const std::string& id, std::string* error);

}  // namespace rendezvous
