// What the exec guard costs a start of a program: execs of a tiny static
// program from a filesystem of the benchmark's own (a tmpfs in a mount
// namespace of its own, watched with --test-root), with one and two workers,
// with the guard off, on with nobody's lists, on with a decision kept
// (cached) and on deciding afresh each time (uncached: a new name for the
// same file each time), with a decision kept while another user floods the
// guard with messages, a file known clean and allowed that the kernel
// passes over (an ignore mark: no event at all), and beside them the least
// any listener costs (one that allows every start at once). The guard
// judges content with a database and a signature cache of its own, as
// installed; the held rows start a copy the guard never marks (group
// writable). Last, the first start of a 100 MB program the guard has not
// read, read before it starts, beside cat of it. Most of what a listener adds to an
// ordinary start is not the listener's work (3-5 us) but the starting
// program's wait for a CPU once the answer has woken it, which grows with
// the machine's load: so the same is measured again with the starting
// program real-time (SCHED_FIFO), where that wait is gone and what is left
// is the kernel's round trip and the listener's work. Prints the median and
// 99th percentile time of one exec, the added time beside "off" and beside
// that least listener, the starts per second, the guard's peak memory, and
// what a blocked program does. Needs root.
//   bench_execguard [STARTS] [RUNS]

#include "execguard/client_socket.h"
#include "execguard/protocol.h"
#include "process/proc_reading.h"
#include "store/signature_cache.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <csignal>
#include <grp.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace qav::execguard;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50Us = 0, p99Us = 0, perSecond = 0;
};

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// `starts` starts of the programs (round robin) by `workers` threads: the
// time of each exec (posix_spawn returns once the child's exec is through),
// and the starts a second, the child's run and end included.
Figures Measure(const std::vector<QByteArray>& programs, int starts, int workers, bool realtime = false)
{
    std::vector<std::vector<double>> times(static_cast<std::size_t>(workers));
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            if (realtime) {
                const sched_param param{10};
                ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
            }
            for (int i = w; i < starts; i += workers) {
                const QByteArray& p = programs[static_cast<std::size_t>(i) % programs.size()];
                char* argv[] = {const_cast<char*>(p.constData()), nullptr};
                const auto t0 = Clock::now();
                pid_t pid = -1;
                const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
                times[static_cast<std::size_t>(w)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (error == 0)
                    ::waitpid(pid, nullptr, 0);
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    return {Percentile(all, 0.5), Percentile(all, 0.99), starts / seconds};
}

// The tray program's part: answers the guard's pings (a silent one is
// dropped) and notes which lists the guard took, on a thread of its own
// while the starts are measured.
class TrayStandIn {
public:
    explicit TrayStandIn(int fd)
        : fd_(fd)
        , thread_([this] { Serve(); })
    {
    }
    ~TrayStandIn()
    {
        stop_ = true;
        thread_.join();
    }
    // Sends lists (`allowed` listed "True", `blocked` "False") and waits until the guard uses them.
    void SendLists(const std::vector<std::string>& allowed, const std::string& blocked)
    {
        Lists l;
        l.active = true;
        l.names = allowed;
        l.actions.assign(allowed.size(), "True");
        l.names.push_back(blocked);
        l.actions.push_back("False");
        l.generation = ++generation_;
        for (const auto& m : EncodeLists(l))
            SendPacket(fd_, m);
        for (int i = 0; i < 500 && taken_ < l.generation; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            std::string raw;
            if (::poll(&p, 1, 20) <= 0 || ReceivePacket(fd_, raw) != Received::Message)
                continue;
            if (const auto ping = Decode<PingMsg>(raw))
                SendPacket(fd_, Encode(PongMsg{ping->sequence}));
            else if (const auto taken = Decode<ListsTakenMsg>(raw))
                taken_ = taken->generation;
        }
    }

    int fd_;
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another user (nobody, uid 65534) that connects and sends pongs as fast as
// the guard takes them, until it is killed.
pid_t Flood(const QString& socket)
{
    const QByteArray path = QFile::encodeName(socket);
    const std::string hello = Encode(HelloMsg{});
    const std::string pong = Encode(PongMsg{1});
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(1);
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    while (::send(fd, pong.data(), pong.size(), MSG_NOSIGNAL) > 0) {
    }
    ::_exit(0);
}

// The time of one start of `program` (or of cat of it), its run included.
double Once(const QByteArray& program, bool cat)
{
    const QByteArray catPath = "/bin/cat";
    char* argv[] = {const_cast<char*>(cat ? catPath.constData() : program.constData()),
                    const_cast<char*>(program.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0)
        ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A 100 MB program (the tiny one with bytes after it) started the first
// time, read before it starts (the limit raised above it) and as by
// default (it starts, and is read after), beside cat of it; all from the
// page cache, as a program just written or started before is.
void FirstStartOfALargeProgram(const QString& root, const QString& dir, const QStringList& content, int runs)
{
    const QString path = root + "/large";
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(QAV_TINY_EXE), path))
        return;
    {
        QFile f(path);
        if (!f.open(QIODevice::Append))
            return;
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < 100; ++i) {
            for (int j = 0; j < block.size(); j += 64)
                block[j] = static_cast<char>(i + j);
            f.write(block);
        }
    }
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
    QThread::msleep(2100); // settled: remembered once read
    const QByteArray program = QFile::encodeName(path);
    std::vector<double> cat, readFirst, readAfter, again, failClosed;
    enum Mode { kRaised, kDefault, kFailClosed };
    for (int run = 0; run < runs; ++run) {
        cat.push_back(Once(program, true));
        for (const Mode mode : {kRaised, kDefault, kFailClosed}) {
            QProcess helper;
            helper.setProcessChannelMode(QProcess::ForwardedOutputChannel);
            const QString socket = dir + "/large.sock";
            QStringList args{"--socket", socket, "--test-root", root, "--cache",
                             dir + QString("/large-cache-%1-%2").arg(run).arg(mode)};
            if (mode == kRaised)
                args << "--content-limit" << QString::number(256 << 20);
            if (mode == kFailClosed)
                args << "--fail-closed";
            helper.start(QStringLiteral(QAV_EXECGUARD_EXE), args + content);
            for (int i = 0; i < 200 && ConnectToGuard(socket.toStdString()) < 0; ++i)
                QThread::msleep(10);
            (mode == kRaised ? readFirst : mode == kDefault ? readAfter : failClosed).push_back(Once(program, false));
            if (mode == kRaised)
                again.push_back(Once(program, false));
            helper.terminate();
            helper.waitForFinished();
        }
    }
    const double c = Percentile(cat, 0.5);
    std::printf("first start of a 100 MB program never read before (median of %d; page-cached):\n", runs);
    std::printf("  cat of it                          %7.1f ms\n", c);
    std::printf("  read before it starts              %7.1f ms  (%.2fx cat; goal <= 1.2x)\n", Percentile(readFirst, 0.5),
                Percentile(readFirst, 0.5) / c);
    std::printf("  its second start                   %7.1f ms\n", Percentile(again, 0.5));
    std::printf("  by default (starts, read after)    %7.1f ms\n", Percentile(readAfter, 0.5));
    std::printf("  failing closed (read first)        %7.1f ms  (+%.1f ms beside the default)\n",
                Percentile(failClosed, 0.5), Percentile(failClosed, 0.5) - Percentile(readAfter, 0.5));
}

// What asking whether a file has writers costs (a read lease taken and given
// back, just before a file is read): beside a cold start, whose file is read,
// and a remembered one, which asks nothing.
void WriterCheck(const QString& root, const QString& dir, const QStringList& content, int runs)
{
    constexpr int kFiles = 300;
    std::vector<QByteArray> files;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = root + QString("/cold-%1").arg(i);
        QFile::remove(path);
        if (!QFile::copy(QStringLiteral(QAV_TINY_EXE), path))
            return;
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        files.push_back(QFile::encodeName(path));
    }
    double checkUs = 0;
    {
        const int fd = ::open(files.front().constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        constexpr int kAsks = 200000;
        const auto t0 = Clock::now();
        int unwritten = 0;
        for (int i = 0; i < kAsks; ++i)
            unwritten += qav::NoWriters(fd, st) ? 1 : 0;
        checkUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kAsks;
        ::close(fd);
        if (unwritten != kAsks)
            std::printf("  (the check found a writer where there is none)\n");
    }
    QThread::msleep(2100); // settled: remembered once read
    std::vector<double> cold, remembered;
    for (int run = 0; run < runs; ++run) {
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        const QString socket = dir + "/cold.sock";
        helper.start(QStringLiteral(QAV_EXECGUARD_EXE), QStringList{"--socket", socket, "--test-root", root, "--cache",
                                                                    dir + QString("/cold-cache-%1").arg(run)} +
                                                            content);
        for (int i = 0; i < 200 && ConnectToGuard(socket.toStdString()) < 0; ++i)
            QThread::msleep(10);
        for (const QByteArray& f : files)
            cold.push_back(1000 * Once(f, false));
        for (const QByteArray& f : files)
            remembered.push_back(1000 * Once(f, false));
        helper.terminate();
        helper.waitForFinished();
    }
    const double c = Percentile(cold, 0.5), r = Percentile(remembered, 0.5);
    std::printf("whether anyone writes a program file (asked before it is read), %d files, median of %d runs:\n",
                kFiles, runs);
    std::printf("  the check alone                    %7.2f us a file\n", checkUs);
    std::printf("  cold start (read first)            %7.0f us  of which the check %.2f us (%.2f %%)\n", c, checkUs,
                100 * checkUs / c);
    std::printf("  remembered start                   %7.0f us  the check not asked: +0 us (goal <= +10 us)\n", r);
}

// What telling whose account a start counts as costs (asked once for each
// start whose file must be read): a process of ours, and one in a user
// namespace a user made.
void AccountCheck()
{
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    const pid_t inside = ::fork();
    if (inside == 0) {
        char c = 0;
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::unshare(CLONE_NEWUSER) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t w = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    const bool made = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    const auto cost = [](pid_t pid, uid_t expected) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        constexpr int kAsks = 100000;
        int right = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kAsks; ++i)
            right += qav::AccountOf(pidfd, pid) == expected ? 1 : 0;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kAsks;
        ::close(pidfd);
        return right == kAsks ? us : -1.0;
    };
    std::printf("whose account a start counts as (asked before its read is queued), mean of 100000 asks:\n");
    std::printf("  a process of ours                  %7.2f us\n", cost(::getpid(), ::getuid()));
    if (made)
        std::printf("  in a user namespace of nobody's    %7.2f us\n", cost(inside, 65534));
    ::kill(inside, SIGKILL);
    ::waitpid(inside, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    const int starts = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_execguard: needs root (to watch program starts)\n");
        return 2;
    }
    // A mount namespace of our own: the tmpfs goes with us, however we end.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "bench_execguard: cannot make a mount namespace of its own\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    QDir().mkpath(root);
    if (::mount("quarlin-bench", QFile::encodeName(root).constData(), "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "bench_execguard: cannot mount a tmpfs\n");
        return 2;
    }
    // The tiny program, static: one start is one decision.
    if (!QFile::copy(QStringLiteral(QAV_TINY_EXE), root + "/tiny") ||
        !QFile::setPermissions(root + "/tiny", QFile::ReadOwner | QFile::ExeOwner)) {
        std::fprintf(stderr, "bench_execguard: cannot copy the tiny program\n");
        return 2;
    }
    const std::vector<QByteArray> one{QFile::encodeName(root + "/tiny")};
    std::vector<QByteArray> names; // one file, a new name for each start
    std::vector<std::string> allowed{"tiny"};
    for (int i = 0; i < starts; ++i) {
        const QString n = QString("tiny-%1").arg(i);
        if (::link(QFile::encodeName(root + "/tiny").constData(), QFile::encodeName(root + "/" + n).constData()) != 0)
            return 2;
        names.push_back(QFile::encodeName(root + "/" + n));
        allowed.push_back(n.toStdString());
    }
    QFile::copy(QStringLiteral(QAV_TINY_EXE), root + "/blocked");
    QFile::setPermissions(root + "/blocked", QFile::ReadOwner | QFile::ExeOwner);
    // Held at every start: a file others may change is never passed over.
    QFile::copy(QStringLiteral(QAV_TINY_EXE), root + "/tiny-held");
    QFile::setPermissions(root + "/tiny-held", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                   QFile::WriteGroup | QFile::ExeGroup);
    const std::vector<QByteArray> held{QFile::encodeName(root + "/tiny-held")};
    allowed.push_back("tiny-held");
    // Of one name (the kernel's mark is on the file, so a file of several names is held).
    QFile::copy(QStringLiteral(QAV_TINY_EXE), root + "/tiny-alone");
    QFile::setPermissions(root + "/tiny-alone", QFile::ReadOwner | QFile::ExeOwner);
    const std::vector<QByteArray> alone{QFile::encodeName(root + "/tiny-alone")};
    allowed.push_back("tiny-alone");
    // A database of the guard's own (one signature no file here has) and a
    // signature cache: files are judged by content as when installed.
    const QString db = dir.path() + "/db";
    QDir().mkpath(db);
    auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    write(db + "/VBase.qsm", "12345\r\n");
    write(db + "/VNames.qsm", "Bench.Virus\r\n");
    write(db + "/Version.qsm", "1\r\n");
    const QStringList content{"--database", db};
    // Files changed within two seconds are not remembered.
    QThread::msleep(2100);

    std::printf("starts of a tiny static program, %d a run, median of %d runs\n", starts, runs);
    for (int workers : {1, 2}) {
        // The modes take turns within each run, so that the machine's other
        // work weighs on all alike.
        std::vector<Figures> off, floor, noClient, cached, uncached, flooded, passed, offRt, floorRt, cachedRt,
            passedRt;
        int blockedError = 0;
        bool passedWhileStopped = false;
        double rssMb = 0;
        for (int run = 0; run < runs; ++run) {
            off.push_back(Measure(one, starts, workers));
            offRt.push_back(Measure(one, starts, workers, true));
            {
                QProcess least;
                least.start(QStringLiteral(QAV_MIN_LISTENER_EXE), {root});
                QThread::msleep(200);
                floor.push_back(Measure(one, starts, workers));
                floorRt.push_back(Measure(one, starts, workers, true));
                least.kill();
                least.waitForFinished();
            }
            QProcess helper;
            helper.setProcessChannelMode(QProcess::ForwardedOutputChannel);
            helper.start(QStringLiteral(QAV_EXECGUARD_EXE),
                         QStringList{"--socket", dir.path() + "/guard.sock", "--test-root", root, "--cache",
                                     dir.path() + QString("/cache-%1-%2").arg(workers).arg(run)} +
                             content);
            int fd = -1;
            for (int i = 0; i < 200 && fd < 0; ++i) {
                fd = ConnectToGuard((dir.path() + "/guard.sock").toStdString());
                if (fd < 0)
                    QThread::msleep(10);
            }
            noClient.push_back(Measure(held, starts, workers));
            SendPacket(fd, Encode(HelloMsg{}));
            auto tray = std::make_unique<TrayStandIn>(fd);
            tray->SendLists(allowed, "blocked");
            cached.push_back(Measure(held, starts, workers));
            cachedRt.push_back(Measure(held, starts, workers, true));
            uncached.push_back(Measure(names, starts, workers)); // each name decided once
            Measure(alone, 1, 1); // known clean and allowed: passed over from now on
            passed.push_back(Measure(alone, starts, workers));
            passedRt.push_back(Measure(alone, starts, workers, true));
            {
                // The proof there is no event: it starts while the guard cannot answer.
                ::kill(static_cast<pid_t>(helper.processId()), SIGSTOP);
                auto started = std::async(std::launch::async, [&] { return Measure(alone, 1, 1); });
                passedWhileStopped = started.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
                ::kill(static_cast<pid_t>(helper.processId()), SIGCONT);
                started.wait();
            }
            {
                // Another user (nobody) sending as fast as the guard reads.
                const pid_t flooder = Flood(dir.path() + "/guard.sock");
                QThread::msleep(100);
                flooded.push_back(Measure(held, starts, workers));
                ::kill(flooder, SIGKILL);
                ::waitpid(flooder, nullptr, 0);
            }
            tray->SendLists(allowed, "blocked"); // the decisions kept are forgotten
            // A blocked program never starts.
            const QByteArray blockedPath = QFile::encodeName(root + "/blocked");
            char* argv[] = {const_cast<char*>(blockedPath.constData()), nullptr};
            pid_t pid = -1;
            blockedError = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
            if (blockedError == 0)
                ::waitpid(pid, nullptr, 0);
            QFile status(QString("/proc/%1/status").arg(helper.processId()));
            if (status.open(QIODevice::ReadOnly))
                for (const QByteArray& line : status.readAll().split('\n'))
                    if (line.startsWith("VmHWM:"))
                        rssMb = std::max(rssMb, line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024);
            tray.reset();
            CloseSocket(fd);
            helper.terminate();
            helper.waitForFinished();
        }
        auto median = [](const std::vector<Figures>& v) {
            std::vector<double> a, b, c;
            for (const Figures& f : v)
                a.push_back(f.p50Us), b.push_back(f.p99Us), c.push_back(f.perSecond);
            return Figures{Percentile(a, 0.5), Percentile(b, 0.5), Percentile(c, 0.5)};
        };
        const Figures o = median(off), least = median(floor), oRt = median(offRt), leastRt = median(floorRt);
        std::printf("%d worker%s: exec time median / 99th percentile, added beside off, added beside the least\n"
                    "  listener, starts a second (child's run included)\n",
                    workers, workers > 1 ? "s" : "");
        // A row beside `off` and the least listener measured the same way.
        auto row = [](const char* what, const Figures& f, const Figures& off, const Figures& least) {
            std::printf("  %-26s %5.0f / %5.0f us  %+5.0f / %+5.0f us  %+4.0f / %+5.0f us  %5.0f/s (%3.0f %% of off)\n",
                        what, f.p50Us, f.p99Us, f.p50Us - off.p50Us, f.p99Us - off.p99Us, f.p50Us - least.p50Us,
                        f.p99Us - least.p99Us, f.perSecond, 100 * f.perSecond / off.perSecond);
        };
        auto line = [&](const char* what, const Figures& f) { row(what, f, o, least); };
        line("guard off", o);
        line("least listener", least);
        line("guard on, nobody's lists", median(noClient));
        line("guard on, decision kept", median(cached));
        line("guard on, decided afresh", median(uncached));
        line("decision kept, user flooding", median(flooded));
        line("known clean: passed over", median(passed));
        std::printf("  the starting program real-time (SCHED_FIFO): no wait for a CPU after the answer\n");
        auto lineRt = [&](const char* what, const Figures& f) { row(what, f, oRt, leastRt); };
        lineRt("guard off", oRt);
        lineRt("least listener", leastRt);
        lineRt("guard on, decision kept", median(cachedRt));
        lineRt("known clean: passed over", median(passedRt));
        std::printf("  goals: decision kept +30 us median, +200 us 99th percentile; >= 90 %% of off;\n"
                    "  another user's flood adds at most 10 ms to the 99th percentile;\n"
                    "  known clean: no event, or at most +10 us beside the least listener (real-time)\n");
        std::printf("  known clean, passed over: %s\n",
                    passedWhileStopped ? "starts while the guard is stopped (no event at all)"
                                       : "held while the guard is stopped: an event each start");
        std::printf("  guard's peak memory: %.1f MB (goal < 30 MB)\n", rssMb);
        std::printf("  a blocked program: %s\n",
                    blockedError == EPERM ? "never starts (EPERM): it runs for 0 ms" : std::strerror(blockedError));
    }
    FirstStartOfALargeProgram(root, dir.path(), content, runs);
    WriterCheck(root, dir.path(), content, runs);
    AccountCheck();
    ::umount2(QFile::encodeName(root).constData(), MNT_DETACH);
    return 0;
}
