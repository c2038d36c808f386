// Snapshots, paths, termination and suspension of real child processes.

#include "child_process.h"
#include "process/process_control.h"
#include "process/process_end.h"
#include "testutil.h"

#include <QtTest>

using namespace qav;
using namespace qavtest;

namespace {

// One set of the system's process services for the whole test.
ProcessControl& Control()
{
    static const std::unique_ptr<ProcessControl> control = MakeProcessControl();
    return *control;
}

// The snapshot's name for `pid`, or "<absent>".
QString NameOf(int pid)
{
    TextList names, ids;
    XModule::ListProcesses(Control(), names, ids);
    if (!ids.Find(std::to_string(pid)))
        return "<absent>";
    return QString::fromStdString(names.Item(static_cast<std::size_t>(ids.ListIndex())));
}

// The entry for `pid` in a list, or nothing.
std::optional<ProcessEntry> EntryOf(const std::vector<ProcessEntry>& list, int pid)
{
    for (const ProcessEntry& e : list)
        if (e.pid == pid)
            return e;
    return std::nullopt;
}

// What EndProcess answers for the process, waiting at most `waitMs` for its end.
std::optional<EndResult> End(ProcessRef process, int waitMs = kEndWaitMs)
{
    std::optional<EndResult> ended;
    QObject context;
    EndProcess(Control(), process, &context, [&](EndResult e) { ended = e; }, waitMs);
    static_cast<void>(QTest::qWaitFor([&] { return ended.has_value(); }, waitMs + 2000));
    return ended;
}

std::optional<ProcessEntry> Followed(int pid)
{
    std::vector<ProcessEntry> list;
    Control().Follow(list);
    return EntryOf(list, pid);
}

// A shell that waits for a line on its input and then starts `program` in
// its own process (same identifier, same start time).
class ExecLater {
public:
    ExecLater(const QString& shell, const QString& program)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            qFatal("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        const QByteArray prog = program.toLocal8Bit();
        const QByteArray sh = shell.toLocal8Bit();
        char* argv[] = {const_cast<char*>(sh.constData()), const_cast<char*>("-c"),
                        const_cast<char*>("read x; exec \"$0\" 600"), const_cast<char*>(prog.constData()), nullptr};
        if (::posix_spawn(&pid_, sh.constData(), &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        write_ = fds[1];
    }
    ~ExecLater()
    {
        ::close(write_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int Pid() const { return pid_; }
    void Go() { QCOMPARE(::write(write_, "\n", 1), 1); }

private:
    pid_t pid_ = -1;
    int write_ = -1;
};

} // namespace

class TstProcess : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString Program(const QString& name) { return CopyProgram(dir_.path(), name); }

private slots:
    void namesAndIdentifiers()
    {
        const QString longName = "quarlin-test-with-a-long-name";
        const QString spaced = "with space (and parens)";
        Child a(Program(longName)), b(Program(spaced)), c1(Program("twin")), c2(dir_.path() + "/twin");
        QVERIFY(a.Pid() > 0 && b.Pid() > 0 && c1.Pid() > 0 && c2.Pid() > 0);
        QTRY_COMPARE(NameOf(a.Pid()), longName); // the kernel keeps only 15 characters
        QTRY_COMPARE(NameOf(b.Pid()), spaced);

        TextList names, ids;
        XModule::ListProcesses(Control(), names, ids);
        QCOMPARE(names.Count(), ids.Count());
        QCOMPARE(ids.ListIndex(), 0);
        QCOMPARE(NameOf(c1.Pid()), QString("twin"));
        QCOMPARE(NameOf(c2.Pid()), QString("twin"));
        QCOMPARE(NameOf(::getpid()), QString("tst_process")); // this program too
        // A second call replaces, it does not add.
        const std::size_t count = names.Count();
        XModule::ListProcesses(Control(), names, ids);
        QVERIFY(names.Count() < count + 8);
    }

    void aSnapshotSeesWhatChangedSinceTheLast()
    {
        // A process that has not run since the last snapshot is not read
        // again: what it was is what it is. One that ended has run to end.
        Child c(Program("snap-sleeper"));
        std::vector<ProcessEntry> list;
        QTRY_VERIFY(Control().Snapshot(list) && EntryOf(list, c.Pid()).has_value());
        const ProcessEntry first = *EntryOf(list, c.Pid());
        QCOMPARE(first.name, std::string("snap-sleeper"));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(Control().Snapshot(list));
            const auto again = EntryOf(list, c.Pid());
            QVERIFY(again && again->name == first.name && again->startTime == first.startTime);
        }
        ::kill(c.Pid(), SIGKILL);
        QTRY_COMPARE(StateOf(c.Pid()), 'Z');
        QVERIFY(Control().Snapshot(list));
        QVERIFY(!EntryOf(list, c.Pid()).has_value()); // ended, though not yet reaped
        QVERIFY(c.Reap());
        QVERIFY(Control().Snapshot(list));
        QVERIFY(!EntryOf(list, c.Pid()).has_value());
    }

    void namedByTheirExecutable_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("through a link") << "link";
        QTest::newRow("through a link with a system process's name") << "cron";
        QTest::newRow("through /proc/self/exe") << "self";
    }
    void namedByTheirExecutable()
    {
        // However it was started, a program goes by its executable's file name.
        QFETCH(QString, how);
        const QString real = Program("real-sleeper");
        std::unique_ptr<Child> c;
        if (how == "self") {
            // A shell that starts itself again through /proc/self/exe: the
            // kernel then calls it "exe".
            QFile::remove(dir_.path() + "/real-sh");
            QVERIFY(QFile::copy("/bin/sh", dir_.path() + "/real-sh"));
            const QString script = dir_.path() + "/reexec";
            WriteBytes(script, "#!" + (dir_.path() + "/real-sh").toLocal8Bit() +
                                   "\nexec /proc/self/exe -c 'while :; do sleep 1; done'\n");
            QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
            c = std::make_unique<Child>(script);
            QTRY_COMPARE(QString(ReadBytes(QString("/proc/%1/comm").arg(c->Pid()))), QString("exe\n"));
            QTRY_COMPARE(NameOf(c->Pid()), QString("real-sh"));
            QCOMPARE(QString::fromStdString(Control().ProcessFilePath(c->Pid())), dir_.path() + "/real-sh");
            return;
        }
        const QString link = dir_.path() + (how == "cron" ? "/cron" : "/started-through-a-long-link");
        QFile::remove(link);
        QVERIFY(QFile::link(real, link));
        c = std::make_unique<Child>(link);
        QTRY_COMPARE(NameOf(c->Pid()), QString("real-sleeper"));
        QTRY_COMPARE(QString::fromStdString(Followed(c->Pid()).value_or(ProcessEntry{}).name), QString("real-sleeper"));
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(c->Pid())), real);
    }

    void kernelThreadsLeftOut()
    {
        TextList names, ids;
        XModule::ListProcesses(Control(), names, ids);
        QVERIFY(!ids.Contains("0"));
        const QByteArray stat = ReadBytes("/proc/2/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 7 || !(fields[6].toULong() & 0x00200000))
            QSKIP("no kernel thread visible here");
        QVERIFY(!ids.Contains("2"));
    }

    void newProgramInAnOldProcess_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("program");
        QTest::newRow("short name") << "sh"
                                    << "exec-target";
        // The kernel's 15 characters stay the same: only the executable tells.
        QTest::newRow("same 15 characters") << "quarlin-follow-a"
                                            << "quarlin-follow-b";
    }
    void newProgramInAnOldProcess()
    {
        QFETCH(QString, shell);
        QFETCH(QString, program);
        QFile::remove(dir_.path() + "/" + shell);
        QVERIFY(QFile::copy("/bin/sh", dir_.path() + "/" + shell));
        const QString target = Program(program);
        ExecLater sh(dir_.path() + "/" + shell, target);
        const int pid = sh.Pid();
        QVERIFY(pid > 0);
        QTRY_COMPARE(QString::fromStdString(Followed(pid).value_or(ProcessEntry{}).name), shell);
        const std::uint64_t started = Followed(pid)->startTime;
        // Followed long enough to count as settled.
        for (int i = 0; i < 60; ++i)
            Followed(pid);
        QCOMPARE(NameOf(pid), shell);
        sh.Go();
        QTRY_COMPARE(QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget(), target);
        QTRY_COMPARE(QString(ReadBytes(QString("/proc/%1/comm").arg(pid))), program.left(15) + "\n");
        QString followed;
        for (int i = 0; i < 3 && followed != program; ++i)
            followed = QString::fromStdString(Followed(pid)->name);
        QCOMPARE(followed, program); // within three calls
        QCOMPARE(Followed(pid)->startTime, started);
        QCOMPARE(NameOf(pid), program);
    }

    void followedListMatchesTheSnapshot()
    {
        Child a(Program("followed-one")), b(Program("quarlin-followed-long-name"));
        QTRY_COMPARE(NameOf(b.Pid()), QString("quarlin-followed-long-name"));
        std::vector<ProcessEntry> full, followed;
        QTRY_VERIFY(Followed(b.Pid()).has_value());
        Control().Snapshot(full);
        Control().Follow(followed);
        for (const Child* c : {&a, &b}) {
            const auto x = EntryOf(full, c->Pid()), y = EntryOf(followed, c->Pid());
            QVERIFY(x && y);
            QCOMPARE(y->name, x->name);
            QCOMPARE(y->startTime, x->startTime);
        }
        // The same order: by identifier, as /proc lists them.
        QVERIFY(std::is_sorted(followed.begin(), followed.end(), [](auto& l, auto& r) { return l.pid < r.pid; }));
        QVERIFY(!EntryOf(followed, 0));
    }

    void endedProcessesLeaveTheFollowedList()
    {
        Child c(Program("follow-ends"));
        QTRY_VERIFY(Followed(c.Pid()).has_value());
        const ProcessEntry e = *Followed(c.Pid());
        QVERIFY(Control().IsRunning(ProcessRef(e.pid, e.startTime)));
        QVERIFY(Control().IsRunning(e.pid));
        QVERIFY(!Control().IsRunning(ProcessRef(e.pid, e.startTime + 1))); // another process
        QVERIFY(Followed(c.Pid()).has_value());
        QVERIFY(!Control().IsRunning(0));
        QVERIFY(!Control().IsRunning(-1));

        // Ended but not reaped: not running, and gone from the list once asked.
        ::kill(c.Pid(), SIGKILL);
        QTRY_COMPARE(StateOf(c.Pid()), 'Z');
        QVERIFY(!Control().IsRunning(ProcessRef(e.pid, e.startTime)));
        QVERIFY(!Followed(c.Pid()).has_value());
        QVERIFY(c.Reap());
        QVERIFY(!Followed(e.pid).has_value());

        // Reaped without anyone asking: gone by the next call that checks it.
        Child d(Program("follow-reaped"));
        QTRY_VERIFY(Followed(d.Pid()).has_value());
        const int pid = d.Pid();
        d.End();
        QTRY_VERIFY(!Followed(pid).has_value());
    }

    void paths()
    {
        const QString exe = Program("path-child");
        Child c(exe);
        QTRY_COMPARE(QString::fromStdString(Control().ProcessFilePath(c.Pid())), exe);
        QCOMPARE(QString::fromStdString(Control().GetProcessPath(0)),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QVERIFY(QFile::remove(exe));
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(c.Pid())), QString());
        QCOMPARE(QString::fromStdString(Control().GetProcessPath(c.Pid())), exe + " (deleted)");
        // A new file in its place is not the running program.
        Program("path-child");
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(c.Pid())), QString());
        const int pid = c.Pid();
        c.End();
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(pid)), QString());
        QCOMPARE(QString::fromStdString(Control().GetProcessPath(pid)), QString());
    }

    void endAProcess()
    {
        Child c(Program("victim")), bystander(Program("bystander"));
        const int pid = c.Pid();
        QTRY_COMPARE(NameOf(pid), QString("victim")); // seen once, so its entry is cached
        // 0 and negative identifiers mean groups of processes: never passed on.
        for (int bad : {0, -1, -pid})
            QCOMPARE(End(bad), std::optional(EndResult::NotEnded));
        QCOMPARE(::kill(pid, 0), 0); // nothing was ended by those
        QCOMPARE(::kill(bystander.Pid(), 0), 0);
        QCOMPARE(End(pid), std::optional(EndResult::Ended));
        QVERIFY(c.Killed());
        QCOMPARE(End(pid), std::optional(EndResult::WasGone));
        QCOMPARE(NameOf(pid), QString("<absent>"));
    }

    void endOnlyThatProcess()
    {
        // A process that has ended but is not reaped yet has ended before.
        Child zombie("/bin/true");
        QTRY_COMPARE(StateOf(zombie.Pid()), 'Z');
        QCOMPARE(End(zombie.Pid()), std::optional(EndResult::WasGone));
        QVERIFY(zombie.Reap());

        // The same identifier with another start time is another process: the
        // one referred to is gone, and the other is left alone.
        Child c(Program("other-start"));
        QTRY_COMPARE(NameOf(c.Pid()), QString("other-start"));
        const QList<QByteArray> fields = ReadBytes(QString("/proc/%1/stat").arg(c.Pid())).split(')').last().split(' ');
        const std::uint64_t started = fields.value(20).toULongLong();
        QVERIFY(started > 0);
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(ProcessRef(c.Pid(), started + 1))), QString());
        QVERIFY(!Control().Open(ProcessRef(c.Pid(), started + 1)).Held());
        QCOMPARE(End(ProcessRef(c.Pid(), started + 1)), std::optional(EndResult::WasGone));
        QCOMPARE(::kill(c.Pid(), 0), 0);
        QCOMPARE(QString::fromStdString(Control().ProcessFilePath(ProcessRef(c.Pid(), started))),
                 dir_.path() + "/other-start");
        QCOMPARE(End(ProcessRef(c.Pid(), started)), std::optional(EndResult::Ended));
        QVERIFY(c.Killed());

        // Process 1 is kept alive by the system whatever is sent: not ended.
        QCOMPARE(End(1, 300), std::optional(EndResult::NotEnded));
        QCOMPARE(::kill(1, 0), 0);
    }

    void heldProcessIsNeverAnother()
    {
        // Held, then ended and reaped: the handle reaches nothing more, even
        // when the identifier comes round again.
        Child c(Program("held-once"));
        ProcessHandle h = Control().Open(c.Pid());
        QVERIFY(h.Held());
        QVERIFY(!Control().HasEnded(h));
        c.End();
        QVERIFY(Control().HasEnded(h));
        QCOMPARE(Control().Kill(h), KillResult::Gone);
        QVERIFY(!Control().SuspendProcess(h));
    }

    void suspendAndResume()
    {
        Child c(Program("sleeper"));
        QTRY_COMPARE(StateOf(c.Pid()), 'S');
        ProcessHandle h = Control().Open(c.Pid());
        QVERIFY(Control().SuspendProcess(h));
        QVERIFY(h.Suspended());
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        Control().ResumeProcess(h);
        QVERIFY(!h.Suspended());
        QTRY_COMPARE(StateOf(c.Pid()), 'S');

        // Resuming what was not held, or again, continues nothing: a process
        // stopped by someone else stays stopped.
        ::kill(c.Pid(), SIGSTOP);
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        Control().ResumeProcess(h);
        ProcessHandle notHeld = Control().Open(0);
        QVERIFY(!Control().SuspendProcess(notHeld));
        Control().ResumeProcess(notHeld);
        QTest::qWait(50); // nothing is to happen: a pause, then the proof
        QCOMPARE(StateOf(c.Pid()), 'T');
    }

    void multiThreadedProgramHeldWhole()
    {
        // Every thread stops and goes on together.
        QProcess p;
        p.start("python3", {"-c", "import threading,time\n"
                                  "def spin():\n  while True: pass\n"
                                  "for _ in range(3): threading.Thread(target=spin, daemon=True).start()\n"
                                  "time.sleep(600)\n"});
        QVERIFY(p.waitForStarted());
        const int pid = static_cast<int>(p.processId());
        QTRY_COMPARE(QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 4);
        ProcessHandle h = Control().Open(pid);
        QVERIFY(Control().SuspendProcess(h));
        auto states = [&] {
            QString s;
            for (const QString& t :
                 QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QByteArray stat = ReadBytes(QString("/proc/%1/task/%2/stat").arg(pid).arg(t));
                s += QChar(stat[stat.lastIndexOf(')') + 2] == 'T' ? 'T' : 'r');
            }
            return s;
        };
        QTRY_COMPARE(states(), QString("TTTT"));
        Control().ResumeProcess(h);
        QTRY_COMPARE(states(), QString("rrrr"));
        p.kill();
        p.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TstProcess)
#include "tst_process.moc"
