// The per-user instance lock.
#include "app/single_instance.h"

#include <QDir>
#include <QLockFile>

#include <unistd.h>

// Builds a per-user lock path and tries once, without waiting, to take the lock there.
QString single_instance_lock_path() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The temporary folder is shared between users, so the id keeps their locks apart: uid 1000
    // gets TesselWebTool-1000.
    if (dir.isEmpty()) return QDir::tempPath() + QStringLiteral("/TesselWebTool-%1").arg(getuid());
    return dir + QStringLiteral("/TesselWebTool");
}

std::unique_ptr<QLockFile> single_instance_take(bool* another_runs) {
    auto lock = std::make_unique<QLockFile>(single_instance_lock_path());
    *another_runs = false;
    if (lock->tryLock(0)) return lock;
    if (lock->error() == QLockFile::LockFailedError) {
        *another_runs = true;
        return nullptr;
    }
    return lock;
}
