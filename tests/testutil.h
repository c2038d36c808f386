#pragma once
// Small helpers for tests that work on real files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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

// Makes `depth` folders of `nameLength` characters under `base`, one in the
// other, and a file named `file` with `content` at the bottom; works past the
// system's path limit by going one folder at a time. Returns the file's path.
inline QString MakeDeepFile(const QString& base, int depth, int nameLength, const QString& file,
                            const QByteArray& content)
{
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QString path = base;
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const QByteArray name = QByteArray::number(i).rightJustified(nameLength, 'd');
        ::mkdirat(fd, name.constData(), 0755);
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += "/" + QString::fromLatin1(name);
    }
    if (fd < 0)
        qFatal("cannot make the deep folders under %s", qPrintable(base));
    const int f = ::openat(fd, QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0 || ::write(f, content.constData(), static_cast<size_t>(content.size())) != content.size())
        qFatal("cannot write the deep file");
    ::close(f);
    ::close(fd);
    return path + "/" + file;
}

// The standard 68-byte anti-virus test file.
inline QByteArray Eicar()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

} // namespace qavtest
