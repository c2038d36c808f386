// quarlin-db from an empty folder to machines updating from it: the real
// program on real files, served by a real nginx, read by the real
// quarlin-update and quarlin-scan.

#include "crc_forge.h"
#include "nginx_server.h"
#include "publish/server_folder.h"
#include "store/digest.h"
#include "testutil.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <optional>

using namespace qavtest;

namespace {

// Outcome of one child process; code stays -1 when the process did not finish in time or could not
// start, so such a run fails every check below that expects 0, 1 or 2.
struct Run {
    int code = -1;
    QString out, err;
};

// Waits up to 120 seconds for the child; on a timeout it kills the child and waits again so no
// process outlives the call, then returns the default Run. Both streams are read only after exit
// and decoded as UTF-8.
Run Exec(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// Runs the database tool named by the QAV_DB_EXE macro with the given arguments.
Run Db(const QStringList& args)
{
    return Exec(QStringLiteral(QAV_DB_EXE), args);
}

} // namespace

// Drives the database tool, the updater and the scanner as separate processes against files in one
// temporary folder, which QTemporaryDir deletes when the test object goes.
class TstQuarlinDb : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    // Every path the tests use lives under the temporary folder; Srv is the server folder that
    // init() removes before each test function.
    QString P(const QString& rel) const { return dir_.path() + "/" + rel; }
    QString Srv() const { return P("srv"); }

    // A machine with the database its program ships with: version 1.
    QString Machine(const QString& name)
    {
        // Removing the old folder first means each call gives a fresh machine at version 1, even
        // when a test reuses the name. VBase.qsm holds two CR LF lines, so its line-end count
        // starts at 2.
        const QString home = P(name);
        QDir(home).removeRecursively();
        WriteBytes(home + "/Data/Version.qsm", "1\r\n");
        WriteBytes(home + "/Data/VBase.qsm", "1750191932\r\n-1\r\n");
        WriteBytes(home + "/Data/VNames.qsm", "EICAR-Test-File\r\nOld.Virus\r\n");
        WriteBytes(home + "/Data/QSignature.qsm", "");
        WriteBytes(home + "/Options/Options", "AV_False\r\n");
        return home;
    }
    // The 10-second timeout is passed to the updater, and any extra arguments are appended after
    // it.
    Run Update(const QString& home, const QString& url, const QStringList& extra = {})
    {
        return Exec(QStringLiteral(QAV_UPDATE_EXE), QStringList{"--home", home, "--server", url, "--timeout", "10"} + extra);
    }
    Run Scan(const QString& home, const QStringList& paths)
    {
        return Exec(QStringLiteral(QAV_SCAN_EXE), QStringList{"--home", home} + paths);
    }
    // Only the regular files directly in the folder are read, not subfolders; QMap keeps the names
    // sorted, so two maps can be compared key list against key list.
    QMap<QString, QByteArray> DataOf(const QString& folder) const
    {
        QMap<QString, QByteArray> m;
        for (const QString& f : QDir(folder).entryList(QDir::Files))
            m[f] = ReadBytes(folder + "/" + f);
        return m;
    }
    // A server folder served by nginx from the start.
    void Serve(Nginx& n)
    {
        // QFile::link does not replace an existing entry, so the old link is removed first. The
        // link goes through the folder name, so nginx serves whatever srv holds at the time, even
        // after a test deletes and recreates it.
        QFile::remove(P("nginx/www"));
        QVERIFY(QFile::link(Srv(), P("nginx/www")));
        QVERIFY(n.Runs());
    }

private slots:
    // Without the nginx binary the whole test is skipped. XDG_CONFIG_HOME is pointed into the
    // temporary folder and the server variable is cleared, so each update goes only to the server
    // given by --server.
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral(QAV_NGINX)))
            QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
        qputenv("XDG_CONFIG_HOME", P("config").toUtf8());
        qunsetenv("QUARLIN_UPDATE_SERVER");
    }
    // Each test function starts with no server folder, so its own init does not meet the "not
    // twice" refusal.
    void init() { QDir(Srv()).removeRecursively(); }

    void fromInitToMachines()
    {
        const QString shipped = Machine("shipped");
        // The shipped Data folder becomes version 1 on the server.
        Run r = Db({"init", Srv(), "--from", shipped + "/Data"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(ReadBytes(Srv() + "/Update/Version.qsm"), QByteArray("1\r\n"));
        QCOMPARE(ReadBytes(Srv() + "/Update/1.vsx"), QByteArray("1750191932\r\n-1")); // no line end at the end
        QCOMPARE(Db({"init", Srv()}).code, 2); // not twice

        // Version 2: two viruses (one name with a comma), a system file.
        const QByteArray virus = "a virus body that is long enough", worm = "a worm, of sorts";
        WriteBytes(P("in/virus.bin"), virus);
        WriteBytes(P("in/worm"), worm);
        WriteBytes(P("in/good"), "a good program");
        // Adding only queues entries; the published version stays 1 until publish runs.
        QCOMPARE(Db({"add", Srv(), "--name", "Test.Virus", P("in/virus.bin")}).code, 0);
        QCOMPARE(Db({"add", Srv(), "--name", "Worm, Variant A", P("in/worm")}).code, 0);
        QCOMPARE(Db({"add-system", Srv(), P("in/good")}).code, 0);
        QCOMPARE(ReadBytes(Srv() + "/Update/Version.qsm"), QByteArray("1\r\n")); // not before publish
        r = Db({"publish", Srv()});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(ReadBytes(Srv() + "/Update/Version.qsm"), QByteArray("2\r\n"));
        // The .vsx joins the signatures of the new files with CR LF and has no line end after the
        // last one.
        QCOMPARE(ReadBytes(Srv() + "/Update/2.vsx"),
                 QByteArray::fromStdString(qav::QScan_Module::SignatureOfBytes(virus.toStdString()) + "\r\n" +
                                           qav::QScan_Module::SignatureOfBytes(worm.toStdString())));
        // The name that contains a comma is written in double quotes, the other is written bare.
        QCOMPARE(ReadBytes(Srv() + "/Update/2.vnx"), QByteArray("Test.Virus\r\n\"Worm, Variant A\""));
        // The .vhx holds the SHA-256 hex digest of each added body, in the same order as the
        // signatures.
        QCOMPARE(ReadBytes(Srv() + "/Update/2.vhx"),
                 QByteArray::fromStdString(qav::Sha256Hex(virus.toStdString()) + "\r\n" + qav::Sha256Hex(worm.toStdString())));
        r = Db({"check", Srv()});
        QCOMPARE(r.code, 0);
        // 4 virus signatures = the 2 lines of the shipped VBase plus the 2 files added; the one
        // system file is counted apart.
        QVERIFY2(r.out.contains("versions 1 to 2: 4 virus signatures, 1 system signatures; 0 waiting to be published; 0 problems"),
                 qPrintable(r.out));
        // Exit code 1 means there was nothing waiting to publish.
        QCOMPARE(Db({"publish", Srv()}).code, 1); // nothing new

        // A machine at version 1 fetches version 2 only, twice is once.
        Nginx n(P("nginx"));
        Serve(n);
        const QString m = Machine("machine");
        r = Update(m, n.Url());
        QVERIFY2(r.code == 0 && r.out.contains("Update OK"), qPrintable(r.err));
        // The machine already has version 1, so no version 1 file may be requested from nginx.
        QVERIFY(n.Requests().filter("/Update/1.").isEmpty());
        // On the machine every name ends with CR LF, the last one too, unlike in the server file.
        QCOMPARE(ReadBytes(m + "/Data/VNames.qsm"), QByteArray("EICAR-Test-File\r\nOld.Virus\r\nTest.Virus\r\n\"Worm, Variant A\"\r\n"));
        QCOMPARE(ReadBytes(m + "/Data/VHash.qsm").count("\r\n"), 4);
        r = Update(m, n.Url());
        // A second update finds the same version and reports Version OK instead of fetching again.
        QVERIFY2(r.code == 0 && r.out.contains("Version OK"), qPrintable(r.err));

        // The machine finds the virus, and not a clean file of the same CRC.
        WriteBytes(P("scan/virus.exe"), virus);
        // WithCrc builds content with the same CRC as the virus. The scan must report it as
        // Unknown Signature, so a CRC match alone is not taken as a detection.
        WriteBytes(P("scan/clean.exe"), WithCrc("clean", CrcOf(virus)));
        WriteBytes(P("scan/good.exe"), "a good program");
        // The scan exits with 1 here, where one of the scanned files is a virus.
        r = Scan(m, {"--all", P("scan")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("/virus.exe\nVirus: Test.Virus") &&
                     r.out.contains("/clean.exe\nResult: Unknown Signature") &&
                     r.out.contains("/good.exe\nResult: System Signature"),
                 qPrintable(r.out));

        // Version 3, and a machine without a network gets the same database.
        WriteBytes(P("in/third"), "the third one");
        QCOMPARE(Db({"add", Srv(), "--name", "Third", P("in/third")}).code, 0);
        QCOMPARE(Db({"publish", Srv()}).code, 0);
        QVERIFY(!QFile::exists(Srv() + "/Update/3.qsb")); // no system signatures: none served
        QVERIFY(Update(m, n.Url()).out.contains("Update OK"));
        // build-local writes, into a new folder, the database a machine gets from the server;
        // every file must equal the updated machine's byte for byte.
        QCOMPARE(Db({"build-local", Srv(), P("offline")}).code, 0);
        const auto built = DataOf(P("offline"));
        const auto machine = DataOf(m + "/Data");
        QCOMPARE(built.keys(), machine.keys());
        for (const QString& f : built.keys())
            QCOMPARE(built[f], machine[f]);
        QCOMPARE(Db({"build-local", Srv(), P("offline")}).code, 2); // never over a folder
    }

    // A pristine copy of the server with 40 queued viruses is restored before each pass. Pass n
    // lets the in-process Publish run its first n steps and refuses the next one, so every pass
    // stops one step later. The loop ends with the first pass in which no step is refused.
    void publishStoppedAtEachStep()
    {
        // A publish stopped before each of its steps in turn, as a crash
        // there would leave it: a machine sees the old version or the whole
        // new one, and the next publish finishes the work.
        const QString shipped = Machine("shipped");
        QCOMPARE(Db({"init", Srv(), "--from", shipped + "/Data"}).code, 0);
        QStringList files;
        // Forty files with different bodies give forty new signatures.
        for (int i = 0; i < 40; ++i) {
            files << P(QString("many/%1").arg(i));
            WriteBytes(files.last(), "virus number " + QByteArray::number(i));
        }
        QCOMPARE(Db(QStringList{"add", Srv(), "--name", "Many"} + files).code, 0);
        QCOMPARE(Db({"add-system", Srv(), P("many/0")}).code, 0);
        // cp -a keeps the unpublished server state so each pass starts from the same files.
        QCOMPARE(Exec("cp", {"-a", Srv(), P("pristine")}).code, 0);
        Nginx n(P("nginx"));
        Serve(n);
        std::vector<qav::publish::PublishStep> steps;
        for (int stopAt = 0;; ++stopAt) {
            QDir(Srv()).removeRecursively();
            QCOMPARE(Exec("cp", {"-a", P("pristine"), Srv()}).code, 0);
            int taken = 0;
            std::optional<qav::publish::PublishStep> stoppedBefore;
            // The string callback's text is discarded; only the step callback decides how far the
            // publish gets.
            const auto r = qav::publish::Publish(
                qav::publish::Server{S(Srv())}, "", [](const std::string&) {},
                [&](qav::publish::PublishStep step) {
                    // taken counts the calls. For example, with stopAt 2 the first two steps
                    // return true and the third is recorded and refused.
                    if (taken++ < stopAt)
                        return true;
                    stoppedBefore = step;
                    return false;
                });
            if (!stoppedBefore) {
                QCOMPARE(r.status, qav::publish::Result::Done); // past the last step: published whole
                break;
            }
            steps.push_back(*stoppedBefore);
            // A stop just before Finish leaves everything else written, so a machine already sees
            // version 2.
            const bool out = *stoppedBefore == qav::publish::PublishStep::Finish;
            const QString m = Machine("machine");
            const Run u = Update(m, n.Url());
            QVERIFY2(u.code == 0, qPrintable(u.err));
            // 42 line ends = the shipped 2 + the 40 new signatures; 2 means the machine still has
            // only version 1.
            QCOMPARE(ReadBytes(m + "/Data/VBase.qsm").count("\r\n"), out ? 42 : 2);
            // Published again: version 2 once, whole, whatever the stop left.
            QCOMPARE(Db({"publish", Srv()}).code, out ? 1 : 0);
            QCOMPARE(ReadBytes(Srv() + "/Update/Version.qsm"), QByteArray("2\r\n"));
            QCOMPARE(Db({"check", Srv()}).code, 0);
            QVERIFY(Update(m, n.Url()).code == 0);
            QCOMPARE(ReadBytes(m + "/Data/VBase.qsm").count("\r\n"), 42);
            // One line end for the single system signature added from many/0.
            QCOMPARE(ReadBytes(m + "/Data/QSignature.qsm").count("\r\n"), 1);
        }
        // Every step was a stopping place: each file, the signature, the
        // sync, the mark, the version, the end.
        using Step = qav::publish::PublishStep;
        QCOMPARE(std::count(steps.begin(), steps.end(), Step::WriteFile), 5);
        for (Step st : {Step::Sign, Step::SyncFiles, Step::MarkPublishing, Step::WriteVersion, Step::Finish})
            QCOMPARE(std::count(steps.begin(), steps.end(), st), 1);
    }

    void signedAndRotated()
    {
        const QString shipped = Machine("shipped");
        QCOMPARE(Db({"init", Srv(), "--from", shipped + "/Data"}).code, 0);
        QCOMPARE(Db({"keygen", P("k1")}).code, 0);
        // keygen makes the private key readable and writable only by its owner.
        QCOMPARE(QFile::permissions(P("k1")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(Db({"keygen", P("k1")}).code, 2); // never over a key
        QCOMPARE(Db({"sign", Srv(), "--key", P("k1")}).code, 0); // what was published before the key
        WriteBytes(P("in/v"), "signed virus");
        QCOMPARE(Db({"add", Srv(), "--name", "Signed", P("in/v")}).code, 0);
        QCOMPARE(Db({"publish", Srv(), "--key", P("k1")}).code, 0);
        // Publishing with a key writes a .sig file beside the files of the new version.
        QVERIFY(QFile::exists(Srv() + "/Update/2.sig"));
        // The public key is read from k1.pub, the file keygen writes next to the private key.
        QCOMPARE(Db({"check", Srv(), "--key", P("k1.pub")}).code, 0);

        Nginx n(P("nginx"));
        Serve(n);
        QString m = Machine("machine");
        // The machine trusts the public keys in Options/UpdateKey and checks the signature of each
        // version it fetches.
        QVERIFY(QFile::copy(P("k1.pub"), m + "/Options/UpdateKey"));
        QVERIFY(Update(m, n.Url()).out.contains("Update OK"));

        // Rotation: machines trust both keys, the server is signed again with
        // the new one, then the old key goes.
        QCOMPARE(Db({"keygen", P("k2")}).code, 0);
        m = Machine("machine");
        // Both public keys go in the same file, so the machine accepts signatures from either key.
        WriteBytes(m + "/Options/UpdateKey", ReadBytes(P("k1.pub")) + ReadBytes(P("k2.pub")));
        // Signing with k2 replaces the signatures, so a check against k1 now fails with 1 and a
        // check against k2 passes.
        QCOMPARE(Db({"sign", Srv(), "--key", P("k2")}).code, 0);
        QCOMPARE(Db({"check", Srv(), "--key", P("k1.pub")}).code, 1);
        QCOMPARE(Db({"check", Srv(), "--key", P("k2.pub")}).code, 0);
        QVERIFY(Update(m, n.Url()).out.contains("Update OK"));
        m = Machine("machine");
        // This machine trusts only k1, so the k2 signatures are refused and the update exits with
        // 1.
        QVERIFY(QFile::copy(P("k1.pub"), m + "/Options/UpdateKey")); // a machine left behind
        const Run r = Update(m, n.Url());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("the signature of version 2 does not match"), qPrintable(r.err));
    }

    // Each row damages one file of version 1, which checkFindsProblems publishes with two
    // signatures, and gives the text the check must report.
    void checkFindsProblems_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // empty: the file is removed
        QTest::addColumn<QString>("problem");
        QTest::newRow("names missing") << "1.vnx" << QByteArray() << "1.vnx: missing";
        QTest::newRow("names short") << "1.vnx" << QByteArray("A") << "version 1: 2 signatures but 1 names";
        QTest::newRow("hashes short") << "1.vhx" << QByteArray(64, 'a') << "version 1: 2 signatures but 1 hashes";
        QTest::newRow("lone LF") << "1.vnx" << QByteArray("A\nB") << "1.vnx: has a line end that is not CR LF";
        // A trailing CR LF counts as one more, empty entry.
        QTest::newRow("ends with a line end") << "1.vnx" << QByteArray("A\r\nB\r\n") << "adds an empty entry";
        QTest::newRow("not a signature") << "1.vsx" << QByteArray("12\r\nx") << "1.vsx: entry 2 is not a signature";
        QTest::newRow("hash not hex") << "1.vhx" << QByteArray(64, 'a') + "\r\n" + QByteArray(64, 'q')
                                      << "1.vhx: entry 2 is not a SHA-256";
        QTest::newRow("version not a number") << "Version.qsm" << QByteArray("two") << "no whole number";
    }
    void checkFindsProblems()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, problem);
        // With --empty the first publish has nothing to publish; the two added files then become
        // version 1 with two entries, and a clean check proves that any later problem comes from
        // the damage alone.
        QCOMPARE(Db({"init", Srv(), "--empty"}).code, 0);
        QCOMPARE(Db({"publish", Srv()}).code, 1);
        WriteBytes(P("in/a"), "first file");
        WriteBytes(P("in/b"), "second file");
        QCOMPARE(Db({"add", Srv(), "--name", "X", P("in/a"), P("in/b")}).code, 0);
        QCOMPARE(Db({"publish", Srv()}).code, 0);
        QCOMPARE(Db({"publish", Srv()}).code, 1);
        QCOMPARE(Db({"check", Srv()}).code, 0);
        if (content.isEmpty())
            QVERIFY(QFile::remove(Srv() + "/Update/" + file));
        else
            WriteBytes(Srv() + "/Update/" + file, content);
        const Run r = Db({"check", Srv()});
        // Either failure code is accepted, and the problem text may appear on standard output or
        // standard error.
        QVERIFY(r.code == 1 || r.code == 2);
        QVERIFY2((r.out + r.err).contains(problem), qPrintable(r.out + r.err));
    }

    // Each malformed command must exit with 2, give its own message on standard error and leave
    // the queue untouched.
    void hostileInput()
    {
        QCOMPARE(Db({"init", Srv(), "--empty"}).code, 0);
        WriteBytes(P("in/ok"), "a fine file");
        // Files of 0 and 1 bytes are both refused as too short to add.
        WriteBytes(P("in/empty"), "");
        WriteBytes(P("in/one"), "x");
        struct Case {
            QStringList args;
            QString error;
        };
        const QList<Case> cases{
            {{"add", Srv(), "--name", "Two\nLines", P("in/ok")}, "one line"},
            {{"add", Srv(), "--name", "", P("in/ok")}, "--name needs"},
            {{"add", Srv(), "--name", "E", P("in/ok"), P("in/empty")}, "has 0 bytes"},
            {{"add", Srv(), "--name", "O", P("in/one")}, "has 1 bytes"},
            {{"add", Srv(), "--name", "M", P("in/ok"), P("in/missing")}, "No such file"},
            {{"add", Srv(), "--name", "D", P("in")}, "not a regular file"},
            {{"add", P("nowhere"), "--name", "N", P("in/ok")}, "not a server folder"},
            {{"publish", Srv(), "--key", P("in/ok")}, "not an Ed25519 private key"},
            {{"frobnicate", Srv()}, "unknown command"},
        };
        for (const Case& c : cases) {
            const Run r = Db(c.args);
            QVERIFY2(r.code == 2 && r.err.contains(c.error), qPrintable(c.args.join(' ') + ": " + r.err));
        }
        // None of them added anything: the next version is empty still.
        QVERIFY(Db({"check", Srv()}).out.contains("0 waiting to be published"));
        const Run help = Db({"--help"});
        QCOMPARE(help.code, 0);
        // --help exits with 0 and prints usage text on standard output.
        QVERIFY(help.out.startsWith("Usage: quarlin-db init DIR"));
    }
};

QTEST_GUILESS_MAIN(TstQuarlinDb)
#include "tst_quarlin_db.moc"
