#pragma once
// Real child processes for the tests: copies of a small program under chosen
// names, each started by the test and always ended and reaped by it.

#include <QFile>
#include <QString>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qavtest {

// Copies `sleep` to folder/name (replacing what was there) and returns the path.
inline QString CopyProgram(const QString& folder, const QString& name)
{
    const QString p = folder + "/" + name;
    QFile::remove(p);
    if (!QFile::copy("/bin/sleep", p))
        qFatal("cannot copy sleep to %s", qPrintable(p));
    return p;
}

// A copy of `sleep` with `extra` bytes after it: it still runs, and its file
// has a signature of its own.
inline QString CopyProgramWith(const QString& folder, const QString& name, const QByteArray& extra)
{
    const QString p = CopyProgram(folder, name);
    QFile f(p);
    if (!f.open(QIODevice::Append) || f.write(extra) != extra.size())
        qFatal("cannot append to %s", qPrintable(p));
    return p;
}

// Runs `program` (started as `arg0`, if given) sleeping for ten minutes.
class Child {
public:
    explicit Child(const QString& program, const QString& arg0 = QString())
    {
        const QByteArray prog = program.toLocal8Bit();
        const QByteArray a0 = (arg0.isEmpty() ? program : arg0).toLocal8Bit();
        char* argv[] = {const_cast<char*>(a0.constData()), const_cast<char*>("600"), nullptr};
        if (::posix_spawn(&pid_, prog.constData(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int Pid() const { return pid_; }
    // Kills and reaps it.
    void End()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    // Waits for its end; true when it had ended (or was ended) by now.
    bool Reap()
    {
        const bool reaped = pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_;
        pid_ = -1;
        return reaped;
    }
    // Reaps it and says whether SIGKILL ended it.
    bool Killed()
    {
        int status = 0;
        const bool reaped = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // Without waiting: true once SIGKILL has ended it (it is reaped then).
    // Asking again gives the same answer.
    bool KilledByNow()
    {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        return killed_;
    }

private:
    pid_t pid_ = -1;
    bool killed_ = false;
};

// The process's state letter from /proc (S sleeping, T stopped, Z ended), or '?'.
inline char StateOf(int pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() ? stat[close + 2] : '?';
}

} // namespace qavtest
