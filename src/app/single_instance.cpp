#include "app/single_instance.h"

#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

namespace qav {

std::unique_ptr<InstanceLock> TakeInstanceLock(const std::filesystem::path& folder, OtherInstance& other, QString* why)
{
    auto lock = std::make_unique<InstanceLock>();
    // Two instances on one folder would each save over the other's changes,
    // whatever runtime folders they were given: the lock is the folder's.
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
    const std::filesystem::path& at = ec ? folder : canonical;
    const QString path = QString::fromStdString((at / "quarlin-av.lock").string());

    std::string nameError;
    const auto name = lock->name.Take("quarlin-av" + at.string(), &nameError);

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
