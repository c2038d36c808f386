// The scan commands in the window, driven through their buttons and dialogs:
// real files in a temporary folder, real child processes, a small database
// with a virus and a system signature.

#include "app/main_window.h"
#include "async/background.h"
#include "child_process.h"
#include "forwarding_control.h"
#include "scanner/file_signature.h"
#include "scanner/scan_controller.h"
#include "scanner/scanner_dialogs.h"
#include "scanner/signature.h"
#include "crc_forge.h"
#include "store/digest.h"
#include "testutil.h"
#include "widget_testutil.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QTreeWidget>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>

using namespace qav;
using namespace qavtest;

namespace {

const QByteArray kVirusBody = "MZ this file is a test virus";
const QByteArray kSystemBody = "MZ this file is a known system file";

QByteArray Signature(const QByteArray& body)
{
    return QByteArray::fromStdString(QScan_Module::SignatureOfBytes(body.toStdString()));
}

// What this process has read so far (the scan reads in it).
qint64 BytesRead()
{
    for (const QByteArray& line : ReadBytes("/proc/self/io").split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return 0;
}

// The names of the files in a folder.
QStringList FilesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// A filesystem served by a process the test starts (see stall_fs), mounted
// in the test's own mount namespace, whose server the test can stop: every
// request to it waits meanwhile, as on a stalled network filesystem. It
// serves one file and makes nothing: a move into it fails once it answers.
class ServedFolder {
public:
    explicit ServedFolder(const QString& at)
        : at_(at)
    {
        QDir().mkpath(at);
        WriteBytes(at + ".content", "MZ");
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server_.start(QStringLiteral(QAV_STALL_FS),
                      {"--mount", at, "--file", at + ".content", "--owner", "0", "--private", "1"});
        mounted_ = server_.waitForReadyRead(5000) && server_.readLine().trimmed() == "ready";
    }
    ~ServedFolder()
    {
        GoOn();
        ::umount2(QFile::encodeName(at_).constData(), MNT_DETACH);
        server_.kill();
        server_.waitForFinished();
    }
    bool Mounted() const { return mounted_; }
    // Stops the server. Should the test itself be held (a window waiting
    // for the filesystem), it goes on after a minute, and the test fails
    // rather than hangs.
    void Stall()
    {
        ::kill(static_cast<pid_t>(server_.processId()), SIGSTOP);
        rescue_ = std::jthread([pid = static_cast<pid_t>(server_.processId())](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any woken;
            std::unique_lock lock(m);
            woken.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
            if (!stop.stop_requested())
                ::kill(pid, SIGCONT);
        });
    }
    void GoOn()
    {
        rescue_ = {};
        ::kill(static_cast<pid_t>(server_.processId()), SIGCONT);
    }

private:
    QString at_;
    QProcess server_;
    bool mounted_ = false;
    std::jthread rescue_;
};

} // namespace

class TstScanCommands : public QObject, protected WindowFixture {
    Q_OBJECT
    std::deque<Child> children_;

    QString Files(const QString& rel = QString()) const { return Temp("files/" + rel); }
    ScanController& C() { return w_->Scanner(); }
    QString Log() { return QString::fromStdString(w_->Shared().scanLog.Text()); }
    QString Status() { return Find<QLabel>(w_.get(), "S")->text(); }
    bool UpdateEnabled() { return Find<QPushButton>(w_.get(), "Update_Button")->isEnabled(); }
    bool CancelEnabled() { return Find<QPushButton>(w_.get(), "Cancel_Button")->isEnabled(); }
    void Click(const char* name) { Find<QAbstractButton>(w_.get(), name)->click(); }
    static QString Lines(const QStringList& lines)
    {
        return QStringList(QStringList{"Q-Scanner Log:"} + lines).join("\r\n");
    }

    void Open(const QByteArray& extraVBase = "", const QByteArray& extraVNames = "")
    {
        WriteBytes(Home("Options/Options"), "AV_False\r\n");
        WriteBytes(Home("Options/SPList"), "quarlin-av\r\n");
        WriteBytes(Home("Data/VBase.qsm"), Signature(kVirusBody) + "\r\n" + extraVBase);
        WriteBytes(Home("Data/VNames.qsm"), "Test.Virus\r\n" + extraVNames);
        WriteBytes(Home("Data/QSignature.qsm"), Signature(kSystemBody) + "\r\n");
        OpenWindow(std::make_unique<OwnProcesses>("scan-"));
    }
    void Options(bool sizeLimit, bool deleteV, bool showAll)
    {
        w_->FlagBox(OptionFlag::SL)->setChecked(sizeLimit);
        w_->FlagBox(OptionFlag::DV)->setChecked(deleteV);
        w_->FlagBox(OptionFlag::ML)->setChecked(showAll);
    }
    // Waits for the scan command under way to end.
    void WaitForEnd()
    {
        if (C().Running()) {
            QSignalSpy done(&C(), &ScanController::finished);
            QVERIFY(done.wait(30000));
        }
    }
    // A drive whose mount point is the fixture folder.
    void FixtureDrive(const QString& folder)
    {
        WriteBytes(Temp("mountinfo"), "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "30 22 0:5 / /proc rw - proc proc rw\n"
                                               "31 22 8:2 / " +
                                                   QFile::encodeName(folder) + " rw - ext4 /dev/sdb1 rw\n");
        qputenv("QUARLIN_MOUNTINFO", QFile::encodeName(Temp("mountinfo")));
    }
    DriveDialog* StartDriveScan(const QString& folder)
    {
        FixtureDrive(folder);
        Click("SDrive_Button");
        DriveDialog* d = OpenMsg6();
        if (d) {
            const int i = d->DX->findText(folder + " [ext4]");
            d->DX->setCurrentIndex(i);
        }
        return d;
    }

private slots:
    void initTestCase()
    {
        KeepSettingsHere();
    }
    void init()
    {
        FreshHome();
        QDir(Files()).removeRecursively();
        QDir().mkpath(Files());
        WriteBytes(Files("clean.exe"), "MZ clean");
        WriteBytes(Files("virus.exe"), kVirusBody);
        WriteBytes(Files("system.exe"), kSystemBody);
        WriteBytes(Files("big.exe"), QByteArray(1000001, 'x'));
        WriteBytes(Files("exact.exe"), QByteArray(1000000, 'x'));
        WriteBytes(Files("empty.exe"), "");
    }
    void cleanup()
    {
        EndWindow();
        children_.clear();
        qunsetenv("QUARLIN_MOUNTINFO");
    }

    void programScan_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("sizeLimit");
        QTest::addColumn<bool>("showAll");
        QTest::addColumn<QStringList>("block");
        const QString unknown = "Result: Unknown Signature";
        QTest::newRow("unknown") << "clean.exe" << false << false << QStringList{unknown};
        QTest::newRow("empty file") << "empty.exe" << false << false << QStringList{unknown};
        QTest::newRow("system, whatever ShowL says")
            << "system.exe" << false << false << QStringList{"Result: System Signature"};
        QTest::newRow("1000001 bytes under the limit")
            << "big.exe" << true << false << QStringList{"Result: Not Scanned"};
        QTest::newRow("1000000 bytes under the limit") << "exact.exe" << true << false << QStringList{unknown};
        QTest::newRow("1000001 bytes without the limit") << "big.exe" << false << false << QStringList{unknown};
        QTest::newRow("missing file") << "gone.exe" << false << true << QStringList{unknown};
        QTest::newRow("missing file under the limit")
            << "gone.exe" << true << true << QStringList{"Result: Not Scanned"};
        QTest::newRow("virus, deleted") << "virus.exe" << false << false
                                        << QStringList{"Virus: Test.Virus", "Action: Deleted"};
    }
    void programScan()
    {
        QFETCH(QString, file);
        QFETCH(bool, sizeLimit);
        QFETCH(bool, showAll);
        QFETCH(QStringList, block);
        Open();
        Options(sizeLimit, true, showAll);
        C().AddLOG("an old line");
        C().ScanProgram(S(Files(file)));
        QVERIFY(!C().Running() || !UpdateEnabled()); // the file may have been read at once
        WaitForEnd();
        QCOMPARE(Log(), Lines(QStringList{"***", "Filename: " + file} + block + QStringList{"***", "Scanning OK"}));
        QCOMPARE(Find<QPlainTextEdit>(w_.get(), "Log")->toPlainText(), Log().replace("\r\n", "\n"));
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QVERIFY(UpdateEnabled());
        QVERIFY(!CancelEnabled());
        QCOMPARE(w_->Scanner().State(), 0);
        QCOMPARE(QFile::exists(Files(file)), file != "virus.exe" && file != "gone.exe");
    }

    void programScanOfAFileItCannotRead()
    {
        // Not read is not clean: the block says the scan's error.
        Open();
        Options(false, false, false);
        C().ScanProgram("/proc/self/mem");
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: mem", "Result: Error", "***", "Scanning OK"}));
    }

    void programScanThroughTheFileDialog()
    {
        Open();
        Click("SFile_Button");
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(d);
        QCOMPARE(d->nameFilters(), (QStringList{"EXE,COM Programs (*.exe *.com)", "All Files (*)"}));
        // Cancelled: nothing changes.
        C().AddLOG("kept");
        d->close();
        QCOMPARE(Log(), Lines({"kept"}));
        QVERIFY(UpdateEnabled());

        Click("SFile_Button");
        d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        d->selectFile(Files("clean.exe"));
        static_cast<QDialog*>(d)->accept();
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: clean.exe", "Result: Unknown Signature", "***", "Scanning OK"}));
    }

    void programScanLeavesTheVirusDialogOpen_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("action");
        QTest::newRow("delete") << "KillProgram_Button"
                                << "Action: Deleted";
        QTest::newRow("leave") << "Cancel_Button"
                               << "Action: None";
        QTest::newRow("close box") << ""
                                   << "Action: None";
    }
    void programScanLeavesTheVirusDialogOpen()
    {
        QFETCH(QString, answer);
        QFETCH(QString, action);
        Open();
        Options(false, false, false);
        C().ScanProgram(S(Files("virus.exe")));
        WaitForEnd();
        // No closing lines: the dialog writes the action line when answered.
        QCOMPARE(Log(), Lines({"***", "Filename: virus.exe", "Virus: Test.Virus"}));
        QCOMPARE(Status(), QString("Scaning virus.exe"));
        QVERIFY(UpdateEnabled());
        VirusDialog* m = OpenMsg5();
        QVERIFY(m && m->isVisible());
        QCOMPARE(m->EL->text(), QString("Virus Detected:"));
        QCOMPARE(m->FN->text(), QString("virus.exe"));
        QCOMPARE(m->VN->text(), QString("Test.Virus"));
        QCOMPARE(m->FullFN->text(), Files("virus.exe"));
        QVERIFY(!m->FullFN->isVisible());
        if (answer.isEmpty())
            m->close();
        else
            Find<QAbstractButton>(m, qPrintable(answer))->click();
        QTRY_VERIFY(!OpenMsg5());
        // The file is removed off the UI thread: its line follows.
        QTRY_COMPARE(Log(), Lines({"***", "Filename: virus.exe", "Virus: Test.Virus", action}));
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QCOMPARE(QString::fromStdString(w_->Shared().Tag), QString("Ok"));
        QCOMPARE(QFile::exists(Files("virus.exe")), action == "Action: None");
    }

    void quarantineInPlaceOfDelete()
    {
        // With "Move Viruses To Quarantine" on, the scan's delete and the
        // virus dialog's Delete Virus move the file; the quarantine's window
        // lists it, restores it (once the user agrees that a file still
        // matching a virus may come back) and deletes an entry for good.
        Open();
        auto* box = Find<QCheckBox>(w_.get(), "Quarantine");
        QVERIFY(!box->isChecked()); // off until the user turns it on
        box->setChecked(true);
        Options(false, true, false);
        C().ScanProgram(S(Files("virus.exe")));
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: virus.exe", "Virus: Test.Virus", "Action: Moved To Quarantine", "***",
                               "Scanning OK"}));
        QVERIFY(!QFile::exists(Files("virus.exe")));
        WriteBytes(Files("second.exe"), kVirusBody);
        Options(false, false, false);
        C().ScanProgram(S(Files("second.exe")));
        WaitForEnd();
        Find<QAbstractButton>(OpenMsg5(), "KillProgram_Button")->click();
        QTRY_VERIFY(!OpenMsg5());
        QTRY_VERIFY(Log().endsWith("Action: Moved To Quarantine"));
        QVERIFY(!QFile::exists(Files("second.exe")));
        Quarantine q(S(Home("Quarantine")));
        QCOMPARE(q.List().size(), std::size_t(2));
        QCOMPARE(q.List()[0].by, std::string("program scan"));
        QCOMPARE(q.List()[0].virus, std::string("Test.Virus"));

        Click("ShowQuarantine");
        QuarantineDialog* d = w_->QuarantineWindow();
        QVERIFY(d && d->isVisible());
        QTRY_COMPARE(d->Entries->topLevelItemCount(), 2);
        QCOMPARE(d->Entries->topLevelItem(0)->text(2), Files("virus.exe"));
        QCOMPARE(d->Entries->topLevelItem(0)->text(1), QString("Test.Virus"));
        int asked = 0;
        bool agree = false;
        d->confirmRestore = [&](const QString& virus) {
            ++asked;
            return virus == "Test.Virus" && agree;
        };
        d->Entries->setCurrentItem(d->Entries->topLevelItem(0));
        d->Restore->click();
        QTRY_COMPARE(asked, 1); // its file is read off the UI thread first
        QVERIFY(!QFile::exists(Files("virus.exe"))); // not agreed: stays
        agree = true;
        QTRY_VERIFY(d->Restore->isEnabled());
        QSignalSpy done(d, &QuarantineDialog::done);
        d->Restore->click();
        QVERIFY(done.wait(10000) || done.count() > 0);
        QTRY_COMPARE(d->Entries->topLevelItemCount(), 1);
        QCOMPARE(ReadBytes(Files("virus.exe")), QByteArray(kVirusBody));
        QVERIFY(d->Status->text().startsWith("Restored: "));
        d->Entries->setCurrentItem(d->Entries->topLevelItem(0));
        d->Delete->click();
        QTRY_COMPARE(d->Entries->topLevelItemCount(), 0);
        QVERIFY(q.List().empty());
        d->close();

        // The choice is kept in a file of its own; Options/Options is as before.
        EndWindow();
        QCOMPARE(Saved("Options/MoveToQuarantine"), QByteArray("True\r\n"));
        QVERIFY(!Saved("Options/Options").contains("Quarantine"));
    }

    void hostileNamesAreShownEscaped()
    {
        Open();
        Options(false, true, false);
        const QString name = "evil\nname\x1b[31m.exe";
        WriteBytes(Files(name), kVirusBody);
        C().ScanProgram(S(Files(name)));
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: evil\\nname\\033[31m.exe", "Virus: Test.Virus", "Action: Deleted",
                               "***", "Scanning OK"}));
        QVERIFY(!QFile::exists(Files(name)));
    }

    void runningProgramsScan_data()
    {
        QTest::addColumn<bool>("deleteV");
        QTest::addColumn<bool>("showAll");
        QTest::newRow("viruses only") << true << false;
        QTest::newRow("show all") << true << true;
    }
    void runningProgramsScan()
    {
        QFETCH(bool, deleteV);
        QFETCH(bool, showAll);
        // A running virus: a program with some bytes after it, known to the database.
        const QString virus = CopyProgramWith(Temp("bin"), "scan-virus", "appended virus bytes");
        const QByteArray virusSignature = QByteArray::fromStdString(QScan_Module::FileSignature(S(virus)));
        Child& v = children_.emplace_back(virus);
        const QString gone = CopyProgram(Temp("bin"), "scan-gone");
        Child& g = children_.emplace_back(gone);
        Child& c = children_.emplace_back(CopyProgram(Temp("bin"), "scan-clean"));
        QTRY_VERIFY(QFile::exists(QString("/proc/%1/exe").arg(c.Pid())) &&
                    QFileInfo(QString("/proc/%1/exe").arg(c.Pid())).symLinkTarget().endsWith("scan-clean"));
        QVERIFY(QFile::remove(gone));
        Open(virusSignature + "\r\n", "Running.Virus\r\n");
        Options(false, deleteV, showAll);
        Click("SRun_Button");
        if (C().Running()) { // three small files may all be read at once
            QCOMPARE(w_->Scanner().State(), 1);
            QVERIFY(CancelEnabled());
        }
        WaitForEnd();
        QStringList expected;
        if (showAll)
            expected << "***"
                     << "Filename: scan-gone"
                     << "Result: EXE File Not Found";
        expected << "***"
                 << "Filename: scan-clean"
                 << "Result: Unknown Signature";
        expected << "***"
                 << "Filename: scan-virus"
                 << "Virus: Running.Virus"
                 << "Action: Deleted";
        expected << "***"
                 << "Scanning OK"
                 << "Files: 3"
                 << "Viruses: 1";
        // In the snapshot's order: by process identifier.
        QStringList log = Log().split("\r\n").mid(1);
        auto blockOf = [&](const QString& name) {
            const qsizetype at = log.indexOf("Filename: " + name);
            QStringList b;
            for (qsizetype i = at - 1; at > 0 && i < log.size() && (i == at - 1 || log[i] != "***"); ++i)
                b << log[i];
            return b;
        };
        QStringList sorted;
        for (const char* n : {"scan-gone", "scan-clean", "scan-virus"})
            sorted << blockOf(n);
        sorted << log.mid(log.size() - 4);
        QCOMPARE(sorted, expected);
        QCOMPARE(log.size(), expected.size());
        QVERIFY(v.Killed()); // its process ended through the task manager's list
        QVERIFY(!QFile::exists(virus));
        QCOMPARE(w_->Scanner().State(), 0);
        QVERIFY(!CancelEnabled());
        QVERIFY(UpdateEnabled());
        QCOMPARE(C().SL.Count(), 3u);
        g.End();
    }

    void runningScanWaitsForTheDialogAndNoticesCancelAfterIt()
    {
        const QString virus = CopyProgramWith(Temp("bin"), "scan-wait", "other virus bytes");
        const QByteArray sig = QByteArray::fromStdString(QScan_Module::FileSignature(S(virus)));
        Child& a = children_.emplace_back(virus);
        Child& b = children_.emplace_back(Temp("bin/scan-wait"));
        QTRY_VERIFY(QFileInfo(QString("/proc/%1/exe").arg(b.Pid())).symLinkTarget() == virus);
        Open(sig + "\r\n", "Waiting.Virus\r\n");
        Options(false, false, false);
        Click("SRun_Button");
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QCOMPARE(Log(), Lines({"***", "Filename: scan-wait", "Virus: Waiting.Virus"}));
        // Nothing is to happen while the window waits: a pause, then the proof.
        QTest::qWait(100);
        QVERIFY(C().Running()); // waiting: the second copy is not looked at yet
        QCOMPARE(Log().count("Filename"), 1);
        Click("Cancel_Button");
        QCOMPARE(w_->Scanner().State(), 0);
        QVERIFY(C().Running());
        OpenMsg5()->Cancel_Button->click();
        WaitForEnd();
        // The cancel is noticed after the answer: no more files, no closing lines.
        QCOMPARE(Log(), Lines({"***", "Filename: scan-wait", "Virus: Waiting.Virus", "Action: None"}));
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QVERIFY(UpdateEnabled());
        QCOMPARE(::kill(a.Pid(), 0), 0);
        QVERIFY(QFile::exists(virus));
    }

    void driveScan_data()
    {
        QTest::addColumn<bool>("deleteV");
        QTest::addColumn<bool>("showAll");
        QTest::addColumn<QStringList>("lines");
        const QStringList virus{"***", "Filename: VIRUS.EXE", "Virus: Test.Virus"};
        QTest::newRow("viruses only, deleted")
            << true << false
            << (virus + QStringList{"Action: Deleted", "***", "Scanning OK", "Files: 5", "Viruses: 1"});
        // ShowL goes off for the scan: still only the virus.
        QTest::newRow("ShowL on before") << true << true
                                         << (virus + QStringList{"Action: Deleted", "***", "Scanning OK", "Files: 5",
                                                                 "Viruses: 1"});
    }
    void driveScan()
    {
        QFETCH(bool, deleteV);
        QFETCH(bool, showAll);
        QFETCH(QStringList, lines);
        const QString drive = Files("drive");
        WriteBytes(drive + "/a/clean.exe", "MZ clean");
        WriteBytes(drive + "/a/b/VIRUS.EXE", kVirusBody);
        WriteBytes(drive + "/c/tool.com", "MZ tool");
        WriteBytes(drive + "/c/readme.txt", kVirusBody); // not a program name
        WriteBytes(drive + "/system.exe", kSystemBody);
        QCOMPARE(::mkfifo(QFile::encodeName(drive + "/c/pipe.exe").constData(), 0600), 0); // never opened
        Open();
        Options(false, deleteV, showAll);
        DriveDialog* d = StartDriveScan(drive);
        QVERIFY(d && d->isVisible());
        QCOMPARE(d->EL->text(), QString("Select Drive:"));
        QCOMPARE(d->DX->itemText(0), QString("/ [ext4]")); // /proc is no drive
        QCOMPARE(d->DX->count(), 2);
        QVERIFY(!Find<QAbstractButton>(w_.get(), "ShowL")->isChecked());
        QCOMPARE(w_->Scanner().State(), 1);
        d->AB->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines(lines));
        QCOMPARE(w_->Shared().FL.Count(), 5u);
        QCOMPARE(Find<QAbstractButton>(w_.get(), "ShowL")->isChecked(), showAll);
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QVERIFY(!QFile::exists(drive + "/a/b/VIRUS.EXE"));
        QVERIFY(QFile::exists(drive + "/c/readme.txt"));
        QVERIFY(!Find<QProgressBar>(w_.get(), "Progress")->isVisible());
    }

    void driveScanWithHashesAndExecutables()
    {
        // Delete on, the virus confirmed by its hash: a clean file sharing its
        // CRC-32 stays, and with the executables box an ELF file without a
        // program name is read too. The box keeps to a file of its own.
        const QString drive = Files("drive");
        const QByteArray clean = WithCrc("#!/bin/sh\necho clean\n#", CrcOf(kVirusBody));
        WriteBytes(drive + "/clean.exe", clean);
        WriteBytes(drive + "/VIRUS.EXE", kVirusBody);
        WriteBytes(drive + "/bin/elfvirus", "\x7f" "ELF" + kVirusBody);
        const QByteArray elf = "\x7f" "ELF" + kVirusBody;
        WriteBytes(Home("Data/VHash.qsm"), QByteArray::fromStdString(qav::Sha256Hex(kVirusBody.toStdString())) + "\r\n\r\n");
        Open(Signature(elf) + "\r\n", "Elf.Virus\r\n");
        Options(false, true, true);
        Click("ExecL");
        QVERIFY(w_->Shared().scanExecutables);
        DriveDialog* d = StartDriveScan(drive);
        QVERIFY(d);
        d->AB->click();
        WaitForEnd();
        QVERIFY(QFile::exists(drive + "/clean.exe"));
        QVERIFY(!QFile::exists(drive + "/VIRUS.EXE"));
        QVERIFY(!QFile::exists(drive + "/bin/elfvirus"));
        QVERIFY2(Log().contains("Filename: elfvirus\r\nVirus: Elf.Virus\r\nAction: Deleted"), qPrintable(Log()));
        QVERIFY(Log().endsWith("Files: 3\r\nViruses: 2"));
        Close();
        QCOMPARE(Saved("Options/ScanExecutables"), QByteArray("True\r\n"));
        QVERIFY(!Saved("Options/Options").contains("Exec")); // its six options, as ever
    }

    void driveScanDeletesOnlyWithinTheDrive()
    {
        // With "Delete Founded Viruses" on, a folder of the drive keeps being
        // swapped for a link to a folder outside holding files of the same
        // names: nothing outside is ever deleted, and nothing outside is listed.
        const QString drive = Files("drive"), outside = Files("outside");
        QStringList names;
        for (int i = 0; i < 200; ++i) {
            names << QString("p%1.exe").arg(i, 3, 10, QChar('0'));
            WriteBytes(drive + "/dl/" + names.back(), kVirusBody);
            WriteBytes(outside + "/" + names.back(), kVirusBody); // would be a virus too, were it read
        }
        WriteBytes(outside + "/outside-only.exe", kVirusBody);
        Open();
        Options(false, true, false);
        for (int trial = 0; trial < 5; ++trial) {
            {
                FolderFlipper flipper(drive + "/dl", outside);
                DriveDialog* d = StartDriveScan(drive);
                QVERIFY(d);
                d->AB->click();
                WaitForEnd();
            }
            QCOMPARE(FilesIn(outside).size(), names.size() + 1);
            QVERIFY(!Log().contains("outside-only"));
            // Put back what was deleted on the drive for the next trial.
            for (const QString& n : names)
                if (!QFile::exists(drive + "/dl/" + n))
                    WriteBytes(drive + "/dl/" + n, kVirusBody);
        }
    }

    void aRemovalThatWaitsLeavesTheWindowAnswering_data()
    {
        QTest::addColumn<QString>("meanwhile");
        // A program scan's virus dialog: the scan has ended, the dialog's
        // removal goes on.
        QTest::newRow("program scan") << "";
        // A drive scan waits for the removal; Cancel meanwhile is noticed
        // before the next file.
        QTest::newRow("drive scan cancelled") << "cancel";
        // Closed meanwhile: the scan ends at once, the removal's answer goes
        // nowhere.
        QTest::newRow("drive scan closed") << "close";
    }
    void aRemovalThatWaitsLeavesTheWindowAnswering()
    {
        // The quarantine is on a filesystem whose server stops answering
        // once the virus dialog is open: "Delete Virus" waits for it. The
        // window goes on answering, and the action line comes once the
        // removal does.
        QFETCH(QString, meanwhile);
        ServedFolder quarantine(Home("Quarantine"));
        if (!quarantine.Mounted())
            QSKIP("no FUSE filesystem can be mounted here");
        const QString drive = Files("drive");
        WriteBytes(drive + "/1.exe", kVirusBody);
        WriteBytes(drive + "/2.exe", kVirusBody);
        Open();
        Find<QCheckBox>(w_.get(), "Quarantine")->setChecked(true);
        Options(false, false, false);
        if (meanwhile.isEmpty()) {
            C().ScanProgram(S(drive + "/1.exe"));
            WaitForEnd();
        } else {
            StartDriveScan(drive)->AB->click();
        }
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        const QStringList found{"***", "Filename: 1.exe", "Virus: Test.Virus"};
        QCOMPARE(Log(), Lines(found));

        quarantine.Stall();
        OpenMsg5()->KillProgram_Button->click();
        bool answered = false;
        QMetaObject::invokeMethod(w_.get(), [&answered] { answered = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(answered);
        QCOMPARE(Log(), Lines(found)); // the removal still waits
        if (meanwhile == "cancel") {
            QVERIFY(CancelEnabled());
            Click("Cancel_Button");
            QVERIFY(C().Running());
        } else if (meanwhile == "close") {
            QFile::remove(Home("Options/Options"));
            Close();
            QVERIFY(!C().Running());
            QVERIFY(QFile::exists(Home("Options/Options")));
        }
        quarantine.GoOn();

        if (meanwhile == "close") {
            QVERIFY(WaitForBackgroundWork(30000));
            QCoreApplication::sendPostedEvents();
            QCOMPARE(Log(), Lines(found));
        } else {
            // The quarantine makes no entry there: the file stays.
            QTRY_COMPARE(Log(), Lines(found + QStringList{"Action: Error On Delete"}));
            WaitForEnd();
            QCOMPARE(Log(), Lines(found + QStringList{"Action: Error On Delete"}));
            QCOMPARE(Status(), QString("Q-Scanner Ready"));
        }
        QVERIFY(QFile::exists(drive + "/1.exe"));
        QVERIFY(!C().Running());
    }

    void deleteVirusAfterItsFolderWasSwapped()
    {
        // The virus window is open; meanwhile its folder is renamed and a link
        // to another folder holding a file of the same name takes its place.
        // "Delete Virus" deletes the virus it found, in the folder it read,
        // and leaves the other file alone.
        const QString drive = Files("drive"), outside = Files("outside");
        WriteBytes(drive + "/dl/setup.exe", kVirusBody);
        WriteBytes(outside + "/setup.exe", "MZ someone's setup");
        Open();
        Options(false, false, false);
        StartDriveScan(drive)->AB->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QVERIFY(QFile::rename(drive + "/dl", drive + "/dl.moved"));
        QVERIFY(QFile::link(outside, drive + "/dl"));
        OpenMsg5()->KillProgram_Button->click();
        WaitForEnd();
        QVERIFY(QFile::exists(outside + "/setup.exe"));
        QVERIFY(!QFile::exists(drive + "/dl.moved/setup.exe"));
        QVERIFY(Log().contains("Action: Deleted"));
    }

    void deleteVirusWhoseFileChangedMeanwhile_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QString>("action");
        // Another file under the name: it stays.
        QTest::newRow("another file under its name") << "replaced" << "Action: Error On Delete";
        // "Delete Virus" judges by its own delete, which found nothing to delete.
        QTest::newRow("gone already") << "gone" << "Action: Error On Delete";
    }
    void deleteVirusWhoseFileChangedMeanwhile()
    {
        // A program scan's file (a path the user chose) changed before
        // "Delete Virus".
        QFETCH(QString, meanwhile);
        QFETCH(QString, action);
        const QString path = Files("chosen/setup.exe");
        WriteBytes(path, kVirusBody);
        Open();
        Options(false, false, false);
        C().ScanProgram(S(path));
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        if (meanwhile == "replaced") {
            QVERIFY(QFile::rename(Files("chosen"), Files("chosen.moved")));
            WriteBytes(path, "MZ another program");
        } else {
            QVERIFY(QFile::remove(path));
        }
        OpenMsg5()->KillProgram_Button->click();
        QTRY_VERIFY(Log().contains("Action: "));
        QVERIFY2(Log().endsWith(action), qPrintable(Log()));
        if (meanwhile == "replaced")
            QCOMPARE(ReadBytes(path), QByteArray("MZ another program"));
    }

    void driveDialogCancelled_data()
    {
        QTest::addColumn<bool>("closeBox");
        QTest::newRow("Cancel") << false;
        QTest::newRow("close box") << true;
    }
    void driveDialogCancelled()
    {
        QFETCH(bool, closeBox);
        Open();
        Options(false, false, true);
        C().AddLOG("old");
        DriveDialog* d = StartDriveScan(Files());
        QCOMPARE(Log(), Lines({}));
        if (closeBox)
            d->close();
        else
            d->QB->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines({}));
        QCOMPARE(QString::fromStdString(w_->Shared().Tag), QString("Cancel"));
        QVERIFY(Find<QAbstractButton>(w_.get(), "ShowL")->isChecked());
        QVERIFY(UpdateEnabled());
        QVERIFY(!CancelEnabled());
        QCOMPARE(w_->Scanner().State(), 0);
    }

    void driveScanWaitsForEachVirus()
    {
        const QString drive = Files("drive");
        WriteBytes(drive + "/1.exe", kVirusBody);
        WriteBytes(drive + "/2.exe", kVirusBody);
        Open();
        Options(false, false, false);
        StartDriveScan(drive)->AB->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QCOMPARE(OpenMsg5()->FN->text(), QString("1.exe"));
        OpenMsg5()->KillProgram_Button->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QCOMPARE(OpenMsg5()->FN->text(), QString("2.exe"));
        OpenMsg5()->close(); // the close box leaves it
        WaitForEnd();
        QCOMPARE(Log(),
                 Lines({"***", "Filename: 1.exe", "Virus: Test.Virus", "Action: Deleted", "***", "Filename: 2.exe",
                        "Virus: Test.Virus", "Action: None", "***", "Scanning OK", "Files: 2", "Viruses: 2"}));
        QVERIFY(!QFile::exists(drive + "/1.exe"));
        QVERIFY(QFile::exists(drive + "/2.exe"));
    }

    void optionsChangedDuringTheScanCountFromTheNextFile()
    {
        const QString drive = Files("drive");
        WriteBytes(drive + "/1.exe", kVirusBody);
        WriteBytes(drive + "/2.exe", QByteArray(1000001, 'x'));
        WriteBytes(drive + "/3.exe", "MZ");
        Open();
        Options(true, false, false);
        StartDriveScan(drive)->AB->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        // The next files were read ahead under the limit; the limit now goes
        // off and everything is to be shown.
        w_->FlagBox(OptionFlag::SL)->setChecked(false);
        w_->FlagBox(OptionFlag::ML)->setChecked(true);
        OpenMsg5()->Cancel_Button->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: 1.exe", "Virus: Test.Virus", "Action: None", "***", "Filename: 2.exe",
                               "Result: Unknown Signature", "***", "Filename: 3.exe", "Result: Unknown Signature",
                               "***", "Scanning OK", "Files: 3", "Viruses: 1"}));
        // Checked by the user during the scan: it stays so.
        QVERIFY(Find<QAbstractButton>(w_.get(), "ShowL")->isChecked());
    }

    void cancelDuringTheDriveScan()
    {
        const QString drive = Files("drive");
        WriteBytes(drive + "/a/1.exe", kVirusBody);
        WriteBytes(drive + "/b/2.exe", "MZ clean");
        QDir().mkpath(Files("nothing"));
        Open();
        Options(false, false, true);
        auto shownAll = [&] { return Find<QAbstractButton>(w_.get(), "ShowL")->isChecked(); };

        // Cancelled while the drive is chosen: noticed at the first collected
        // path; nothing of the drive is kept.
        DriveDialog* d = StartDriveScan(drive);
        Click("Cancel_Button");
        d->AB->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines({}));
        QCOMPARE(w_->Shared().FL.Count(), 0u);
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QVERIFY(UpdateEnabled());
        QVERIFY(shownAll());

        // The same with nothing to collect: the scan completes.
        d = StartDriveScan(Files("nothing"));
        Click("Cancel_Button");
        d->AB->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Scanning OK", "Files: 0", "Viruses: 0"}));

        // Cancelled while scanning (noticed after the dialog's answer): the
        // blocks so far stay, no closing lines, the collected paths stay.
        StartDriveScan(drive)->AB->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QVERIFY(!shownAll());
        Click("Cancel_Button");
        OpenMsg5()->Cancel_Button->click();
        WaitForEnd();
        QCOMPARE(Log(), Lines({"***", "Filename: 1.exe", "Virus: Test.Virus", "Action: None"}));
        QCOMPARE(w_->Shared().FL.Count(), 2u);
        QCOMPARE(Status(), QString("Q-Scanner Ready"));
        QVERIFY(shownAll());
        QVERIFY(UpdateEnabled());
    }

    void aHundredThousandFiles()
    {
        // No 16-bit counters: every file is scanned and counted.
        const QString drive = Files("huge");
        QDir().mkpath(drive);
        for (int d = 0; d < 100; ++d) {
            const QString sub = drive + QString("/%1").arg(d);
            QDir().mkpath(sub);
            for (int i = 0; i < 1000; ++i) {
                QFile f(sub + QString("/%1.exe").arg(i));
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
        }
        WriteBytes(drive + "/99/zz-virus.exe", kVirusBody);
        Open();
        Options(false, true, false);
        StartDriveScan(drive)->AB->click();
        QSignalSpy done(&C(), &ScanController::finished);
        QVERIFY(done.wait(120000));
        QCOMPARE(Log(), Lines({"***", "Filename: zz-virus.exe", "Virus: Test.Virus", "Action: Deleted", "***",
                               "Scanning OK", "Files: 100001", "Viruses: 1"}));
        QCOMPARE(w_->Shared().FL.Count(), 100001u);
    }

    void destroyedDuringAScan()
    {
        const QString drive = Files("drive");
        WriteBytes(drive + "/1.exe", kVirusBody);
        Open();
        Options(false, false, false);
        StartDriveScan(drive)->AB->click();
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        w_.reset();                         // without closing first
        OpenMsg5()->Cancel_Button->click(); // answers nobody now
        QTRY_VERIFY(!OpenMsg5());
    }

    void closingDuringALongReadDoesNotWaitForIt()
    {
        // A drive holding a 100 GB (sparse) program: closing during its read
        // saves at once, and the read stops at its next piece.
        const QString drive = Files("huge");
        QDir().mkpath(drive);
        {
            QFile big(drive + "/big.exe");
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(100ll << 30));
        }
        Open();
        Options(false, false, true);
        const qint64 before = BytesRead();
        StartDriveScan(drive)->AB->click();
        QTRY_COMPARE(w_->Shared().FL.Count(), 1u);
        QTRY_VERIFY(BytesRead() - before > (64 << 20)); // well into its read
        QVERIFY(C().Running());
        QFile::remove(Home("Options/Options"));
        QElapsedTimer t;
        t.start();
        Close();
        QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(QFile::exists(Home("Options/Options")));
        QVERIFY(WaitForBackgroundWork(2000));
        w_.reset();
    }

    void minimisingOrClosingDuringAScan()
    {
        const QString drive = Files("many");
        for (int i = 0; i < 2000; ++i)
            WriteBytes(drive + QString("/%1/f%2.exe").arg(i % 20).arg(i), "MZ");
        WriteBytes(drive + "/19/zz.exe", kVirusBody);
        Open();
        Options(false, false, true);
        w_->show();
        StartDriveScan(drive)->AB->click();
        // Minimised while it collects: the log and FL are reset, the scan goes on.
        w_->setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(OpenMsg5() && OpenMsg5()->isVisible());
        QCOMPARE(Log(), Lines({"***", "Filename: zz.exe", "Virus: Test.Virus"}));
        // Again while it waits for the virus dialog.
        w_->setWindowState(Qt::WindowNoState);
        w_->setWindowState(Qt::WindowMinimized);
        QCOMPARE(Log(), Lines({}));
        QCOMPARE(w_->Shared().FL.Count(), 0u);
        QVERIFY(C().Running());
        // Closed while it waits: it ends, and ShowL is saved as it was before the scan.
        Close();
        QVERIFY(!C().Running());
        QVERIFY(!OpenMsg5());
        QVERIFY(Saved("Options/Options").contains("ML_True"));
        QVERIFY(QFile::exists(drive + "/19/zz.exe"));
    }
};

QTEST_MAIN(TstScanCommands)
#include "tst_scan_commands.moc"
