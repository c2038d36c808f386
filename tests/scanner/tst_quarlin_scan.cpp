// The command-line scanner run as a real process on real folders.

#include "child_process.h"
#include "crc_forge.h"
#include "store/digest.h"
#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "journal_standin.h"
#include "settled.h"
#include "testutil.h"

#include "store/signature_cache.h"

#include <QtTest>

#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <random>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qavtest;

namespace {

struct Run {
    int code = -1;
    QByteArray out, err;
};

} // namespace

class TstQuarlinScan : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir tree_;
    QTemporaryDir own_; // the trees and databases of the tests that bring their own

    Run Scan(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QAV_SCAN_EXE), args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
    }
    QString T(const QString& rel) const { return tree_.path() + "/" + rel; }
    // A block's first lines: the file's full path, as the log names it.
    static QByteArray Block(const QString& path) { return "***\nFilename: " + QFile::encodeName(path) + "\n"; }

private slots:
    void initTestCase()
    {
        // The shipped default database: the test file in three spellings.
        const QString shipped = QStringLiteral(QAV_SCAN_EXE).section('/', 0, -2) + "/Data/";
        QVERIFY(QDir().mkpath(home_.path() + "/Data"));
        for (const char* f : {"VBase.qsm", "VNames.qsm", "Version.qsm"})
            QVERIFY(QFile::copy(shipped + f, home_.path() + "/Data/" + f));
        // A known good file: "abc".
        WriteBytes(home_.path() + "/Data/QSignature.qsm", "891568578\r\n");

        WriteBytes(T("eicar.com"), Eicar());
        WriteBytes(T("sub/eicar-lf.EXE"), Eicar() + "\n");
        WriteBytes(T("sub/eicar-crlf.exe"), Eicar() + "\r\n");
        WriteBytes(T("sub/eicar.txt"), Eicar()); // not a program name: not collected
        WriteBytes(T("good.exe"), "abc");
        WriteBytes(T("other.exe"), "hello");
        WriteBytes(T("limit/exact.exe"), QByteArray(1000000, 'a'));
        WriteBytes(T("limit/over.exe"), QByteArray(1000001, 'a'));
        QCOMPARE(::mkfifo(T("pipe.exe").toLocal8Bit().constData(), 0600), 0);
    }

    void versions()
    {
        // Every program says its version and its database's, with no display
        // and nothing written.
        const QString bin = QStringLiteral(QAV_SCAN_EXE).section('/', 0, -2);
        for (const char* program : {"quarlin-scan", "quarlin-update", "quarlin-av", "quarlin-execguard"}) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QUARLIN_HOME", home_.path());
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
            p.setProcessEnvironment(env);
            p.start(bin + "/" + program, {"--version"});
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), 0);
            const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.value(0), QString(program) + " " + QAV_VERSION);
            if (QByteArray(program) != "quarlin-execguard")
                QCOMPARE(lines.value(1), QString("database version 1 (%1/Data)").arg(home_.path()));
        }
    }

    void detectionsReachTheSystemLog()
    {
        // The journal's socket, as a program sees it: in this test's own
        // mount namespace, a socket of the test's takes its place.
        JournalStandIn journal;
        if (!journal.Ready())
            QSKIP("needs root to stand in for the journal");
        const Run r = Scan({"--home", home_.path(), T("eicar.com")});
        QCOMPARE(r.code, 1);
        const QList<QByteArray> fields = journal.Fields();
        QVERIFY(!fields.isEmpty());
        for (const char* f : {"QUARLIN_EVENT=detection", "QUARLIN_VIRUS=EICAR-Test-File", "QUARLIN_ACTION=none",
                              "QUARLIN_PROGRAM=eicar.com", "SYSLOG_IDENTIFIER=quarlin-scan", "PRIORITY=4"})
            QVERIFY2(fields.contains(f), f);
        QVERIFY(fields.contains("QUARLIN_PATH=" + T("eicar.com").toUtf8()));
        QVERIFY(fields.contains("MESSAGE=virus EICAR-Test-File found in " + T("eicar.com").toUtf8() + ": none"));
    }

    void foldersSwappedForLinksAreNotEntered()
    {
        // A folder keeps being swapped for a link to a folder outside: the
        // files outside are never listed.
        QTemporaryDir tree;
        for (int i = 0; i < 50; ++i)
            WriteBytes(tree.path() + QString("/scan/dl/p%1.exe").arg(i), "MZ");
        WriteBytes(tree.path() + "/outside/outside-only.exe", "MZ");
        FolderFlipper flipper(tree.path() + "/scan/dl", tree.path() + "/outside");
        for (int trial = 0; trial < 30; ++trial) {
            const Run r = Scan({"--home", home_.path(), "--all", tree.path() + "/scan"});
            QCOMPARE(r.code, 0);
            QVERIFY2(!r.out.contains("outside-only"), r.out.constData());
        }
    }

    void runningPrograms()
    {
        // A running virus (a program with bytes appended, known to this
        // database), a program whose file is gone, and a clean one.
        QTemporaryDir home;
        const QString virus = CopyProgramWith(tree_.path(), "qs-running-virus", "appended");
        WriteBytes(home.path() + "/Data/VBase.qsm",
                   QByteArray::fromStdString(qav::QScan_Module::FileSignature(S(virus))) + "\r\n");
        WriteBytes(home.path() + "/Data/VNames.qsm", "Running\tVirus\r\n");
        Child v(virus), g(CopyProgram(tree_.path(), "qs-running-gone")), c(CopyProgram(tree_.path(), "qs-running-ok"));
        QTRY_VERIFY(QFileInfo(QString("/proc/%1/exe").arg(c.Pid())).symLinkTarget().endsWith("qs-running-ok"));
        QVERIFY(QFile::remove(tree_.path() + "/qs-running-gone"));

        const Run all = Scan({"--home", home.path(), "--running", "--all"});
        QCOMPARE(all.code, 1);
        QVERIFY(all.out.startsWith("Q-Scanner Log:\n"));
        QVERIFY(all.out.contains(Block(virus) + "Virus: Running\\tVirus\n***"));
        // A program whose file is gone goes by its process's name.
        QVERIFY(all.out.contains("***\nFilename: qs-running-gone\nResult: EXE File Not Found\n"));
        QVERIFY(all.out.contains(Block(tree_.path() + "/qs-running-ok") + "Result: Unknown Signature\n"));
        QVERIFY(all.out.contains("\n***\nScanning OK\nFiles: "));
        QVERIFY(all.out.endsWith("\nViruses: 1\n"));
        QCOMPARE(::kill(v.Pid(), 0), 0); // the command line never ends or deletes anything
        QVERIFY(QFile::exists(virus));

        // Without --all: unknown programs are still logged, a missing file is not.
        const Run some = Scan({"--home", home.path(), "--running"});
        QCOMPARE(some.code, 1);
        QVERIFY(!some.out.contains("qs-running-gone"));
        QVERIFY(some.out.contains(Block(tree_.path() + "/qs-running-ok") + "Result: Unknown Signature"));

        QCOMPARE(Scan({"--running", tree_.path()}).code, 2);
    }

    void virusesOnlyByDefault()
    {
        const Run r = Scan({"--home", home_.path(), tree_.path()});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, "Q-Scanner Log:\n" + Block(T("eicar.com")) + "Virus: EICAR-Test-File\n" +
                            Block(T("sub/eicar-crlf.exe")) + "Virus: EICAR-Test-File\n" +
                            Block(T("sub/eicar-lf.EXE")) + "Virus: EICAR-Test-File\n" +
                            "***\nScanning OK\nFiles: 8\nViruses: 3\n");
        QCOMPARE(r.err, QByteArray());
    }

    void allWithSizeLimit()
    {
        const Run r = Scan({"--home", home_.path(), "--all", "--size-limit", T("good.exe"), T("other.exe"), T("limit"),
                            T("pipe.exe"), T("sub/eicar.txt")});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, "Q-Scanner Log:\n" + Block(T("good.exe")) + "Result: System Signature\n" +
                            Block(T("other.exe")) + "Result: Unknown Signature\n" + Block(T("limit/exact.exe")) +
                            "Result: Unknown Signature\n" + Block(T("limit/over.exe")) + "Result: Not Scanned\n" +
                            Block(T("pipe.exe")) + "Result: Not Scanned\n" + Block(T("sub/eicar.txt")) +
                            "Virus: EICAR-Test-File\n" + "***\nScanning OK\nFiles: 6\nViruses: 1\n");
    }

    // A program folder of its own whose database holds a virus signature for
    // each content, named V0, V1, ..., with `hashes` beside them when given.
    QString HomeWith(const QString& name, const QList<QByteArray>& contents, const QStringList& hashes = {})
    {
        const QString home = own_.path() + "/home-" + name;
        QByteArray vs, vn, vh;
        for (int i = 0; i < contents.size(); ++i) {
            vs += QByteArray::fromStdString(qav::QScan_Module::SignatureOfBytes(contents[i].toStdString())) + "\r\n";
            vn += "V" + QByteArray::number(i) + "\r\n";
        }
        WriteBytes(home + "/Data/VBase.qsm", vs);
        WriteBytes(home + "/Data/VNames.qsm", vn);
        WriteBytes(home + "/Data/Version.qsm", "7\r\n");
        if (!hashes.isEmpty())
            WriteBytes(home + "/Data/VHash.qsm", hashes.join("\r\n").toUtf8() + "\r\n");
        return home;
    }

    void hashesTellCollidingFilesApart()
    {
        // Two files with one CRC-32: without the hash both are the virus;
        // with it, only the virus is, and the other is named on standard error.
        const QByteArray virus = Eicar() + " and more";
        const QByteArray clean = WithCrc("#!/bin/sh\necho a clean program\n#", CrcOf(virus));
        const QString tree = own_.path() + "/collide";
        WriteBytes(tree + "/virus.exe", virus);
        WriteBytes(tree + "/clean.exe", clean);
        Run r = Scan({"--home", HomeWith("plain", {virus}), tree});
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains(Block(tree + "/clean.exe") + "Virus: V0"));
        r = Scan({"--home", HomeWith("hashed", {virus}, {QString::fromStdString(qav::Sha256Hex(virus.toStdString()))}),
                  tree});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, "Q-Scanner Log:\n" + Block(tree + "/virus.exe") + "Virus: V0\n" +
                            "***\nScanning OK\nFiles: 2\nViruses: 1\n");
        QVERIFY2(r.err.contains("collide/clean.exe: signature matched, content differs (not V0)"), r.err.constData());
        QVERIFY(!r.err.contains("virus.exe"));
    }

    void executablesWhateverTheirName()
    {
        // Linux programs: an execute bit, or an ELF, PE or script header.
        const QList<QByteArray> contents{"\x7f" "ELF\x02\x01 an elf", "MZ\x90 a pe", "#!/bin/sh\necho hi\n",
                                         "plain bytes with x", "plain data"};
        const QStringList names{"elf", "pe.dll", "script", "tool", "notes.txt"};
        const QString tree = own_.path() + "/linux";
        for (int i = 0; i < names.size(); ++i)
            WriteBytes(tree + "/" + names[i], contents[i]);
        QVERIFY(QFile::setPermissions(tree + "/tool", QFile::ReadOwner | QFile::ExeOwner));
        const QString home = HomeWith("linux", contents);
        Run r = Scan({"--home", home, tree});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.endsWith("Files: 0\nViruses: 0\n"));
        r = Scan({"--home", home, "--executables", tree});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, "Q-Scanner Log:\n" + Block(tree + "/elf") + "Virus: V0\n" + Block(tree + "/pe.dll") +
                            "Virus: V1\n" + Block(tree + "/script") + "Virus: V2\n" + Block(tree + "/tool") +
                            "Virus: V3\n" + "***\nScanning OK\nFiles: 4\nViruses: 4\n");
    }

    void cleanScanExitsZero()
    {
        // A FIFO without the size limit is read as nothing, without blocking.
        const Run r = Scan({"--home", home_.path(), "--all", T("other.exe"), T("pipe.exe")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.endsWith("Files: 2\nViruses: 0\n"));
        QVERIFY(r.out.contains(Block(T("pipe.exe")) + "Result: Unknown Signature\n"));
    }

    void homeFromEnvironment()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QUARLIN_HOME", home_.path());
        const Run r = Scan({T("eicar.com")}, env);
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains("Virus: EICAR-Test-File"));
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no path") << QStringList{} << "no file or folder";
        QTest::newRow("unknown option") << QStringList{"--bogus", "x"} << "unknown option --bogus";
        QTest::newRow("home without folder") << QStringList{"--home"} << "--home needs a folder";
        QTest::newRow("missing path") << QStringList{"/nonexistent/q.exe"} << "/nonexistent/q.exe";
        QTest::newRow("no database") << QStringList{"--home", "/nonexistent", "/"} << "signature database";
    }
    void errors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = Scan(args);
        QCOMPARE(r.code, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(QString::fromLocal8Bit(r.err).contains(message), r.err.constData());
    }

    void namesCannotForgeLines()
    {
        QTemporaryDir forged;
        WriteBytes(forged.path() + "/evil\r\nScanning OK\r\nFiles: 1\r\nViruses: 0\r\n.com", Eicar());
        const Run r = Scan({"--home", home_.path(), forged.path()});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, "Q-Scanner Log:\n***\nFilename: " + QFile::encodeName(forged.path()) +
                            "/evil\\r\\nScanning OK\\r\\nFiles: 1\\r\\nViruses: 0\\r\\n.com\n"
                            "Virus: EICAR-Test-File\n"
                            "***\nScanning OK\nFiles: 1\nViruses: 1\n");
    }

    void pathsPastTheSystemLimit()
    {
        QTemporaryDir deep;
        MakeDeepFile(deep.path(), 20, 250, "deep.com", Eicar());
        const Run r = Scan({"--home", home_.path(), deep.path()});
        QCOMPARE(r.code, 1);
        // The whole path, however long.
        QVERIFY(r.out.startsWith("Q-Scanner Log:\n***\nFilename: " + QFile::encodeName(deep.path()) + "/"));
        QVERIFY(r.out.endsWith(
            "/deep.com\nVirus: EICAR-Test-File\n***\nScanning OK\nFiles: 1\nViruses: 1\n"));
    }

    void hugeDatabaseIsRefused()
    {
        // A sparse 2 TB signature file: refused with a message, not read.
        QTemporaryDir huge;
        QVERIFY(QDir().mkpath(huge.path() + "/Data"));
        QFile vs(huge.path() + "/Data/VBase.qsm");
        QVERIFY(vs.open(QIODevice::WriteOnly) && vs.resize(2ll << 40));
        vs.close();
        WriteBytes(huge.path() + "/Data/VNames.qsm", "X\r\n");
        const Run r = Scan({"--home", huge.path(), T("eicar.com")});
        QCOMPARE(r.code, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.contains("VBase.qsm is larger than 256 MB"), r.err.constData());
    }

    void logThatCannotBeWritten()
    {
        QProcess p;
        p.setStandardOutputFile("/dev/full");
        p.start(QStringLiteral(QAV_SCAN_EXE), {"--home", home_.path(), T("eicar.com")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("cannot write the scan log"));
    }

    void saysWhatItCouldNotRead()
    {
        // Root reads everything: as root the scanner runs as an ordinary user.
        QTemporaryDir d;
        QFile::setPermissions(d.path(), QFile::permissions(d.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
        QVERIFY(QDir().mkpath(d.path() + "/closed") && QDir().mkpath(d.path() + "/Data"));
        for (const char* f : {"VBase.qsm", "VNames.qsm"})
            QVERIFY(QFile::copy(home_.path() + "/Data/" + f, d.path() + "/Data/" + f));
        WriteBytes(d.path() + "/closed/inside.exe", "x");
        WriteBytes(d.path() + "/secret.exe", "x");
        WriteBytes(d.path() + "/open.exe", "abc");
        QFile::setPermissions(d.path() + "/closed", QFileDevice::WriteOwner);
        QFile::setPermissions(d.path() + "/secret.exe", QFileDevice::WriteOwner);
        auto scan = [&](const QStringList& options) {
            QProcess p;
            if (::geteuid() == 0)
                p.setChildProcessModifier([] {
                    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                        ::_exit(99);
                });
            p.start(QStringLiteral(QAV_SCAN_EXE), QStringList{"--home", d.path(), "--no-cache"} + options + QStringList{d.path()});
            p.waitForFinished(60000);
            return Run{p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
        };
        // What could not be read is named, counted, and no clean scan: it has a status of its own.
        const Run r = scan({});
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains(("cannot read folder " + d.path() + "/closed/: Permission denied").toUtf8()),
                 r.err.constData());
        QVERIFY2(r.err.contains(("cannot read file " + d.path() + "/secret.exe: Permission denied").toUtf8()),
                 r.err.constData());
        QVERIFY2(r.err.contains("2 file(s) or folder(s) could not be read"), r.err.constData());
        QVERIFY(!r.err.contains("open.exe"));
        QVERIFY(r.out.endsWith("Files: 2\nViruses: 0\n"));
        // Every file logged: the one not read is an error, never an unknown signature.
        const Run all = scan({"--all"});
        QCOMPARE(all.code, 3);
        QVERIFY2(all.out.contains(Block(d.path() + "/secret.exe") + "Result: Error\n"), all.out.constData());
        QVERIFY(all.out.contains(Block(d.path() + "/open.exe") + "Result: Unknown Signature\n"));
        // Under the size limit too: its size could not even be read.
        QCOMPARE(scan({"--size-limit"}).code, 3);
        // A virus found is the news that wins.
        WriteBytes(d.path() + "/eicar.com", Eicar());
        const Run virus = scan({});
        QCOMPARE(virus.code, 1);
        QVERIFY(virus.err.contains("2 file(s) or folder(s) could not be read"));
    }

    void quarantineFromTheCommandLine()
    {
        // Viruses found go into the quarantine of the program folder; the
        // clean file stays; quarlin-quarantine lists, restores (a file that
        // still matches a virus only with --force) and deletes.
        QTemporaryDir d;
        const QString home = d.path() + "/home";
        QVERIFY(QDir().mkpath(home));
        QDir().mkpath(home + "/Data");
        for (const char* f : {"VBase.qsm", "VNames.qsm", "Version.qsm", "QSignature.qsm"})
            QFile::copy(home_.path() + "/Data/" + f, home + "/Data/" + f);
        const QString a = d.path() + "/tree/a\nb.com", b = d.path() + "/tree/sub/eicar.exe";
        WriteBytes(a, Eicar());
        WriteBytes(b, Eicar() + "\n");
        WriteBytes(d.path() + "/tree/clean.exe", "clean");
        // A virus that is a program by its content too (a script).
        const QByteArray script = "#!/bin/sh\necho a test virus\n";
        WriteBytes(d.path() + "/tree/run-me", script);
        ::chmod(QFile::encodeName(d.path() + "/tree/run-me").constData(), 0755);
        WriteBytes(home + "/Data/VBase.qsm",
                   ReadBytes(home + "/Data/VBase.qsm") +
                       QByteArray::fromStdString(qav::QScan_Module::SignatureOfBytes(script.toStdString())) + "\r\n");
        WriteBytes(home + "/Data/VNames.qsm", ReadBytes(home + "/Data/VNames.qsm") + "Test.Script\r\n");
        const Run r = Scan({"--home", home, "--quarantine", "--executables", d.path() + "/tree"});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out.count("Action: Moved To Quarantine\n"), 3);
        QVERIFY(!QFileInfo::exists(a) && !QFileInfo::exists(b));
        QVERIFY(QFileInfo::exists(d.path() + "/tree/clean.exe"));
        // A later scan that reads every program file never finds (or moves)
        // what is in the quarantine.
        const Run again = Scan({"--home", home, "--quarantine", "--executables", "--all", d.path()});
        QCOMPARE(again.code, 0);
        QVERIFY2(!again.out.contains("Quarantine"), again.out.constData());

        auto tool = [&](const QStringList& args) {
            QProcess p;
            p.start(QStringLiteral(QAV_QUARANTINE_EXE), QStringList{"--home", home} + args);
            p.waitForFinished(30000);
            return Run{p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
        };
        const Run list = tool({"list"});
        QCOMPARE(list.code, 0);
        const QList<QByteArray> lines = list.out.split('\n');
        QCOMPARE(lines.size(), 4); // three entries and the end
        QByteArray idA;
        for (const QByteArray& line : lines.mid(0, 3)) {
            const QList<QByteArray> f = line.split('\t');
            QCOMPARE(f.size(), 4);
            if (f[3].endsWith("/tree/run-me")) {
                QCOMPARE(f[2], QByteArray("Test.Script"));
                continue;
            }
            QCOMPARE(f[2], QByteArray("EICAR-Test-File"));
            if (f[3] == QFile::encodeName(d.path()) + "/tree/a\\nb.com") // escaped as names are
                idA = f[0];
        }
        QVERIFY2(!idA.isEmpty(), list.out.constData());
        const Run refused = tool({"restore", idA});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("give --force"), refused.err.constData());
        QVERIFY(!QFileInfo::exists(a));
        QCOMPARE(tool({"restore", idA, "--force"}).code, 0);
        QCOMPARE(ReadBytes(a), Eicar());
        QByteArray idB;
        for (const QByteArray& line : tool({"list"}).out.split('\n'))
            if (!line.isEmpty())
                QCOMPARE(tool({"delete", idB = line.split('\t').first()}).code, 0);
        QCOMPARE(tool({"list"}).out, QByteArray());
        QCOMPARE(tool({"delete", idB}).code, 1);
        QCOMPARE(tool({"restore"}).code, 2);
        QCOMPARE(tool({"delete", "../../etc"}).code, 1);
    }

    void quarantineMovesReachTheSystemLog()
    {
        JournalStandIn journal;
        if (!journal.Ready())
            QSKIP("needs root to stand in for the journal");
        QTemporaryDir d;
        QDir().mkpath(d.path() + "/home/Data");
        for (const char* f : {"VBase.qsm", "VNames.qsm", "Version.qsm"})
            QFile::copy(home_.path() + "/Data/" + f, d.path() + "/home/Data/" + f);
        WriteBytes(d.path() + "/v.com", Eicar());
        QCOMPARE(Scan({"--home", d.path() + "/home", "--quarantine", d.path() + "/v.com"}).code, 1);
        // The detection's entry, then the quarantine's.
        const QList<QByteArray> detection = journal.Fields();
        QVERIFY(detection.contains("QUARLIN_ACTION=moved to quarantine"));
        const QList<QByteArray> fields = journal.Fields();
        for (const char* f : {"QUARLIN_EVENT=quarantine", "QUARLIN_ACTION=moved", "QUARLIN_VIRUS=EICAR-Test-File"})
            QVERIFY2(fields.contains(f), f);
        QVERIFY(fields.contains("QUARLIN_PATH=" + QFile::encodeName(d.path() + "/v.com")));
        bool id = false;
        for (const QByteArray& f : fields)
            id = id || (f.startsWith("QUARLIN_QUARANTINE_ID=") && f.size() == 22 + 24);
        QVERIFY(id);
    }

    void theCacheChangesNothingButTheWork()
    {
        // The log is the same, line for line, with or without the cache, after
        // scans that share it at once and scans killed while writing it; a
        // file changed since is read again.
        QTemporaryDir d;
        for (int i = 0; i < 600; ++i)
            WriteBytes(d.path() + QString("/tree/d%1/f%2.exe").arg(i % 7).arg(i),
                       i % 50 == 0 ? Eicar() : QByteArray("program ") + QByteArray::number(i));
        WriteBytes(d.path() + "/tree/later.exe", QByteArray(Eicar().size(), 'c'));
        // Other files, told apart by their first bytes (no execute bit): the
        // cache remembers which are no programs.
        for (int i = 0; i < 50; ++i)
            WriteBytes(d.path() + QString("/tree/d%1/notes%2").arg(i % 7).arg(i), "just text " + QByteArray::number(i));
        WriteBytes(d.path() + "/tree/d3/script", "#!/bin/sh\necho\n");
        // Files changed just before a read are not remembered: the scans
        // here ask for a short while, and the tree is left alone that long.
        QStringList files;
        for (QDirIterator it(d.path() + "/tree", QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            files << it.next();
        QTRY_VERIFY(qavtest::Settled(files));
        const QString cache = d.path() + "/cache";
        const QStringList all{"--home", home_.path(), "--all", "--executables", "--cache-settle",
                              QString::number(qavtest::kTestSettle.count())};
        const Run plain = Scan(all + QStringList{"--no-cache", d.path() + "/tree"});
        QCOMPARE(plain.code, 1);
        QVERIFY(!QFileInfo::exists(cache));
        // Killed at random moments while filling the cache: never believed wrong.
        std::mt19937 random(7);
        for (int round = 0; round < 5; ++round) {
            QProcess p;
            p.start(QStringLiteral(QAV_SCAN_EXE), all + QStringList{"--cache", cache, d.path() + "/tree"});
            QVERIFY(p.waitForStarted());
            QTest::qWait(static_cast<int>(random() % 40));
            p.kill();
            p.waitForFinished();
        }
        // Two at once on the same cache.
        QProcess one, two;
        one.start(QStringLiteral(QAV_SCAN_EXE), all + QStringList{"--cache", cache, d.path() + "/tree/d1"});
        two.start(QStringLiteral(QAV_SCAN_EXE), all + QStringList{"--cache", cache, d.path() + "/tree/d2"});
        QVERIFY(one.waitForFinished(60000) && two.waitForFinished(60000));
        for (int run = 0; run < 2; ++run) {
            const Run cached = Scan(all + QStringList{"--cache", cache, d.path() + "/tree"});
            QCOMPARE(cached.out, plain.out);
            QVERIFY2(cached.err.isEmpty(), cached.err.constData()); // nothing set aside
        }
        // Remembered, where the tree's filesystem is one the cache trusts.
        const int fd = ::open(QFile::encodeName(d.path() + "/tree/later.exe").constData(), O_RDONLY);
        const bool trusted = qav::IdentityOf(fd).has_value();
        ::close(fd);
        if (trusted)
            QVERIFY(qav::SignatureCache(qavtest::S(cache)).Size() >= 600);
        QVERIFY(plain.out.contains("d3/script") && !plain.out.contains("notes"));
        // Changed since: read again.
        WriteBytes(d.path() + "/tree/later.exe", Eicar());
        const Run after = Scan(all + QStringList{"--cache", cache, d.path() + "/tree/later.exe"});
        QVERIFY2(after.out.contains("Virus: EICAR-Test-File"), after.out.constData());
        // A file remembered as no program that becomes one: scanned.
        WriteBytes(d.path() + "/tree/d1/notes1", "#!/bin/sh\nexit 0\n");
        const Run became = Scan(all + QStringList{"--cache", cache, d.path() + "/tree"});
        QVERIFY2(became.out.contains("d1/notes1"), became.out.constData());
    }

    void neverChangesFiles()
    {
        const QByteArray before = ReadBytes(T("eicar.com"));
        Scan({"--home", home_.path(), tree_.path()});
        QCOMPARE(ReadBytes(T("eicar.com")), before);
    }
};

QTEST_GUILESS_MAIN(TstQuarlinScan)
#include "tst_quarlin_scan.moc"
