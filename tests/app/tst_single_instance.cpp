// The program as a process: one instance per user, a stale lock taken over,
// and being asked to end saves like closing the window.

#include "testutil.h"

#include <QtTest>

#include <csignal>

using namespace qavtest;

class TstSingleInstance : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QProcessEnvironment Env() const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QUARLIN_HOME", dir_.path() + "/home");
        env.insert("XDG_RUNTIME_DIR", dir_.path() + "/runtime");
        env.insert("XDG_CONFIG_HOME", dir_.path() + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUARLIN_STARTUP_REPORT", "1"); // a line on stderr once start-up is over
        return env;
    }
    void Start(QProcess& p)
    {
        p.setProcessEnvironment(Env());
        p.start(QStringLiteral(QAV_EXE), {});
        QVERIFY(p.waitForStarted());
    }
    QString Lock() const { return dir_.path() + "/home/quarlin-av.lock"; }

private slots:
    void initTestCase()
    {
        QDir().mkpath(dir_.path() + "/runtime");
        QFile::setPermissions(dir_.path() + "/runtime",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        WriteBytes(dir_.path() + "/home/Options/Options", "AV_False\r\nDV_True\r\n");
    }

    void oneInstancePerUser()
    {
        QProcess first;
        Start(first);
        QTRY_VERIFY(QFile::exists(Lock()));
        QProcess second;
        Start(second);
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAll(), QByteArray());
        QCOMPARE(first.state(), QProcess::Running);

        // Asked to end once started: it saves as closing the window does.
        QByteArray err;
        QTRY_VERIFY((err += first.readAllStandardError()).contains("loaded"));
        QFile::remove(dir_.path() + "/home/Options/Options");
        ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(ReadBytes(dir_.path() + "/home/Options/Options"),
                 QByteArray(
                     "Quarlin-AV Options\r\nAV_False\r\nSP_False\r\nRT_False\r\nDV_True\r\nSL_False\r\nML_False\r\n"));
    }

    void oneInstancePerProgramFolder()
    {
        // Two starts on the same program folder with runtime folders of their
        // own: the second ends at once.
        QTemporaryDir other;
        QFile::setPermissions(other.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcess first, second;
        first.setProcessEnvironment(Env());
        auto env = Env();
        env.insert("XDG_RUNTIME_DIR", other.path());
        second.setProcessEnvironment(env);
        first.start(QStringLiteral(QAV_EXE), {});
        QByteArray err;
        QTRY_VERIFY((err += first.readAllStandardError()).contains("loaded"));
        second.start(QStringLiteral(QAV_EXE), {});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
    }

    void staleLockIsTakenOver()
    {
        QProcess crashed;
        Start(crashed);
        QTRY_VERIFY(QFile::exists(Lock()));
        crashed.kill(); // no chance to release the lock
        QVERIFY(crashed.waitForFinished());
        QVERIFY(QFile::exists(Lock()));
        QProcess next;
        Start(next);
        QVERIFY(!next.waitForFinished(1500)); // it runs
        next.terminate();
        QVERIFY(next.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TstSingleInstance)
#include "tst_single_instance.moc"
