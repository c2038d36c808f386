// The task manager's commands against child processes the test starts.

#include "app/message_dialogs.h"
#include "process/task_manager_frame.h"
#include "testutil.h"

#include <QtTest>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace qav;
using namespace qavtest;

class TstTaskManager : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QList<pid_t> children_;

    pid_t Start(const QString& name)
    {
        const QString p = dir_.path() + "/" + name;
        QFile::remove(p);
        QFile::copy("/bin/sleep", p);
        const QByteArray prog = p.toLocal8Bit();
        char* argv[] = {const_cast<char*>(prog.constData()), const_cast<char*>("600"), nullptr};
        pid_t pid = -1;
        ::posix_spawn(&pid, prog.constData(), nullptr, nullptr, argv, environ);
        children_ << pid;
        return pid;
    }
    // Selects the process in the names list (which selects its identifier).
    bool Select(TaskManagerFrame& tm, pid_t pid)
    {
        tm.TakeSnapshot();
        const auto items = tm.IDList->findItems(QString::number(pid), Qt::MatchExactly);
        if (items.isEmpty())
            return false;
        tm.PList->setCurrentRow(tm.IDList->row(items[0]));
        return true;
    }
    static bool Gone(pid_t pid)
    {
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid; // reaped: it had ended
    }

private slots:
    void cleanup()
    {
        for (pid_t pid : children_)
            if (::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        children_.clear();
        if (auto* m = OpenMsg())
            m->close();
        if (auto* m = OpenMsg2())
            m->close();
        QTRY_VERIFY(!OpenMsg() && !OpenMsg2());
    }

    void nothingSelectedDoesNothing()
    {
        TaskManagerFrame tm;
        tm.PList->setCurrentRow(-1);
        tm.IDList->setCurrentRow(-1);
        tm.Kill_Button->click();
        tm.Delete_Button->click();
        tm.Info_Button->click();
        QVERIFY(!OpenMsg() && !OpenMsg2());
    }

    void terminate()
    {
        TaskManagerFrame tm;
        const pid_t pid = Start("tm-victim");
        QTRY_VERIFY(Select(tm, pid));
        QCOMPARE(tm.PList->currentItem()->text(), QString("tm-victim"));
        tm.PList->setCurrentRow(3); // somewhere else first, then back: the identifier follows
        QTRY_VERIFY(Select(tm, pid));
        tm.Kill_Button->click();
        QVERIFY(Gone(pid));
        QCOMPARE(OpenMsg()->EL->text(), QString("Successfully Terminated:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-victim"));
        QCOMPARE(tm.PList->currentRow(), 0);
        QCOMPARE(tm.IDList->currentRow(), 0);
        QVERIFY(tm.IDList->findItems(QString::number(pid), Qt::MatchExactly).isEmpty());
    }

    void commandsOnAnEndedProcess()
    {
        TaskManagerFrame tm;
        const pid_t pid = Start("tm-ended");
        QTRY_VERIFY(Select(tm, pid));
        ::kill(pid, SIGKILL);
        QVERIFY(Gone(pid));
        const int rows = tm.PList->count();
        tm.Kill_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Error On Process Terminate:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-ended"));
        QCOMPARE(tm.PList->count(), rows); // the lists stay as they were
        tm.Delete_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        tm.Info_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        QVERIFY(QFile::exists(dir_.path() + "/tm-ended"));
    }

    void terminateAndDelete()
    {
        TaskManagerFrame tm;
        const pid_t pid = Start("tm-deleted");
        QTRY_VERIFY(Select(tm, pid));
        tm.Delete_Button->click();
        QVERIFY(Gone(pid));
        QCOMPARE(OpenMsg()->EL->text(), QString("Program Successfully Deleted:"));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-deleted"));
        QVERIFY(!QFile::exists(dir_.path() + "/tm-deleted"));
        QCOMPARE(tm.PList->currentRow(), 0);
    }

    void deleteOfAProgramWithoutFile()
    {
        // Its file is gone already: no path, and the process is left running.
        TaskManagerFrame tm;
        const pid_t pid = Start("tm-nofile");
        QTRY_VERIFY(Select(tm, pid));
        QFile::remove(dir_.path() + "/tm-nofile");
        tm.Delete_Button->click();
        QCOMPARE(OpenMsg()->EL->text(), QString("Can't Find Program Full Path:"));
        QCOMPARE(::kill(pid, 0), 0);
    }

    void information()
    {
        TaskManagerFrame tm;
        const pid_t pid = Start("tm-info");
        QTRY_VERIFY(Select(tm, pid));
        tm.Info_Button->click();
        MessageDialog* m = OpenMsg2();
        QVERIFY(m);
        QCOMPARE(m->FN->text(), dir_.path() + "/tm-info");
        QVERIFY(m->FS->text().endsWith(" KB"));
        QCOMPARE(::kill(pid, 0), 0);
    }

    void identifierSelectedDirectly()
    {
        // The commands act on the selected identifier and name the selected name.
        TaskManagerFrame tm;
        const pid_t a = Start("tm-name-a");
        const pid_t b = Start("tm-name-b");
        QTRY_VERIFY(Select(tm, a));
        const auto items = tm.IDList->findItems(QString::number(b), Qt::MatchExactly);
        QVERIFY(!items.isEmpty());
        tm.IDList->setCurrentItem(items[0]);
        QCOMPARE(tm.PList->currentItem()->text(), QString("tm-name-a")); // the names list did not move
        tm.Kill_Button->click();
        QVERIFY(Gone(b));
        QCOMPARE(OpenMsg()->FN->text(), QString("tm-name-a"));
        QCOMPARE(::kill(a, 0), 0);
    }

    void refreshPausesWhileTheListHasFocus()
    {
        TaskManagerFrame tm;
        tm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tm));
        tm.PTim.start();
        QCOMPARE(tm.PTim.interval(), 3000);
        tm.PList->setFocus();
        QTRY_VERIFY(tm.PList->hasFocus());
        QVERIFY(!tm.PTim.isActive());
        tm.Kill_Button->setFocus();
        QTRY_VERIFY(tm.PTim.isActive());
        QCOMPARE(tm.PTim.interval(), 5000);
        tm.Refresh();
        QCOMPARE(tm.PTim.interval(), 3000);
    }
};

QTEST_MAIN(TstTaskManager)
#include "tst_task_manager.moc"
