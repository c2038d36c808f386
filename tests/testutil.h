#pragma once
// Small helpers for tests that work on real files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <string>
#include <unistd.h>

namespace qavtest {

inline void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

inline std::string S(const QString& s)
{
    return s.toStdString();
}

// The standard 68-byte anti-virus test file.
inline QByteArray Eicar()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

} // namespace qavtest
