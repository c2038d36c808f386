// The guard: its decision table, and the tick and the suspicious-program
// dialog against real child processes under the offscreen platform.

#include "app/main_window.h"
#include "child_process.h"
#include "forwarding_control.h"
#include "guard/guard.h"
#include "guard/guard_dialogs.h"
#include "guard/guard_logic.h"
#include "guard/list_editing.h"
#include "process/task_manager.h"
#include "scanner/file_signature.h"
#include "store/digest.h"
#include "testutil.h"
#include "tray/sys_tray.h"
#include "ui/message_dialogs.h"
#include "widget_testutil.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace qav;
using namespace qavtest;

Q_DECLARE_METATYPE(GuardAction)

namespace {

// A question of the exec guard about the file at `path` as it is now.
StartQuestion Question(std::uint64_t id, const std::string& name, const QString& path,
                       std::function<void(bool)> answer)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return {id, name, S(path), IdentityOfStat(st, 0), std::move(answer)};
}

TextList Items(const QStringList& l)
{
    TextList t;
    for (const QString& s : l)
        t.Add(s.toStdString());
    return t;
}

} // namespace

class TstGuard : public QObject, protected WindowFixture {
    Q_OBJECT
    std::deque<Child> children_;

    Child& Start(const QString& name) { return children_.emplace_back(CopyProgram(dir_.path() + "/bin", name)); }
    GuardController& G() { return w_->Guard(); }

    // A window whose guard meets only this test and the programs it starts:
    // the test runs in a PID namespace of its own, and its own name is a
    // system process.
    void Open(const QByteArray& xlist = "", const QByteArray& alist = "", const QByteArray& vbase = "",
              const QByteArray& vnames = "", std::unique_ptr<ProcessControl> control = nullptr)
    {
        WriteBytes(Home("Options/SPList"),
                   "quarlin-av\r\ncron\r\n" + QCoreApplication::applicationName().toUtf8() + "\r\n");
        WriteBytes(Home("Options/XList"), xlist);
        WriteBytes(Home("Options/AList"), alist);
        WriteBytes(Home("Data/VBase.qsm"), vbase);
        WriteBytes(Home("Data/VNames.qsm"), vnames);
        OpenWindow(std::move(control));
    }
    void SwitchOn(bool suspend = false, bool scan = false)
    {
        w_->FlagBox(OptionFlag::SP)->setChecked(suspend);
        w_->FlagBox(OptionFlag::RT)->setChecked(scan);
        w_->FlagBox(OptionFlag::AV)->setChecked(true);
        QVERIFY(G().AVTim.isActive());
    }
    QString Balloon() { return w_->ST().Record().szInfo; }
    // Lets the guard run `n` more ticks: long enough for it to act on what it sees.
    void Ticks(int n)
    {
        QSignalSpy ticks(&G().AVTim, &QTimer::timeout);
        QTRY_VERIFY(ticks.count() >= n);
    }

private slots:
    void initTestCase()
    {
        KeepSettingsHere();
    }
    void init()
    {
        FreshHome("AV_False\r\n");
    }
    void cleanup()
    {
        if (auto* m = OpenMsg3())
            m->close();
        w_.reset();
        children_.clear();
        for (MessageDialog* m : {OpenMsg(), OpenMsg2()})
            if (m)
                m->close();
    }

    void decisions_data()
    {
        QTest::addColumn<QStringList>("running");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<GuardAction>("action");
        QTest::addColumn<int>("index");
        const QStringList none;
        using A = GuardAction;
        QTest::newRow("nothing running") << none << none << none << "" << none << A::None << 0;
        QTest::newRow("empty lists: the first asks")
            << QStringList{"a", "b"} << none << none << "" << none << A::Ask << 0;
        QTest::newRow("allowed passes") << QStringList{"a", "b"} << QStringList{"a", "b"} << QStringList{"True", "True"}
                                        << "" << none << A::None << 0;
        QTest::newRow("blocked ends") << QStringList{"a", "b"} << QStringList{"a", "b"} << QStringList{"True", "False"}
                                      << "" << none << A::Terminate << 1;
        QTest::newRow("any other action blocks")
            << QStringList{"a"} << QStringList{"a"} << QStringList{"true"} << "" << none << A::Terminate << 0;
        QTest::newRow("first in snapshot order decides")
            << QStringList{"x", "a"} << QStringList{"a"} << QStringList{"False"} << "" << none << A::Ask << 0;
        QTest::newRow("letter case counts")
            << QStringList{"A"} << QStringList{"a"} << QStringList{"True"} << "" << none << A::Ask << 0;
        QTest::newRow("dismissed text is one string")
            << QStringList{"c.exed", "bc.exe", "z"} << none << none << "abc.exedef.exe" << none << A::Ask << 2;
        QTest::newRow("part of a system name")
            << QStringList{"plorer.exe", "q"} << none << none << "" << QStringList{"explorer.exe"} << A::Ask << 1;
        QTest::newRow("a line break does not join two system names")
            << QStringList{"av\r\nzzqsubsys", "av\nzzq"} << none << none << ""
            << QStringList{"quarlin-av", "zzqsubsys-extended", "x"} << A::Ask << 0;
        QTest::newRow("a line break within one system name")
            << QStringList{"a\nb"} << none << none << "" << QStringList{"xa\nby"} << A::None << 0;
        QTest::newRow("name without an action asks")
            << QStringList{"a", "b"} << QStringList{"b", "a"} << QStringList{"False"} << "" << none << A::Ask << 0;
    }
    void decisions()
    {
        QFETCH(QStringList, running);
        QFETCH(QStringList, names);
        QFETCH(QStringList, actions);
        QFETCH(QString, dismissed);
        QFETCH(QStringList, system);
        QFETCH(GuardAction, action);
        QFETCH(int, index);
        std::vector<ProcessEntry> snapshot;
        for (const QString& n : running)
            snapshot.push_back({n.toStdString(), 100 + static_cast<int>(snapshot.size()), 1});
        const GuardDecision d =
            DecideTick(snapshot, Items(names), Items(actions), dismissed.toStdString(), Items(system));
        QCOMPARE(d.action, action);
        if (action != GuardAction::None)
            QCOMPARE(d.index, std::size_t(index));
    }

    void blockedProgramsEndOnePerTick()
    {
        Open("guard-blocked\r\n", "False\r\n");
        Child& a = Start("guard-blocked");
        Child& b = children_.emplace_back(dir_.path() + "/bin/guard-blocked");
        SwitchOn();
        QTRY_VERIFY(a.KilledByNow());
        QTRY_VERIFY(b.KilledByNow());
        // The balloon follows the guard's own word that the program ended,
        // which may come a moment after the test sees it gone.
        QTRY_COMPARE(Balloon(), QString("Suspicious Program Was Terminated!\r\nFilename: guard-blocked"));
        QCOMPARE(w_->ST().Record().szInfoTitle, QString("Quarlin Anti-Virus:"));
        QCOMPARE(w_->ST().Record().dwInfoFlags, 1u);
        QVERIFY(G().AVTim.isActive());
        QVERIFY(!OpenMsg3());
    }

    void blockedProgramsGoByTheirExecutable_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("through a link named like a system process") << "link";
        QTest::newRow("started again through /proc/self/exe") << "self";
    }
    void blockedProgramsGoByTheirExecutable()
    {
        // However a blocked program is started, and whatever the kernel calls
        // it, it goes by its executable's file name.
        QFETCH(QString, how);
        const QString bin = dir_.path() + "/bin";
        std::unique_ptr<Child> c;
        if (how == "link") {
            Open("guard-zzblocked\r\n", "False\r\n");
            CopyProgram(bin, "guard-zzblocked");
            QFile::remove(bin + "/cron");
            QVERIFY(QFile::link(bin + "/guard-zzblocked", bin + "/cron"));
            c = std::make_unique<Child>(bin + "/cron");
            QTRY_COMPARE(QString(ReadBytes(QString("/proc/%1/comm").arg(c->Pid()))), QString("cron\n"));
        } else {
            // A shell listed as blocked that starts itself again through
            // /proc/self/exe (the kernel then calls it "exe") and waits.
            Open("guard-zzsh\r\n", "False\r\n");
            QFile::remove(bin + "/guard-zzsh");
            QVERIFY(QFile::copy("/bin/sh", bin + "/guard-zzsh"));
            const QString fifo = bin + "/never-written";
            QFile::remove(fifo);
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            const QString script = bin + "/reexec";
            WriteBytes(script, "#!" + QFile::encodeName(bin) + "/guard-zzsh\nexec /proc/self/exe -c 'read x < \"$0\"' " +
                                   QFile::encodeName(fifo) + "\n");
            QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
            c = std::make_unique<Child>(script);
            QTRY_COMPARE(QString(ReadBytes(QString("/proc/%1/comm").arg(c->Pid()))), QString("exe\n"));
        }
        SwitchOn();
        QTRY_VERIFY(c->KilledByNow());
        QTRY_VERIFY(Balloon().startsWith("Suspicious Program Was Terminated!"));
        QVERIFY(!OpenMsg3());
    }

    void aBlockedProgramCannotUnblockItself()
    {
        // Copies of a blocked program that each live a few milliseconds: one
        // that has ended by itself before the guard ends it is no failure, so
        // its entry stays "False" and a later copy is ended too.
        Open("guard-storm\r\n", "False\r\n");
        const QByteArray program = QFile::encodeName(CopyProgram(dir_.path() + "/bin", "guard-storm"));
        SwitchOn();
        std::vector<pid_t> running;
        QElapsedTimer t;
        t.start();
        for (int i = 0; t.elapsed() < 2000; ++i) {
            const QByteArray life = "0.00" + QByteArray::number(1 + i % 9);
            char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(life.constData()), nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) == 0)
                running.push_back(pid);
            running.erase(std::remove_if(running.begin(), running.end(),
                                         [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; }),
                          running.end());
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        for (pid_t p : running)
            ::waitpid(p, nullptr, 0);
        QCOMPARE(w_->Shared().lists.AList.Items(), std::vector<std::string>{"False"});
        Child& late = children_.emplace_back(QString::fromLocal8Bit(program));
        QTRY_VERIFY(late.KilledByNow());
        QCOMPARE(w_->Shared().lists.AList.Items(), std::vector<std::string>{"False"});
    }

    void aNameWithALineBreakIsAllowedForThisRunOnly()
    {
        // Allowed from the dialog, it stays allowed while the program runs;
        // the list files cannot hold it, so it is not written and the other
        // entries keep their actions.
        Open("guard-a\r\nguard-b\r\n", "True\r\nFalse\r\n");
        Child& c = Start("guard-zzq\nevil");
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QCOMPARE(OpenMsg3()->FN->text(), QString("guard-zzq\\nevil"));
        QVERIFY(OpenMsg3()->List_Button->toolTip().contains("Cannot Be Saved"));
        OpenMsg3()->List_Button->click();
        QTRY_VERIFY(!OpenMsg3());
        QTRY_COMPARE(StateOf(c.Pid()), 'S');
        QCOMPARE(w_->Shared().lists.XList.Items(),
                 (std::vector<std::string>{"guard-a", "guard-b", "guard-zzq\nevil"}));
        Ticks(3);
        QVERIFY(!OpenMsg3());
        Close();
        QCOMPARE(Saved("Options/XList"), QByteArray("guard-a\r\nguard-b\r\n"));
        QCOMPARE(Saved("Options/AList"), QByteArray("True\r\nFalse\r\n"));
    }

    void endedButNotReapedIsLeftAlone()
    {
        // Programs that have ended but whose parent has not reaped them yet:
        // neither asked about nor "failed" to end.
        Open("guard-blocked\r\n", "False\r\n");
        Child& blocked = Start("guard-blocked");
        QFile::remove(dir_.path() + "/bin/guard-ended");
        QVERIFY(QFile::copy("/bin/true", dir_.path() + "/bin/guard-ended"));
        Child ended(dir_.path() + "/bin/guard-ended");
        QTRY_COMPARE(StateOf(ended.Pid()), 'Z');
        SwitchOn();
        QTRY_COMPARE(StateOf(blocked.Pid()), 'Z');
        QTRY_COMPARE(Balloon(), QString("Suspicious Program Was Terminated!\r\nFilename: guard-blocked"));
        Ticks(5);
        QCOMPARE(w_->Shared().lists.AList.Items(), std::vector<std::string>{"False"});
        QVERIFY(!OpenMsg3());
        QVERIFY(G().AVTim.isActive());
        QVERIFY(blocked.Killed());
    }

    void anotherUsersProcessesAreLeftAlone()
    {
        // Another user's programs, listed "False" or on no list, are that
        // user's business: never ended, never asked about; this user's own
        // unknown program is asked about as ever.
        QTemporaryDir shared;
        QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                 QFile::ReadOther | QFile::ExeOther);
        std::vector<pid_t> others;
        for (const char* name : {"guard-others-blocked", "guard-others-unknown"}) {
            const QByteArray program = QFile::encodeName(CopyProgram(shared.path(), name));
            const char* argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  program.constData(), "600", nullptr};
            pid_t pid = -1;
            QCOMPARE(::posix_spawn(&pid, "/usr/bin/setpriv", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
            others.push_back(pid);
            // Until setpriv has become the program, it is this user's own
            // unknown process: the guard would rightly ask about it.
            const QString exe = QString("/proc/%1/exe").arg(pid);
            QTRY_COMPARE(QFileInfo(exe).symLinkTarget(), QFile::decodeName(program));
        }
        Open("guard-others-blocked\r\n", "False\r\n");
        SwitchOn();
        Ticks(5);
        QVERIFY(!OpenMsg3());
        for (pid_t pid : others)
            QCOMPARE(::kill(pid, 0), 0);
        Start("guard-own-unknown");
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QCOMPARE(OpenMsg3()->FN->text(), QString("guard-own-unknown"));
        for (pid_t pid : others) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void unknownProgramIsHeldUntilAllowed()
    {
        Open();
        Child& c = Start("guard-unknown");
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        SuspiciousProgramDialog* m = OpenMsg3();
        QVERIFY(!G().AVTim.isActive());
        QCOMPARE(m->FN->text(), QString("guard-unknown"));
        QCOMPARE(m->SValue->text(), QString("Scanner Disabled"));
        QCOMPARE(m->EL->text(), QString("Suspicious Program Detected:"));
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        // A later tick brings the same dialog to the front, unchanged.
        G().GuardTick();
        QCOMPARE(OpenMsg3(), m);
        m->List_Button->click();
        QTRY_VERIFY(!OpenMsg3());
        QTRY_COMPARE(StateOf(c.Pid()), 'S');
        QVERIFY(G().AVTim.isActive());
        QCOMPARE(w_->Shared().lists.XList.Items().back(), std::string("guard-unknown"));
        QCOMPARE(w_->Shared().lists.AList.Items().back(), std::string("True"));
        QCOMPARE(w_->findChild<QListWidget*>("XList")->count(), 1);
        Ticks(3); // allowed now: no dialog again
        QVERIFY(!OpenMsg3());
    }

    void decisionsOfTheDialog_data()
    {
        QTest::addColumn<QString>("button"); // empty: the close box
        QTest::addColumn<bool>("ends");      // the program is ended
        QTest::addColumn<bool>("deleted");   // its file is deleted
        QTest::addColumn<bool>("allowed");   // it joins the program list as allowed
        QTest::addColumn<bool>("dismissed"); // it joins the dismissed names
        QTest::addColumn<bool>("guardOn");   // the guard (and the switch) stay on
        QTest::newRow("terminate") << "Kill_Button" << true << false << false << false << true;
        QTest::newRow("terminate and delete") << "KillProgram_Button" << true << true << false << false << true;
        QTest::newRow("allow") << "List_Button" << false << false << true << false << true;
        QTest::newRow("dismiss") << "Cancel_Button" << false << false << false << true << true;
        QTest::newRow("close box") << "" << false << false << false << false << false;
    }
    void decisionsOfTheDialog()
    {
        QFETCH(QString, button);
        QFETCH(bool, ends);
        QFETCH(bool, deleted);
        QFETCH(bool, allowed);
        QFETCH(bool, dismissed);
        QFETCH(bool, guardOn);
        Open();
        const QString name = "guard-" + QString(QTest::currentDataTag()).replace(' ', '-');
        Child& c = Start(name);
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        // The lists' owner says when they change, and only then (the exec guard hears it).
        QSignalSpy changed(&w_->Lists(), &ListEditor::changed);
        if (button.isEmpty())
            OpenMsg3()->close();
        else
            OpenMsg3()->findChild<QToolButton*>(button)->click();
        QTRY_VERIFY(!OpenMsg3());
        QCOMPARE(changed.count(), allowed || dismissed ? 1 : 0);
        if (ends)
            QVERIFY(c.Killed());
        else
            QTRY_COMPARE(StateOf(c.Pid()), 'S'); // held no longer
        QCOMPARE(QFile::exists(dir_.path() + "/bin/" + name), !deleted);
        QCOMPARE(w_->Shared().lists.XList.Contains(S(name)), allowed);
        QCOMPARE(QString::fromStdString(w_->Shared().IList), dismissed ? name : QString());
        QCOMPARE(G().AVTim.isActive(), guardOn);
        QCOMPARE(w_->Flags().AV, guardOn);
        if (!ends && guardOn) {
            Ticks(3); // not asked again
            QVERIFY(!OpenMsg3());
        }
    }

    void removalsGoIntoTheQuarantine()
    {
        // With the quarantine on, the dialog's terminate-and-delete and the
        // task manager's Delete move the ended program's file there.
        Open();
        w_->findChild<QCheckBox*>("Quarantine")->setChecked(true);
        Child& c = Start("guard-quarantined");
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        OpenMsg3()->KillProgram_Button->click();
        QVERIFY(c.Killed());
        QTRY_VERIFY(!QFile::exists(dir_.path() + "/bin/guard-quarantined"));
        G().SetActive(false);
        w_->FlagBox(OptionFlag::AV)->setChecked(false);

        Child& t = Start("tm-quarantined");
        auto* ids = w_->findChild<QListWidget*>("IDList");
        QTRY_VERIFY((w_->Tasks().TakeSnapshot(), !ids->findItems(QString::number(t.Pid()), Qt::MatchExactly).isEmpty()));
        w_->findChild<QListWidget*>("PList")->setCurrentRow(
            ids->row(ids->findItems(QString::number(t.Pid()), Qt::MatchExactly).first()));
        w_->findChild<QAbstractButton*>("Delete_Button")->click();
        QVERIFY(t.Killed());
        QTRY_VERIFY(!QFile::exists(dir_.path() + "/bin/tm-quarantined"));

        const auto entries = Quarantine(S(Home("Quarantine"))).List();
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(entries[0].by, std::string("suspicious-program dialog"));
        QCOMPARE(QString::fromStdString(entries[0].originalPath), dir_.path() + "/bin/guard-quarantined");
        QCOMPARE(entries[1].by, std::string("task manager"));
        QVERIFY(!entries[1].signature.empty());
    }

    void aProgramFileSwappedMeanwhileStays_data()
    {
        QTest::addColumn<bool>("question");   // asked before its start by the exec guard, else found running
        QTest::addColumn<bool>("quarantine"); // removals go into the quarantine
        QTest::newRow("running, deleted") << false << false;
        QTest::newRow("running, quarantined") << false << true;
        QTest::newRow("before its start, deleted") << true << false;
        QTest::newRow("before its start, quarantined") << true << true;
    }
    void aProgramFileSwappedMeanwhileStays()
    {
        // Another file took the program's name between the question and
        // "Delete Current Program": only the file asked about is removed, so
        // the other stays and the delete says it failed.
        QFETCH(bool, question);
        QFETCH(bool, quarantine);
        Open();
        w_->findChild<QCheckBox*>("Quarantine")->setChecked(quarantine);
        const QString name = QStringLiteral("guard-swap%1").arg(QTest::currentDataTag()[0] == 'r' ? 'r' : 'q') +
                             (quarantine ? "q" : "d");
        const QString path = CopyProgram(dir_.path() + "/bin", name);
        SwitchOn(true);
        if (question)
            G().AskBeforeStart(Question(11, S(name), path, [](bool) {}));
        else
            children_.emplace_back(path);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        // Put in place in one step: the old file is there until then, so the
        // new one cannot have its inode.
        const QByteArray other = "#!/bin/sh\nexit 0\n";
        WriteBytes(path + ".new", other);
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
        OpenMsg3()->KillProgram_Button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!OpenMsg3(), 8000);
        QCOMPARE(Balloon(), "Error On Program Delete!\r\nFilename: " + name);
        QCOMPARE(ReadBytes(path), other);
        QVERIFY(Quarantine(S(Home("Quarantine"))).List().empty());
    }

    void questionsBeforeAStart_data()
    {
        QTest::addColumn<QString>("button"); // empty: the close box
        QTest::addColumn<int>("answer");     // 1 allow, 0 refuse
        QTest::addColumn<bool>("listed");    // listed "True" afterwards
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<bool>("guardOn");
        QTest::newRow("terminate") << "Kill_Button" << 0 << false << false << true;
        QTest::newRow("allow") << "List_Button" << 1 << true << false << true;
        QTest::newRow("dismiss") << "Cancel_Button" << 1 << false << true << true;
        QTest::newRow("close box") << "" << 1 << false << false << false;
    }
    void questionsBeforeAStart()
    {
        // A program the exec guard holds before it starts: the same dialog
        // asks, with no process to hold, and its decisions become answers.
        QFETCH(QString, button);
        QFETCH(int, answer);
        QFETCH(bool, listed);
        QFETCH(bool, dismissed);
        QFETCH(bool, guardOn);
        Open();
        SwitchOn(true, true);
        const QString path = CopyProgram(dir_.path() + "/bin", "guard-before");
        std::vector<int> answers;
        G().AskBeforeStart(Question(7, "guard-before", path, [&](bool allow) { answers.push_back(allow); }));
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QVERIFY(!G().AVTim.isActive());
        QCOMPARE(OpenMsg3()->FN->text(), QString("guard-before"));
        QCOMPARE(OpenMsg3()->SValue->text(), QString("Unknown Signature")); // its file was checked
        // A second question waits for its turn.
        G().AskBeforeStart(Question(8, "guard-second", path, [&](bool allow) { answers.push_back(10 + allow); }));
        if (button.isEmpty())
            OpenMsg3()->close();
        else
            OpenMsg3()->findChild<QToolButton*>(button)->click();
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible() && OpenMsg3()->question == 8);
        QCOMPARE(answers, std::vector<int>{answer});
        QCOMPARE(w_->Shared().lists.XList.Contains("guard-before"), listed);
        QCOMPARE(w_->Shared().IList == "guard-before", dismissed);
        QCOMPARE(w_->Flags().AV, guardOn);
        // The second is withdrawn: the program will not start after all.
        G().QuestionWithdrawn(8, true);
        QTRY_VERIFY(!OpenMsg3());
        QCOMPARE(answers, std::vector<int>{answer});
        QVERIFY(QFile::exists(path));
    }

    void aQuestionIsAboutTheFileTheGuardHolds()
    {
        // Another file put at the path after the guard asked: its check says
        // nothing of the program held, so none is shown.
        Open();
        SwitchOn(true, true);
        const QString path = CopyProgram(dir_.path() + "/bin", "guard-swapped");
        StartQuestion q = Question(9, "guard-swapped", path, [](bool) {});
        QVERIFY(QFile::remove(path));
        WriteBytes(path, "#!/bin/sh\nexit 0\n");
        G().AskBeforeStart(std::move(q));
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QCOMPARE(OpenMsg3()->SValue->text(), QString("App EXE Not Found"));
        OpenMsg3()->Cancel_Button->click();
        QTRY_VERIFY(!OpenMsg3());
    }

    void aQuestionLetStartAtTheDeadlineClosesOnceItsProgramEnded()
    {
        // Nobody answered in time and the program ran and ended: the guard
        // says it is gone, and nothing is left to ask.
        Open();
        const QString path = CopyProgram(dir_.path() + "/bin", "guard-ended");
        G().AskBeforeStart(Question(4, "guard-ended", path, [](bool) {}));
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        G().QuestionWithdrawn(4, false);
        QVERIFY(OpenMsg3());
        G().QuestionWithdrawn(4, true);
        QTRY_VERIFY(!OpenMsg3());
    }

    void aQuestionLetStartAtTheDeadlineHoldsTheProgram()
    {
        // Nobody answered in time: the program started, and the tick finds it
        // with its dialog open; the dialog holds it, and its decisions act on it.
        Open();
        const QString path = CopyProgram(dir_.path() + "/bin", "guard-late");
        SwitchOn(true);
        G().AskBeforeStart(Question(3, "guard-late", path, [](bool) {}));
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        G().QuestionWithdrawn(3, false);
        QVERIFY(OpenMsg3()); // it stays
        G().SetActive(true); // as when the user switches the anti-virus on meanwhile
        Child& c = children_.emplace_back(path);
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        QVERIFY(OpenMsg3()->process.Held());
        OpenMsg3()->Kill_Button->click();
        QVERIFY(c.Killed());
        QTRY_VERIFY(!OpenMsg3());
    }

    void virusVerdict_data()
    {
        QTest::addColumn<QString>("hash"); // of the signature's file: none, the program's, another's
        QTest::addColumn<QString>("shown");
        QTest::newRow("no hashes") << "" << "Test.Virus";
        QTest::newRow("hash confirms") << "right" << "Test.Virus";
        QTest::newRow("content differs") << "wrong" << "Unknown Signature";
    }
    void virusVerdict()
    {
        QFETCH(QString, hash);
        QFETCH(QString, shown);
        const QString program = CopyProgram(dir_.path() + "/bin", "guard-virus");
        const QByteArray signature = QByteArray::fromStdString(QScan_Module::FileSignature(S(program)));
        if (!hash.isEmpty())
            WriteBytes(Home("Data/VHash.qsm"), hash == "right" ? QByteArray::fromStdString(
                                                                     qav::Sha256OfFile(S(program)).value_or(""))
                                                               : QByteArray(64, 'e'));
        Open("", "", signature + "\r\n", "Test.Virus\r\n");
        Child& c = children_.emplace_back(program);
        const bool hold = shown != "Test.Virus";
        SwitchOn(hold, true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QTRY_COMPARE(OpenMsg3()->SValue->text(), shown);
        if (hold) {
            // The window goes with the dialog open and the program held:
            // the program is let go, nothing is touched after its end.
            QTRY_COMPARE(StateOf(c.Pid()), 'T');
            w_.reset();
            QTRY_COMPARE(StateOf(c.Pid()), 'S');
            return;
        }
        QCOMPARE(OpenMsg3()->EL->text(), QString("Virus Program Detected:"));
        QCOMPARE(StateOf(c.Pid()), 'S'); // not held: suspending was off
        OpenMsg3()->Info_Button->click();
        QCOMPARE(OpenMsg2()->FN->toolTip(), program);
        QVERIFY(OpenMsg3());
        OpenMsg3()->Kill_Button->click();
        QVERIFY(c.Killed());
        QTRY_VERIFY(!OpenMsg3());
    }

    void failedTerminationAllowsTheProgram()
    {
        // A program the system does not let the guard end is allowed from then on.
        struct Refusing : ForwardingControl {
            KillResult Kill(const ProcessHandle&) override { return KillResult::Refused; }
        };
        Open("guard-refused\r\n", "False\r\n", "", "", std::make_unique<Refusing>());
        Child& c = Start("guard-refused");
        SwitchOn();
        QTRY_COMPARE(Balloon(), QString("Error On Process Terminate!\r\nFilename: guard-refused"));
        QCOMPARE(w_->ST().Record().dwInfoFlags, 3u);
        QCOMPARE(w_->Shared().lists.AList.Items(), std::vector<std::string>{"True"});
        QCOMPARE(w_->findChild<QListWidget*>("AList")->item(0)->text(), QString("True"));
        QVERIFY(G().AVTim.isActive());
        QCOMPARE(::kill(c.Pid(), 0), 0);
    }

    void aProgramThatOutlivesTheKillIsAllowedAndSaved_data()
    {
        QTest::addColumn<bool>("deleteFirst");       // "Delete Current Program" was tried first, and failed
        QTest::addColumn<bool>("closeWhileWaiting"); // the window closes before the wait has run out
        QTest::newRow("window closed after the wait") << false << false;
        QTest::newRow("window closed while waiting") << false << true;
        QTest::newRow("after a failed delete, window closed after the wait") << true << false;
        QTest::newRow("after a failed delete, window closed while waiting") << true << true;
    }
    void aProgramThatOutlivesTheKillIsAllowedAndSaved()
    {
        // The system takes the kill and the program runs on (as the first
        // process of a PID namespace does): "Terminate Process" then allows
        // it, and the lists on disk say so once the window has closed.
        struct Outlives : ForwardingControl {
            KillResult Kill(const ProcessHandle&) override { return KillResult::Signalled; }
        };
        QFETCH(bool, deleteFirst);
        QFETCH(bool, closeWhileWaiting);
        Open("", "", "", "", std::make_unique<Outlives>());
        Child& c = Start("guard-outlives");
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        if (deleteFirst) {
            // The program outlives the delete's kill: its file stays, and the
            // dialog asks again.
            const QPointer<SuspiciousProgramDialog> first = OpenMsg3();
            first->KillProgram_Button->click();
            QTRY_VERIFY_WITH_TIMEOUT(!first, 8000);
            QCOMPARE(Balloon(), QString("Error On Process Terminate!\r\nFilename: guard-outlives"));
            QVERIFY(QFile::exists(dir_.path() + "/bin/guard-outlives"));
            QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
            QVERIFY(w_->Shared().lists.XList.Empty());
        }
        OpenMsg3()->Kill_Button->click();
        if (closeWhileWaiting) {
            QVERIFY(OpenMsg3()); // still waiting for the end, its buttons off
            QVERIFY(!OpenMsg3()->Kill_Button->isEnabled());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!OpenMsg3(), 8000);
            QCOMPARE(Balloon(), QString("Error On Process Terminate!\r\nFilename: guard-outlives"));
        }
        Close();
        QCOMPARE(Saved("Options/XList"), QByteArray("guard-outlives\r\n"));
        QCOMPARE(Saved("Options/AList"), QByteArray("True\r\n"));
        QCOMPARE(::kill(c.Pid(), 0), 0); // not resumed, not ended
    }

    void programGoneBeforeItIsEndedStaysBlocked()
    {
        // Ended by itself between the snapshot and the termination: no
        // failure, and the program stays blocked.
        Open("guard-gone\r\n", "False\r\n");
        Child& c = Start("guard-gone");
        std::vector<ProcessEntry> snapshot;
        QTRY_VERIFY((MakeProcessControl()->Snapshot(snapshot),
                     std::any_of(snapshot.begin(), snapshot.end(), [](auto& e) { return e.name == "guard-gone"; })));
        const auto e = *std::find_if(snapshot.begin(), snapshot.end(), [](auto& e) { return e.name == "guard-gone"; });
        c.End();
        G().TerminateX(e.name, ProcessRef(e.pid, e.startTime));
        QTRY_COMPARE(Balloon(), QString("Suspicious Program Was Terminated!\r\nFilename: guard-gone"));
        QCOMPARE(w_->ST().Record().dwInfoFlags, 1u);
        QCOMPARE(w_->Shared().lists.AList.Items(), std::vector<std::string>{"False"});
    }

    void pathThatCannotBeReadDoesNotHang()
    {
        // A path that never shows: after a short, bounded search the dialog
        // goes on without one.
        struct NoPaths : ForwardingControl {
            std::string GetProcessPath(int) override { return {}; }
            std::string ProcessFilePath(ProcessRef) override { return {}; }
        };
        Open("", "", "", "", std::make_unique<NoPaths>());
        Start("guard-nopath");
        SwitchOn(false, true);
        QTRY_VERIFY_WITH_TIMEOUT(OpenMsg3() && OpenMsg3()->isVisible(), 3000);
        QCOMPARE(OpenMsg3()->SValue->text(), QString("App EXE Not Found"));
        OpenMsg3()->KillProgram_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        QVERIFY(OpenMsg3()); // still open, the guard still stopped
        QVERIFY(!G().AVTim.isActive());
        OpenMsg3()->Cancel_Button->click();
        QTRY_VERIFY(!OpenMsg3());
        QVERIFY(G().AVTim.isActive());
    }

    void endingTheProgramLetsAHeldProgramGo()
    {
        Open();
        Child& c = Start("guard-held");
        SwitchOn(true);
        QTRY_VERIFY(OpenMsg3() && OpenMsg3()->isVisible());
        QTRY_COMPARE(StateOf(c.Pid()), 'T');
        Close();
        QTRY_COMPARE(StateOf(c.Pid()), 'S');
        QVERIFY(Saved("Options/Options").contains("AV_True")); // the switch was not turned off
    }
};

QTEST_MAIN(TstGuard)
#include "tst_guard.moc"
