// The task manager's commands against child processes the test starts.

#include "child_process.h"
#include "forwarding_control.h"
#include "paired_lists.h"
#include "process/process_control.h"
#include "process/task_manager.h"
#include "process/task_manager_frame.h"
#include "testutil.h"
#include "ui/message_dialogs.h"

#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

#include <deque>
#include <memory>

using namespace qav;
using namespace qavtest;

namespace {

// Fails the steps a test asks to fail; the rest is the system's own.
class ScriptedControl : public ForwardingControl {
public:
    // Both flags start false, so a fresh Fixture behaves as the system does. A test sets them
    // before the first click.
    bool failKill = false, failDelete = false;

    // Refused is answered without calling the system, so the process stays alive.
    KillResult Kill(const ProcessHandle& p) override { return failKill ? KillResult::Refused : real->Kill(p); }
    // With failDelete the real delete is never tried, so the file stays on disk.
    bool DeleteFile(const std::string& path) override { return !failDelete && real->DeleteFile(path); }
};

// A task manager over its frame, as the window builds it.
struct Fixture {
    // Members are built in declaration order: control and view must exist before tm, which takes
    // both.
    ScriptedControl control;
    TaskManagerFrame view;
    TaskManager tm{control, &view};
};

} // namespace

class TstTaskManager : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // A deque keeps the references returned by Start valid while more children are added. Clearing
    // it in cleanup destroys them between test functions.
    std::deque<Child> children_;

    // Copies the program into the temporary folder under `name` and starts it, so the process name
    // and file path are the test's own.
    Child& Start(const QString& name) { return children_.emplace_back(CopyProgram(dir_.path(), name)); }
    // Selects the process in the names list (which selects its identifier).
    static bool Select(Fixture& f, int pid)
    {
        // Takes a fresh snapshot first, so a process started since the last one is listed. Returns
        // false while its identifier is absent, which QTRY_VERIFY retries.
        f.tm.TakeSnapshot();
        const auto items = f.view.IDList->findItems(QString::number(pid), Qt::MatchExactly);
        if (items.isEmpty())
            return false;
        // The two lists match row for row, so the identifier's row is also the name's row.
        f.view.PList->setCurrentRow(f.view.IDList->row(items[0]));
        return true;
    }

private slots:
    void cleanup()
    {
        children_.clear();
        // A dialog left open by a failing test would be found by OpenMsg in the next one. The wait
        // confirms that both are closed.
        if (auto* m = OpenMsg())
            m->close();
        if (auto* m = OpenMsg2())
            m->close();
        QTRY_VERIFY(!OpenMsg() && !OpenMsg2());
    }

    void nothingSelectedDoesNothing()
    {
        Fixture f;
        f.view.PList->setCurrentRow(-1);
        f.view.IDList->setCurrentRow(-1);
        f.view.Kill_Button->click();
        f.view.Delete_Button->click();
        f.view.Info_Button->click();
        // With no current row, none of the three buttons opens a dialog.
        QVERIFY(!OpenMsg() && !OpenMsg2());
    }

    void terminate()
    {
        Fixture f;
        Child& c = Start("tm-victim");
        QTRY_VERIFY(Select(f, c.Pid()));
        QCOMPARE(f.view.PList->currentItem()->text(), QString("tm-victim"));
        f.view.PList->setCurrentRow(3); // somewhere else first, then back: the identifier follows
        QTRY_VERIFY(Select(f, c.Pid()));
        const int pid = c.Pid();
        f.view.Kill_Button->click();
        QVERIFY(c.Killed());
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->EL->text(), QString("Successfully Terminated:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-victim"));
        // After a termination the lists are refreshed with the first entry current, and the ended
        // identifier is no longer listed.
        QCOMPARE(f.view.PList->currentRow(), 0);
        QCOMPARE(f.view.IDList->currentRow(), 0);
        QVERIFY(f.view.IDList->findItems(QString::number(pid), Qt::MatchExactly).isEmpty());
    }

    void commandsOnAnEndedProcess()
    {
        Fixture f;
        Child& c = Start("tm-ended");
        QTRY_VERIFY(Select(f, c.Pid()));
        // The row still shows the process after it has ended, so each command finds no process
        // behind it.
        c.End();
        const int rows = f.view.PList->count();
        f.view.Kill_Button->click();
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->EL->text(), QString("Error On Process Terminate:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-ended"));
        QCOMPARE(f.view.PList->count(), rows); // the lists stay as they were
        f.view.Delete_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        f.view.Info_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        // No path was found, so nothing was deleted.
        QVERIFY(QFile::exists(dir_.path() + "/tm-ended"));
    }

    void terminateAndDelete()
    {
        Fixture f;
        Child& c = Start("tm-deleted");
        QTRY_VERIFY(Select(f, c.Pid()));
        f.view.Delete_Button->click();
        // Delete ends the process before it removes the file.
        QVERIFY(c.Killed());
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->EL->text(), QString("Program Successfully Deleted:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-deleted"));
        QVERIFY(!QFile::exists(dir_.path() + "/tm-deleted"));
        QCOMPARE(f.view.PList->currentRow(), 0);
    }

    void failedSteps_data()
    {
        QTest::addColumn<bool>("failKill");
        QTest::addColumn<bool>("failDelete");
        QTest::addColumn<QString>("killSays");
        QTest::addColumn<QString>("deleteSays");
        // In each row, killSays is what Kill answers and an empty value skips the Kill step.
        // deleteSays is what Delete answers.
        QTest::newRow("termination refused") << true << false << "Error On Process Terminate:"
                                             << "Error On Process Terminate:";
        // With only the delete refused, Delete still ends the process and then reports the failed
        // delete.
        QTest::newRow("delete refused") << false << true << ""
                                        << "Error On Program Delete:";
    }
    void failedSteps()
    {
        // A refused termination leaves the process and its file; a refused
        // delete comes after the process was ended.
        QFETCH(bool, failKill);
        QFETCH(bool, failDelete);
        QFETCH(QString, killSays);
        QFETCH(QString, deleteSays);
        Fixture f;
        f.control.failKill = failKill;
        f.control.failDelete = failDelete;
        Child& c = Start("tm-refused");
        if (!killSays.isEmpty()) {
            QTRY_VERIFY(Select(f, c.Pid()));
            f.view.Kill_Button->click();
            QTRY_VERIFY(OpenMsg());
            QCOMPARE(OpenMsg()->EL->text(), killSays);
            QCOMPARE(::kill(c.Pid(), 0), 0);
            OpenMsg()->close();
            QTRY_VERIFY(!OpenMsg());
        }
        QTRY_VERIFY(Select(f, c.Pid()));
        f.view.Delete_Button->click();
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->EL->text(), deleteSays);
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-refused"));
        QVERIFY(QFile::exists(dir_.path() + "/tm-refused"));
        // When termination was refused the process still runs. Otherwise Delete ended it, though
        // the file stays.
        QCOMPARE(failKill ? ::kill(c.Pid(), 0) == 0 : c.Killed(), true);
    }

    void namesAreShownEscaped()
    {
        Fixture f;
        // The name contains a newline, which the lists and dialogs show as a backslash followed by
        // n.
        Child& c = Start("tm\nforged");
        QTRY_VERIFY(Select(f, c.Pid()));
        QCOMPARE(f.view.PList->currentItem()->text(), QString("tm\\nforged"));
        f.view.Info_Button->click();
        // The information dialog is OpenMsg2, and its tooltip holds the full path, escaped the
        // same way.
        QCOMPARE(OpenMsg2()->FN->toolTip(), dir_.path() + "/tm\\nforged");
        f.view.Kill_Button->click();
        QVERIFY(c.Killed());
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->FN->text(), QString("tm\\nforged"));
    }

    void staleRowActsOnNothing()
    {
        // The row's process ends and its identifier goes to a new process
        // (made to happen through the kernel's last-identifier knob): the
        // commands leave the new process and its program alone.
        QFile lastPid("/proc/sys/kernel/ns_last_pid");
        // Writing ns_last_pid makes the next new process get that value plus one.
        if (::geteuid() != 0 || !lastPid.open(QIODevice::ReadWrite))
            QSKIP("needs root to choose the next process identifier");
        Fixture f;
        Child& old = Start("tm-old");
        const int pid = old.Pid();
        QTRY_VERIFY(Select(f, pid));
        old.End();
        // The wait ensures the new process's start time differs from the old one's, since the
        // start time is what tells the two apart.
        QTest::qWait(30); // start times count in hundredths of a second
        std::unique_ptr<Child> reused;
        // Another process may take the identifier first, so there are up to 20 tries. A child with
        // any other identifier is destroyed at the end of its try.
        for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
            lastPid.seek(0);
            lastPid.write(QByteArray::number(pid - 1));
            lastPid.flush();
            auto c = std::make_unique<Child>(CopyProgram(dir_.path(), "tm-new"));
            if (c->Pid() == pid)
                reused = std::move(c);
        }
        if (!reused)
            QSKIP("the identifier could not be reused");
        // Once the exe link shows tm-new, the stale row's identifier belongs to the new process.
        QTRY_COMPARE(QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget(), dir_.path() + "/tm-new");
        f.view.Kill_Button->click();
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->EL->text(), QString("Error On Process Terminate:"));
        f.view.Delete_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        f.view.Info_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        // No information dialog was opened, and the new process and its file survive every
        // command.
        QVERIFY(!OpenMsg2());
        QCOMPARE(::kill(pid, 0), 0);
        QVERIFY(QFile::exists(dir_.path() + "/tm-new"));
    }

    void deleteOfAProgramWithoutFile()
    {
        // Its file is gone already: no path, and the process is left running.
        Fixture f;
        Child& c = Start("tm-nofile");
        QTRY_VERIFY(Select(f, c.Pid()));
        QFile::remove(dir_.path() + "/tm-nofile");
        f.view.Delete_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        QCOMPARE(::kill(c.Pid(), 0), 0);
    }

    void information()
    {
        Fixture f;
        Child& c = Start("tm-info");
        QTRY_VERIFY(Select(f, c.Pid()));
        f.view.Info_Button->click();
        MessageDialog* m = OpenMsg2();
        QVERIFY(m);
        QCOMPARE(m->FN->toolTip(), dir_.path() + "/tm-info");
        QVERIFY(m->FS->text().endsWith(" KB"));
        QCOMPARE(::kill(c.Pid(), 0), 0);
    }

    void identifierSelectedDirectly()
    {
        // Selecting an identifier selects its name: the command names the
        // process it ends.
        Fixture f;
        Child& a = Start("tm-name-a");
        Child& b = Start("tm-name-b");
        QTRY_VERIFY(Select(f, a.Pid()));
        const auto items = f.view.IDList->findItems(QString::number(b.Pid()), Qt::MatchExactly);
        QVERIFY(!items.isEmpty());
        f.view.IDList->setCurrentItem(items[0]);
        QCOMPARE(f.view.PList->currentItem()->text(), QString("tm-name-b"));
        f.view.Kill_Button->click();
        QVERIFY(b.Killed());
        QTRY_VERIFY(OpenMsg());
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-name-b"));
        QCOMPARE(::kill(a.Pid(), 0), 0);
    }

    void refreshKeepsTheScrollPosition()
    {
        // Enough processes to scroll; the refresh selects the first entry
        // without pulling the list back to the top.
        for (int i = 0; i < 40; ++i)
            Start(QString("tm-many-%1").arg(i));
        Fixture f;
        f.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        // The comma operator refreshes on every retry until more than 40 rows are listed.
        QTRY_VERIFY((f.tm.Refresh(), f.view.PList->count() > 40));
        f.tm.Refresh();
        QScrollBar* bar = f.view.PList->verticalScrollBar();
        QVERIFY(bar->maximum() > 10);
        const int at = bar->maximum() - 3;
        // Only the identifiers list is scrolled, so the names list must move with it.
        f.view.IDList->verticalScrollBar()->setValue(at);
        QCOMPARE(bar->value(), at); // the names follow the identifiers
        f.tm.Refresh(); // other programs may come and go meanwhile: the position stays
        // Processes may end during the refresh and shrink the list, so the expected value is
        // capped by the new maximum.
        QCOMPARE(bar->value(), std::min(at, bar->maximum()));
        QCOMPARE(TopRow(f.view.IDList), TopRow(f.view.PList));
        QCOMPARE(f.view.PList->currentRow(), 0);
        QCOMPARE(f.view.IDList->currentRow(), 0);
        // However the user moves either list, each row shows one process.
        f.tm.PTim.stop();
        VerifyPairedLists(f.view.PList, f.view.IDList);
        // A failed QVERIFY inside the helper returns only from the helper, so the test has to stop
        // here itself.
        if (QTest::currentTestFailed())
            return;
        // The top identifier's /proc comm, the kernel's name cut to 15 characters, must begin the
        // name shown in the same row.
        const int row = TopRow(f.view.IDList);
        const int pid = f.view.IDList->item(row)->text().toInt();
        QFile comm(QString("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly)) // it may have ended since
            QVERIFY(f.view.PList->item(row)->text().startsWith(QString::fromUtf8(comm.readAll().trimmed())));
    }

    void refreshPausesWhileTheListHasFocus()
    {
        Fixture f;
        f.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.tm.PTim.start();
        QCOMPARE(f.tm.PTim.interval(), 3000);
        f.view.PList->setFocus();
        QTRY_VERIFY(f.view.PList->hasFocus());
        // Focus in either list stops the timer. Focus elsewhere restarts it at 5000 ms, and the
        // next Refresh sets it back to 3000 ms.
        QVERIFY(!f.tm.PTim.isActive());
        f.view.IDList->setFocus(); // in the identifiers, the user is in the list too
        QTRY_VERIFY(f.view.IDList->hasFocus());
        QVERIFY(!f.tm.PTim.isActive());
        f.view.Kill_Button->setFocus();
        QTRY_VERIFY(f.tm.PTim.isActive());
        QCOMPARE(f.tm.PTim.interval(), 5000);
        f.tm.Refresh();
        QCOMPARE(f.tm.PTim.interval(), 3000);
    }
};

QTEST_MAIN(TstTaskManager)
#include "tst_task_manager.moc"
