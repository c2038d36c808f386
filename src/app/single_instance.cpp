#include "app/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace qav {

std::unique_ptr<QLockFile> TakeInstanceLock(bool& anotherRuns)
{
    anotherRuns = false;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    auto lock = std::make_unique<QLockFile>(dir + QStringLiteral("/quarlin-av.lock"));
    // Never stale by age: a lock is stale only when its process is gone.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        anotherRuns = lock->error() == QLockFile::LockFailedError;
        return nullptr;
    }
    return lock;
}

} // namespace qav
