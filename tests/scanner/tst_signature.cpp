// File signatures and verdicts against real files.

#include "scanner/file_signature.h"
#include "scanner/scan_pool.h"
#include "scanner/signature.h"
#include "crc_forge.h"
#include "store/digest.h"
#include "testutil.h"

#include <QtTest>

#include <sys/stat.h>

using namespace qav;
using namespace qav::QScan_Module;
using namespace qavtest;

namespace {

// The plain bitwise CRC-32, as a reference independent of the fast one.
std::uint32_t ReferenceCrc(const QByteArray& data)
{
    // Starts from all ones and inverts at the end, as standard CRC-32 does. Each byte is folded in
    // one bit at a time with the reflected polynomial: slow, but it shares nothing with the
    // chunked or split code under test.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// Gives the same pseudo-random bytes for a given n on every run, so sizes and CRCs are repeatable.
// It keeps the top eight bits of each state, because the low bits of a linear congruential
// generator repeat quickly.
QByteArray Pattern(qsizetype n)
{
    QByteArray d(n, Qt::Uninitialized);
    std::uint32_t x = 12345;
    for (qsizetype i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        d[i] = char(x >> 24);
    }
    return d;
}

} // namespace

class TstSignature : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    // Writes content to name inside the test's temporary folder and returns the full path. The
    // folder and every file in it are removed when dir_ is destroyed.
    QString File(const QString& name, const QByteArray& content)
    {
        const QString p = dir_.path() + "/" + name;
        WriteBytes(p, content);
        return p;
    }

private slots:
    // A signature is the CRC-32 printed as a signed 32-bit decimal: "-873187034" is the standard
    // check value of "123456789" read as signed. The rows expect "0" for content shorter than two
    // bytes, even though the CRC of one byte is not zero.
    void knownVectors_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("signature");
        QTest::newRow("abc") << QByteArray("abc") << "891568578";
        QTest::newRow("1 to 9") << QByteArray("123456789") << "-873187034";
        QTest::newRow("ab") << QByteArray("ab") << "-1635563411";
        QTest::newRow("empty") << QByteArray() << "0";
        QTest::newRow("one byte") << QByteArray("\xff") << "0";
        QTest::newRow("one zero byte") << QByteArray(1, '\0') << "0";
    }
    void knownVectors()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, signature);
        // The path-based and the in-memory routes are held to the same text.
        QCOMPARE(QString::fromStdString(FileSignature(S(File("v", content)))), signature);
        QCOMPARE(QString::fromStdString(SignatureOfBytes(content.toStdString())), signature);
    }

    void unreadableThingsAreZero()
    {
        QCOMPARE(FileSignature(S(dir_.path() + "/missing")), std::string("0"));
        QCOMPARE(FileSignature(""), std::string("0"));
        QCOMPARE(FileSignature(S(dir_.path())), std::string("0")); // a folder
        // A FIFO named like a program gives "0" at once instead of blocking.
        const QString fifo = dir_.path() + "/pipe.exe";
        // Comparing with 0 stops the test if the pipe cannot be made, rather than testing a path
        // that does not exist.
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        QCOMPARE(FileSignature(S(fifo)), std::string("0"));
        // /dev/zero never ends; the call returning at all, with "0", shows it is not read to the
        // end.
        QCOMPARE(FileSignature("/dev/zero"), std::string("0"));
    }

    void aFileThatCannotBeReadHasNoSignature()
    {
        // There, but its read fails (an I/O error here; no permission is the
        // same): the scans' error, never an unknown signature.
        int error = 0;
        // The read fails with EIO. The error reaches the out parameter, and the signature is empty
        // rather than the "0" that missing or special files give.
        QCOMPARE(FileSignature("/proc/self/mem", &error), std::string());
        QCOMPARE(error, EIO);
        // The only virus here has signature "0". If the unreadable file were treated as missing,
        // it would be named "Zero.Virus" instead of giving the error texts.
        SignatureDatabase db;
        db.VS.Add("0");
        db.VN.Add("Zero.Virus");
        db.BuildIndexes();
        QCOMPARE(ClassifyFile("/proc/self/mem", db), std::string("Error"));
        QCOMPARE(LookupVirusName("/proc/self/mem", db), std::string("Error On Scaning"));
    }

    void chunkAndSplitBoundaries_data()
    {
        QTest::addColumn<qsizetype>("size");
        // Sizes one below, at and one above 65536, one past two such blocks, a million, and 32 MiB
        // exactly and plus three. Each is meant to land one remainder on a different side of a
        // read boundary.
        for (qsizetype n : {qsizetype(2), qsizetype(65535), qsizetype(65536), qsizetype(65537), qsizetype(131073),
                            qsizetype(1000000), qsizetype(32 << 20), qsizetype((32 << 20) + 3)})
            QTest::addRow("%lld bytes", static_cast<long long>(n)) << n;
    }
    void chunkAndSplitBoundaries()
    {
        // Whatever way the file is read (chunks, two threads), the value is the
        // CRC of the whole content.
        QFETCH(qsizetype, size);
        const QByteArray data = Pattern(size);
        const QString p = File("big", data);
        QCOMPARE(FileSignature(S(p)), SignatureText(ReferenceCrc(data)));
        // Removed at once, so rows of up to 32 MiB do not pile up in the temporary folder.
        QFile::remove(p);
    }

    void oneReadGivesWhatTwoReadsGive_data()
    {
        QTest::addColumn<qsizetype>("size");
        // Sizes 0 and 1 show that even empty content reads as ok with its size, which the checks
        // below require.
        for (qsizetype n : {qsizetype(0), qsizetype(1), qsizetype(65537), qsizetype((32 << 20) + 3)})
            QTest::addRow("%lld bytes", static_cast<long long>(n)) << n;
    }
    void oneReadGivesWhatTwoReadsGive()
    {
        // The CRC-32 and SHA-256 of one pass are those of the two reads (the
        // CRC's in two halves from the split size on), and of the content.
        QFETCH(qsizetype, size);
        const QByteArray data = Pattern(size);
        const ScanTarget t(S(File("both", data)));
        // The one-pass read is compared with the two-read route. There, the id from ReadFileCrc is
        // passed to ReadFileSha256, so the hash is taken only from the file whose CRC was read.
        const FileDigests one = ReadFileCrcAndSha256(t);
        const FileCrc crc = ReadFileCrc(t);
        QVERIFY(one.crc.ok && crc.ok);
        QCOMPARE(one.crc.size, std::uint64_t(size));
        QCOMPARE(one.crc.size, crc.size);
        QCOMPARE(one.crc.crc, crc.crc);
        QCOMPARE(one.crc.crc, ReferenceCrc(data));
        QCOMPARE(one.sha256, ReadFileSha256(t, crc.id));
        QCOMPARE(one.sha256, Sha256Hex(std::string_view(data.constData(), std::size_t(data.size()))));
        // Ids from two separate opens of one path count as the same file.
        QVERIFY(one.crc.id.SameFile(crc.id));
        QFile::remove(QString::fromStdString(t.path));
    }

    void combine()
    {
        const QByteArray a = Pattern(1000), b = Pattern(777).toHex();
        // Crc32Combine joins the CRCs of two pieces, given the length of the second. Here b is hex
        // text of 1554 bytes, so the two lengths differ and the length argument matters.
        QCOMPARE(Crc32Combine(Crc32(0, a.data(), a.size()), Crc32(0, b.data(), b.size()), b.size()),
                 ReferenceCrc(a + b));
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("classify");
        QTest::addColumn<QString>("lookup");
        // Paired with the database built in verdicts: "20" is both a system and a virus signature,
        // "40" has two names, and "50" has none. "3" is a prefix of "30" but must still be
        // unknown, because matches are whole-string.
        QTest::newRow("empty") << ""
                               << "Error"
                               << "Error On Scaning";
        QTest::newRow("system") << "10"
                                << "System Signature"
                                << "System Signature";
        QTest::newRow("system wins over virus") << "20"
                                                << "System Signature"
                                                << "System Signature";
        QTest::newRow("virus") << "30"
                               << "Worm.B"
                               << "Worm.B";
        QTest::newRow("first equal entry counts") << "40"
                                                  << "Trojan.C"
                                                  << "Trojan.C";
        QTest::newRow("names out of step") << "50"
                                           << ""
                                           << "";
        QTest::newRow("unknown") << "-7"
                                 << "Unknown"
                                 << "Unknown Signature";
        QTest::newRow("prefix is not equal") << "3"
                                             << "Unknown"
                                             << "Unknown Signature";
    }
    // ScanText and DialogText render one Verdict two ways, e.g. "Unknown" against "Unknown
    // Signature" and "Error" against "Error On Scaning".
    void verdicts()
    {
        QFETCH(QString, signature);
        QFETCH(QString, classify);
        QFETCH(QString, lookup);
        SignatureDatabase db;
        for (const char* s : {"10", "20"})
            db.QSignature.Add(s);
        // The comma operator adds to VS and VN together, keeping each name at the index of its
        // signature.
        for (auto [s, n] : {std::pair{"20", "Virus.A"}, {"30", "Worm.B"}, {"40", "Trojan.C"}, {"40", "Other"}})
            db.VS.Add(s), db.VN.Add(n);
        // Leaves VS one entry longer than VN, so "50" has a signature with no name; both texts
        // come out empty.
        db.VS.Add("50"); // no name at this index
        const Verdict v = LookupVerdict(signature.toStdString(), db);
        QCOMPARE(QString::fromStdString(ScanText(v)), classify);
        QCOMPARE(QString::fromStdString(DialogText(v)), lookup);
    }

    void scanInOrder_data()
    {
        QTest::addColumn<unsigned>("threads");
        for (unsigned t : {1u, 2u, 4u})
            QTest::addRow("%u threads", t) << t;
    }
    // The callback gets each path's index; order must come back as 0, 1, 2, … even with four
    // threads.
    void scanInOrder()
    {
        // Results come back in path order whichever thread read the file.
        QFETCH(unsigned, threads);
        std::vector<ScanTarget> paths;
        for (int i = 0; i < 600; ++i)
            paths.emplace_back(S(File(QString("many/%1").arg(i), Pattern(i * 37 % 5000))));
        // With true as the second argument, this 1000001-byte file and the missing path after it
        // are both expected flagged over the limit, with an empty signature.
        paths.emplace_back(S(File("many/over", QByteArray(1000001, 'x'))));
        paths.emplace_back(S(dir_.path() + "/many/missing"));
        std::vector<std::size_t> order;
        std::vector<FileResult> results;
        ScanInOrder(
            paths, true,
            [&](std::size_t i, const FileResult& r) {
                order.push_back(i);
                results.push_back(r);
            },
            threads);
        QCOMPARE(order.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            QCOMPARE(order[i], i);
            const bool over = i >= 600;
            QCOMPARE(results[i].overLimit, over);
            QCOMPARE(results[i].signature, over ? std::string() : FileSignature(paths[i].path));
        }
    }

    // "891568578" is the signature of "abc", from the rows above. A missing file gives "Unknown",
    // not "Error" as the unreadable one does.
    void verdictOfFile()
    {
        SignatureDatabase db;
        db.VS.Add("891568578");
        db.VN.Add("ABC.Virus");
        const QString p = File("abc.exe", "abc");
        QCOMPARE(QString::fromStdString(ClassifyFile(S(p), db)), QString("ABC.Virus"));
        QCOMPARE(QString::fromStdString(LookupVirusName(S(p), db)), QString("ABC.Virus"));
        QCOMPARE(QString::fromStdString(ClassifyFile(S(dir_.path() + "/gone.exe"), db)), QString("Unknown"));
        QCOMPARE(LookupVerdict("891568578", db).kind, SignatureKind::Virus);
    }

    // VH lines are matched to VS by index, and QH to QSignature. A hash line that is empty, not
    // hex, or under 64 characters counts as absent, and the CRC alone decides without a read. A
    // mismatch rejects that entry and names it in differs. When QH is empty, the system signature
    // wins on its CRC, even though VH holds a hash.
    void contentHashes_data()
    {
        // The database: "abc" (its signature and hash), "xyz", as the columns
        // give them; each row names the verdict of a file holding "abc".
        QTest::addColumn<QStringList>("vs");
        QTest::addColumn<QStringList>("vh"); // empty list: no hash file
        QTest::addColumn<QStringList>("qs");
        QTest::addColumn<QStringList>("qh");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("differs");
        QTest::addColumn<int>("hashReads");
        const QString abc = "891568578", xyz = QString::fromStdString(SignatureOfBytes("xyz"));
        const QString hAbc = QString::fromStdString(Sha256Hex("abc")), hXyz = QString::fromStdString(Sha256Hex("xyz"));
        // 64 characters, the last not a hex digit.
        const QString notHex = QString(63, 'a') + "g";
        auto row = [](const char* name, QStringList vs, QStringList vh, QStringList qs, QStringList qh, QString verdict,
                      QString differs, int reads) {
            QTest::newRow(name) << vs << vh << qs << qh << verdict << differs << reads;
        };
        row("no hash file", {abc}, {}, {}, {}, "V0", "", 0);
        row("empty line", {abc}, {""}, {}, {}, "V0", "", 0);
        row("match", {abc}, {hAbc}, {}, {}, "V0", "", 1);
        row("match in capitals", {abc}, {hAbc.toUpper()}, {}, {}, "V0", "", 1);
        row("mismatch", {abc}, {hXyz}, {}, {}, "Unknown", "V0", 1);
        row("hash file shorter", {xyz, abc}, {hXyz}, {}, {}, "V1", "", 0);
        row("hash file longer", {abc}, {hAbc, hXyz, "junk"}, {}, {}, "V0", "", 1);
        row("hash file longer, line out of place", {abc}, {hXyz, hAbc}, {}, {}, "Unknown", "V0", 1);
        row("not hex", {abc}, {notHex}, {}, {}, "V0", "", 0);
        row("too short to be a hash", {abc}, {hAbc.left(63)}, {}, {}, "V0", "", 0);
        row("same signature twice, second confirmed", {abc, abc}, {hXyz, hAbc}, {}, {}, "V1", "V0", 1);
        row("system confirmed wins", {abc}, {""}, {abc}, {hAbc}, "System Signature", "", 1);
        row("system not confirmed: the virus counts", {abc}, {""}, {abc}, {hXyz}, "V0", "System Signature", 1);
        row("system not confirmed alone", {}, {}, {abc}, {hXyz}, "Unknown", "System Signature", 1);
        row("system without hashes", {abc}, {hAbc}, {abc}, {}, "System Signature", "", 0);
    }
    void contentHashes()
    {
        QFETCH(QStringList, vs);
        QFETCH(QStringList, vh);
        QFETCH(QStringList, qs);
        QFETCH(QStringList, qh);
        QFETCH(QString, verdict);
        QFETCH(QString, differs);
        QFETCH(int, hashReads);
        SignatureDatabase db;
        for (int i = 0; i < vs.size(); ++i) {
            db.VS.Add(S(vs[i]));
            db.VN.Add("V" + std::to_string(i));
        }
        for (const auto& [from, to] : {std::pair{&vh, &db.VH}, std::pair{&qs, &db.QSignature}, std::pair{&qh, &db.QH}})
            for (const QString& item : *from)
                to->Add(S(item));
        const std::string path = S(File("abc.exe", "abc"));
        int reads = 0;
        // The lambda is the hash source LookupVerdict calls only when it needs to. An empty id
        // reads the file without tying it to an earlier CRC read.
        const Verdict v = LookupVerdict(FileSignature(path), db, [&] {
            ++reads;
            return ReadFileSha256(ScanTarget(path), {});
        });
        QCOMPARE(QString::fromStdString(ScanText(v)), verdict);
        QCOMPARE(QString::fromStdString(v.contentDiffers), differs);
        QCOMPARE(reads, hashReads); // read at most once, and only when a hash decides
        // NeedsContentHash predicts from the signature and database alone what the lambda's call
        // count showed.
        QCOMPARE(NeedsContentHash(FileSignature(path), db), hashReads > 0);
        // The same lists indexed, as a loaded database is searched.
        db.BuildIndexes();
        // The indexed search must give the same verdict as the plain lists did.
        QCOMPARE(QString::fromStdString(ScanText(LookupVerdict(FileSignature(path), db, [&] {
                     return ReadFileSha256(ScanTarget(path), {});
                 }))),
                 verdict);
    }

    void sameCrcOtherContent()
    {
        // Two real files with one CRC-32: the virus is found, the clean file
        // that shares its signature is not, once the database has the hash.
        const QByteArray virus = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$this is the virus";
        // WithCrc alters the text so its CRC-32 equals the virus's; the compare below confirms the
        // two signatures are equal.
        const QByteArray clean = WithCrc("an ordinary program of the system", CrcOf(virus));
        QVERIFY(clean != virus);
        const std::string v = S(File("virus.exe", virus)), c = S(File("clean.exe", clean));
        QCOMPARE(FileSignature(v), FileSignature(c));
        SignatureDatabase db;
        db.VS.Add(FileSignature(v));
        db.VN.Add("Test.Virus");
        QCOMPARE(QString::fromStdString(ClassifyFile(c, db)), QString("Test.Virus")); // the false positive
        // With the virus's hash in step with its VS entry, the clean file's hash no longer
        // matches, and its verdict falls to unknown.
        db.VH.Add(Sha256Hex(virus.toStdString()));
        QCOMPARE(QString::fromStdString(ClassifyFile(v, db)), QString("Test.Virus"));
        QCOMPARE(QString::fromStdString(ClassifyFile(c, db)), QString("Unknown"));
        QCOMPARE(QString::fromStdString(LookupVirusName(c, db)), QString("Unknown Signature"));
        // Swapped after the CRC was read: the hash of another file counts for nothing.
        const FileCrc read = ReadFileCrc(ScanTarget(c));
        // Renaming a fresh file over c puts a new file at that path. Hashing against the earlier
        // id then gives an empty string.
        QCOMPARE(::rename(qPrintable(File("other", clean)), c.c_str()), 0);
        QCOMPARE(ReadFileSha256(ScanTarget(c), read.id), std::string());
    }

    void databaseFaults_data()
    {
        QTest::addColumn<QStringList>("vs");
        QTest::addColumn<QStringList>("vn");
        QTest::addColumn<QStringList>("vh");
        QTest::addColumn<QString>("fault"); // part of it; empty: sound
        const QString h = QString(64, 'a');
        // A sound database allows signatures at both ends of the signed 32-bit range, empty lines
        // in each list, and hashes in either case. A VH shorter than VS is a fault here, though
        // lookups tolerate it.
        QTest::newRow("sound") << QStringList{"1", "-2147483648", "2147483647", ""} << QStringList{"a", "b", "c", ""}
                               << QStringList{h, "", h.toUpper(), ""} << "";
        QTest::newRow("names short") << QStringList{"1", "2"} << QStringList{"a"} << QStringList{} << "2 virus signatures but 1 virus names";
        QTest::newRow("hashes short") << QStringList{"1", "2"} << QStringList{"a", "b"} << QStringList{h} << "1 virus hashes";
        // A leading zero, a plus sign, "-0", values outside the 32-bit range and a trailing space
        // each make a signature line invalid.
        for (const char* bad : {"abc", "01", "+1", "-0", "2147483648", "-2147483649", "1 "})
            QTest::addRow("signature %s", bad) << QStringList{bad} << QStringList{"a"} << QStringList{} << "not a signature";
        QTest::newRow("hash not hex") << QStringList{"1"} << QStringList{"a"} << QStringList{QString(64, 'g')} << "not a SHA-256";
    }
    void databaseFaults()
    {
        QFETCH(QStringList, vs);
        QFETCH(QStringList, vn);
        QFETCH(QStringList, vh);
        QFETCH(QString, fault);
        SignatureDatabase db;
        for (const auto& [from, to] : {std::pair{&vs, &db.VS}, std::pair{&vn, &db.VN}, std::pair{&vh, &db.VH}})
            for (const QString& item : *from)
                to->Add(S(item));
        const auto found = DatabaseFault(db);
        // For a sound row, value_or("") contains the empty fault trivially, so the next check does
        // the real work there.
        QCOMPARE(QString::fromStdString(found.value_or("")).contains(fault), true);
        QCOMPARE(found.has_value(), !fault.isEmpty());
    }
};

// Runs the slots under a QCoreApplication; the .moc include supplies the class's meta-object code.
QTEST_GUILESS_MAIN(TstSignature)
#include "tst_signature.moc"
