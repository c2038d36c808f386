#include "app/single_instance.h"

#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

namespace qav {

std::unique_ptr<InstanceLock> TakeInstanceLock(OtherInstance& other, QString* why)
{
    auto lock = std::make_unique<InstanceLock>();
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    const QString path = dir + QStringLiteral("/quarlin-av.lock");

    // The name is the user's and the lock file's: tests and separate sessions
    // with their own runtime folders do not meet.
    std::string nameError;
    const auto name = lock->name.Take("quarlin-av/" + std::to_string(::getuid()) + path.toStdString(), &nameError);

    lock->file = std::make_unique<QLockFile>(path);
    // Never stale by age: a lock is stale only when its process is gone.
    lock->file->setStaleLockTime(0);
    const bool fileTaken = lock->file->tryLock(0);
    if (name == InstanceName::Result::HeldByAnother ||
        (!fileTaken && lock->file->error() == QLockFile::LockFailedError)) {
        other = OtherInstance::Runs;
        return nullptr;
    }
    if (name == InstanceName::Result::Taken || fileTaken) {
        other = OtherInstance::None;
        if (!fileTaken)
            lock->file.reset();
        return lock;
    }
    other = OtherInstance::Unknown;
    if (why)
        *why = QStringLiteral("cannot create %1 (%2), and %3")
                   .arg(path,
                        lock->file->error() == QLockFile::PermissionError ? QStringLiteral("no permission")
                                                                          : QStringLiteral("unknown error"),
                        QString::fromStdString(nameError));
    return nullptr;
}

} // namespace qav
