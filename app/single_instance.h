// One window per user: a lock file named TesselWebTool in $XDG_RUNTIME_DIR
// (the temporary folder, with the user id in the name, when that is unset),
// held for the life of the process. A lock left by a process that died is
// taken over.
#pragma once

#include <QString>

#include <memory>

class QLockFile;

QString single_instance_lock_path();

// The held lock, or nullptr when another instance holds it (or the folder
// cannot hold a lock file: then this instance runs unchecked and gets a
// lock object that holds nothing).
std::unique_ptr<QLockFile> single_instance_take(bool* another_runs);
