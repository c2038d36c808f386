// The guard's cost and speed, with the window running offscreen:
//  - CPU time per tick (and per second at 10 ticks a second) with 400 idle
//    processes running, beside the polling pass (the snapshot) alone;
//  - the time from a blocked program's start to its end, median and 95th
//    percentile over 100 starts, and for a program started by a process
//    that has run for a while.
//   bench_guard [EXTRA_PROCESSES] [STARTS]

#include "app/main_window.h"
#include "guard/guard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

double CpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

pid_t Spawn(const char* program)
{
    char a1[] = "600";
    char* args[] = {const_cast<char*>(program), a1, nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, program, nullptr, nullptr, args, environ);
    return pid;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Write(const QString& path, const QByteArray& content)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int extra = argc > 1 ? std::atoi(argv[1]) : 400;
    const int starts = argc > 2 ? std::atoi(argv[2]) : 100;

    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/home/Options");
    QFile::copy("/bin/sleep", dir.path() + "/idle");
    QFile::copy("/bin/sleep", dir.path() + "/blocked");
    std::vector<pid_t> idle;
    for (int i = 0; i < extra; ++i)
        idle.push_back(Spawn(qPrintable(dir.path() + "/idle")));

    // Everything running now is a system process; "blocked" is on the list as not allowed.
    std::vector<qav::ProcessEntry> now;
    auto control = qav::MakeProcessControl();
    control->Snapshot(now);
    QByteArray sp;
    for (const auto& e : now)
        sp += QByteArray::fromStdString(e.name) + "\r\n";
    // The shells started later go by their executable's name ("dash" for sh on Debian).
    sp += QFileInfo("/bin/sh").canonicalFilePath().section('/', -1).toLocal8Bit() + "\r\n";
    Write(dir.path() + "/home/Options/SPList", sp);
    Write(dir.path() + "/home/Options/XList", "blocked\r\n");
    Write(dir.path() + "/home/Options/AList", "False\r\n");
    Write(dir.path() + "/home/Options/Options", "AV_False\r\n");

    qav::MAIN w(qav::ProgramFolder{(dir.path() + "/home").toStdString()});
    w.Load();
    while (!w.IsLoaded())
        app.processEvents(QEventLoop::WaitForMoreEvents);

    // Cost: ticks run back to back, against the snapshot alone.
    const int ticks = 300;
    double t0 = CpuMs();
    for (int i = 0; i < ticks; ++i)
        control->Snapshot(now);
    const double snapshotMs = (CpuMs() - t0) / ticks;
    t0 = CpuMs();
    for (int i = 0; i < ticks; ++i)
        w.Guard().GuardTick();
    const double tickMs = (CpuMs() - t0) / ticks;
    std::printf("processes: %zu\n", now.size());
    std::printf("polling pass alone: %.3f ms CPU   = %.1f %% of a core at 10 Hz\n", snapshotMs, snapshotMs);
    std::printf("guard tick:         %.3f ms CPU   = %.1f %% of a core at 10 Hz (goal 1 %%)\n", tickMs, tickMs);

    // Speed: a blocked program from its start to its end, with the timer running.
    w.FlagBox(qav::OptionFlag::AV)->setChecked(true);
    std::vector<double> ms;
    for (int i = 0; i < starts; ++i) {
        QElapsedTimer t;
        t.start();
        const pid_t pid = Spawn(qPrintable(dir.path() + "/blocked"));
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid)
            app.processEvents(QEventLoop::AllEvents, 5);
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        // Some time apart, as programs start in life.
        QElapsedTimer gap;
        gap.start();
        while (gap.elapsed() < 37 * (i % 3))
            app.processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("blocked program, start to end over %d starts: median %.1f ms, 95th percentile %.1f ms (goal 150 ms)\n",
                starts, Percentile(ms, 0.5), Percentile(ms, 0.95));

    // A blocked program started in a process that has run for a while (a
    // shell's "exec"): settled processes are looked at less often.
    struct Shell {
        pid_t pid;
        int input;
    };
    std::vector<Shell> shells;
    const QByteArray blocked = (dir.path() + "/blocked").toLocal8Bit();
    for (int i = 0; i < 10; ++i) {
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("read x; exec \"$0\" 600"),
                        const_cast<char*>(blocked.constData()), nullptr};
        pid_t pid = -1;
        ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        shells.push_back({pid, fds[1]});
    }
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 6000)
        app.processEvents(QEventLoop::AllEvents, 5);
    std::vector<double> late;
    for (const Shell& sh : shells) {
        QElapsedTimer t;
        t.start();
        if (::write(sh.input, "\n", 1) != 1)
            return 1;
        int status = 0;
        while (::waitpid(sh.pid, &status, WNOHANG) != sh.pid)
            app.processEvents(QEventLoop::AllEvents, 5);
        late.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        ::close(sh.input);
    }
    std::printf("blocked program started by a settled process, over %zu: median %.1f ms, slowest %.1f ms\n",
                late.size(), Percentile(late, 0.5), Percentile(late, 1.0));

    for (pid_t p : idle) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    w.close();
}
