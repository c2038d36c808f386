#pragma once
// Small helpers for tests that work on real files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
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

// Swaps a folder for a link to another folder and back, over and over, as an
// attacker with write access to the drive would while it is scanned.
class FolderFlipper {
public:
    FolderFlipper(const QString& folder, const QString& elsewhere)
        : folder_(QFile::encodeName(folder).toStdString())
        , aside_(folder_ + ".real")
        , elsewhere_(QFile::encodeName(elsewhere).toStdString())
    {
        thread_ = std::thread([this] {
            // Each state lasts up to half a millisecond, so that a reader
            // meets both at every point of its work.
            unsigned seed = 1;
            auto pause = [&] {
                seed = seed * 1103515245u + 12345u;
                ::usleep((seed >> 16) % 500);
            };
            while (!stop_) {
                if (::rename(folder_.c_str(), aside_.c_str()) == 0) {
                    // A failed link only leaves the folder missing a while.
                    (void)!::symlink(elsewhere_.c_str(), folder_.c_str());
                    pause();
                    ::unlink(folder_.c_str());
                    ::rename(aside_.c_str(), folder_.c_str());
                }
                pause();
            }
        });
    }
    ~FolderFlipper()
    {
        stop_ = true;
        thread_.join();
        // Whatever moment it stopped at, the folder is back in its place.
        struct stat st {};
        if (::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(folder_.c_str());
        if (::lstat(folder_.c_str(), &st) != 0)
            ::rename(aside_.c_str(), folder_.c_str());
    }

private:
    std::string folder_, aside_, elsewhere_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qavtest
