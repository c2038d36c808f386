// File signatures and verdicts against real files.

#include "scanner/file_signature.h"
#include "scanner/scan_pool.h"
#include "scanner/signature.h"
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
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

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

    QString File(const QString& name, const QByteArray& content)
    {
        const QString p = dir_.path() + "/" + name;
        WriteBytes(p, content);
        return p;
    }

private slots:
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
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        QCOMPARE(FileSignature(S(fifo)), std::string("0"));
        QCOMPARE(FileSignature("/dev/zero"), std::string("0"));
    }

    void chunkAndSplitBoundaries_data()
    {
        QTest::addColumn<qsizetype>("size");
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
        QFile::remove(p);
    }

    void combine()
    {
        const QByteArray a = Pattern(1000), b = Pattern(777).toHex();
        QCOMPARE(Crc32Combine(Crc32(0, a.data(), a.size()), Crc32(0, b.data(), b.size()), b.size()),
                 ReferenceCrc(a + b));
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("classify");
        QTest::addColumn<QString>("lookup");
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
    void verdicts()
    {
        QFETCH(QString, signature);
        QFETCH(QString, classify);
        QFETCH(QString, lookup);
        SignatureDatabase db;
        for (const char* s : {"10", "20"})
            db.QSignature.Add(s);
        for (auto [s, n] : {std::pair{"20", "Virus.A"}, {"30", "Worm.B"}, {"40", "Trojan.C"}, {"40", "Other"}})
            db.VS.Add(s), db.VN.Add(n);
        db.VS.Add("50"); // no name at this index
        QCOMPARE(QString::fromStdString(ClassifySignature(signature.toStdString(), db)), classify);
        QCOMPARE(QString::fromStdString(LookupSignature(signature.toStdString(), db)), lookup);
    }

    void scanInOrder_data()
    {
        QTest::addColumn<unsigned>("threads");
        for (unsigned t : {1u, 2u, 4u})
            QTest::addRow("%u threads", t) << t;
    }
    void scanInOrder()
    {
        // Results come back in path order whichever thread read the file.
        QFETCH(unsigned, threads);
        std::vector<ScanTarget> paths;
        for (int i = 0; i < 600; ++i)
            paths.emplace_back(S(File(QString("many/%1").arg(i), Pattern(i * 37 % 5000))));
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
};

QTEST_GUILESS_MAIN(TstSignature)
#include "tst_signature.moc"
