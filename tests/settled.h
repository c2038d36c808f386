#pragma once
// The signature cache remembers a file only once it has been left alone a
// while (SettledBefore). Tests give the cache a short window and wait until
// their files are past it, not the program's two seconds.

#include "store/file_identity.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <sys/stat.h>

namespace qavtest {

inline constexpr std::chrono::milliseconds kTestSettle{50};

// Whether every file named was left alone for `window` until now.
inline bool Settled(const QStringList& paths, std::chrono::nanoseconds window = kTestSettle)
{
    for (const QString& path : paths) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 ||
            !qav::SettledBefore(qav::IdentityOfStat(st, 0), std::chrono::system_clock::now(), window))
            return false;
    }
    return true;
}

} // namespace qavtest
