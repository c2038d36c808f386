// Loading and saving the database, the options and the lists in real folders.

#include "store/state_files.h"
#include "testutil.h"

#include <QtTest>

using namespace qav;
using namespace qavtest;

class TstStateFiles : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    ProgramFolder Folder() const { return {S(dir_.path())}; }
    QString P(const QString& rel) const { return dir_.path() + "/" + rel; }

private slots:
    void init()
    {
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
    }

    void loadsDatabaseAndLists()
    {
        WriteBytes(P("Data/Version.qsm"), "12\r\n99\r\n");
        WriteBytes(P("Data/VBase.qsm"), "111\r\n\r\n-333\r\n");
        WriteBytes(P("Data/VNames.qsm"), "One\r\nTwo\r\nThree\r\n");
        WriteBytes(P("Data/QSignature.qsm"), "5\r\n6\r\n");
        WriteBytes(P("Options/SPList"), "init\r\nsystemd\r\n");
        WriteBytes(P("Options/XList"), "firefox\r\nnc\r\n");
        WriteBytes(P("Options/AList"), "True\r\nFalse\r\n");
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QCOMPARE(QString::fromStdString(db.version), QString("12"));
        QCOMPARE(db.VS.Count(), std::size_t(3)); // the blank line is an (empty) signature
        QCOMPARE(db.VS.Item(1), std::string());
        QCOMPARE(db.VN.Item(2), std::string("Three"));
        QCOMPARE(db.QSignature.Count(), std::size_t(2));
        QCOMPARE(lists.SPList.Items(), (std::vector<std::string>{"init", "systemd"}));
        QCOMPARE(lists.XList.Items(), (std::vector<std::string>{"firefox", "nc"}));
        QCOMPARE(lists.AList.Items(), (std::vector<std::string>{"True", "False"}));
        QCOMPARE(lists.XList.ListIndex(), 0);
        QCOMPARE(hold.Count(), 4);
    }

    void missingFiles()
    {
        // Nothing at all: empty lists, empty version, nothing held.
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QVERIFY(db.VS.Empty() && db.VN.Empty() && db.QSignature.Empty() && db.version.empty());
        QVERIFY(lists.SPList.Empty() && lists.XList.Empty());
        QCOMPARE(hold.Count(), 0);

        // XList without AList: the program list comes up empty and nothing is held.
        WriteBytes(P("Data/Version.qsm"), "");
        WriteBytes(P("Options/XList"), "a\r\nb\r\nc\r\n");
        LoadList(Folder(), db, lists, hold);
        QVERIFY(lists.XList.Empty() && lists.AList.Empty());
        QCOMPARE(hold.Count(), 0);
        QVERIFY(db.version.empty());

        // A missing VNames: the program list still loads; holding stops at the missing file.
        WriteBytes(P("Data/QSignature.qsm"), "");
        WriteBytes(P("Data/VBase.qsm"), "1\r\n");
        WriteBytes(P("Options/AList"), "True\r\nTrue\r\nFalse\r\n");
        LoadList(Folder(), db, lists, hold);
        QCOMPARE(lists.XList.Count(), std::size_t(3));
        QCOMPARE(hold.Count(), 3);
    }

    void garbageIsHarmless()
    {
        QByteArray junk;
        for (int i = 0; i < 4096; ++i)
            junk.append(char((i * 7919) & 0xff));
        for (const char* f : {"Data/Version.qsm", "Data/VBase.qsm", "Data/VNames.qsm", "Data/QSignature.qsm",
                              "Options/SPList", "Options/XList", "Options/AList", "Options/Options"})
            WriteBytes(P(f), junk);
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QVERIFY(db.VS.Count() > 0);
        QVERIFY(db.version.empty());
        QVERIFY(LoadOptions(Folder()).has_value());
        // A folder where a file should be reads as missing.
        QFile::remove(P("Options/Options"));
        QDir().mkpath(P("Options/Options"));
        QVERIFY(!LoadOptions(Folder()).has_value());
    }

    void saveRoundTripsByteForByte()
    {
        const QByteArray sp = "quarlin-av\r\ninit\r\n";
        const QByteArray x = "firefox\r\nnc\r\n";
        const QByteArray a = "True\r\nFalse\r\n";
        const QByteArray opts =
            "Quarlin-AV Options\r\nAV_True\r\nSP_False\r\nRT_True\r\nDV_False\r\nSL_True\r\nML_False\r\n";
        WriteBytes(P("Options/SPList"), sp);
        WriteBytes(P("Options/XList"), x);
        WriteBytes(P("Options/AList"), a);
        WriteBytes(P("Options/Options"), opts);
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        OptionFlags flags;
        const auto changes = LoadOptions(Folder());
        QVERIFY(changes.has_value());
        for (auto [f, v] : *changes)
            flags[f] = v;
        for (const char* f : {"Options/SPList", "Options/XList", "Options/AList", "Options/Options"})
            QFile::remove(P(f));
        QVERIFY(SaveOptions(Folder(), flags));
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/SPList")), sp);
        QCOMPARE(ReadBytes(P("Options/XList")), x);
        QCOMPARE(ReadBytes(P("Options/AList")), a);
        QCOMPARE(ReadBytes(P("Options/Options")), opts);
        QCOMPARE(QDir(P("Options")).entryList(QDir::Files).size(), 4); // no temporary files left
    }

    void lfOnlyFilesSaveAsCrLf()
    {
        WriteBytes(P("Options/SPList"), "a\nb\n");
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("a\r\nb\r\n"));
    }

    void emptyListsLeaveNoFiles()
    {
        WriteBytes(P("Options/SPList"), "x\r\n");
        WriteBytes(P("Options/XList"), "x\r\n");
        WriteBytes(P("Options/AList"), "True\r\n");
        ProgramLists lists;
        DatabaseHold hold;
        QVERIFY(SaveList(Folder(), lists, hold));
        QVERIFY(!QFile::exists(P("Options/SPList")));
        QVERIFY(!QFile::exists(P("Options/XList")));
        QVERIFY(!QFile::exists(P("Options/AList")));

        lists.SPList.Add("init");
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("init\r\n"));
        QVERIFY(!QFile::exists(P("Options/XList")));
    }

    void missingOptionsFolderIsCreated()
    {
        QVERIFY(!QDir(P("Options")).exists());
        ProgramLists lists;
        lists.XList.Add("a");
        lists.AList.Add("True");
        DatabaseHold hold;
        QVERIFY(SaveOptions(Folder(), OptionFlags{}));
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("a\r\n"));
        QVERIFY(QFile::exists(P("Options/Options")));
    }

    void failedSaveKeepsTheOldFile()
    {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        WriteBytes(P("Options/Options"), "old");
        QFile::setPermissions(P("Options"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        std::string error;
        QVERIFY(!SaveOptions(Folder(), OptionFlags{}, &error));
        QVERIFY(!error.empty());
        QFile::setPermissions(P("Options"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(ReadBytes(P("Options/Options")), QByteArray("old"));
    }

    void largeDatabase()
    {
        // Well past the old 16-bit limits.
        QByteArray vs, vn;
        for (int i = 0; i < 100000; ++i) {
            vs += QByteArray::number(-i) + "\r\n";
            vn += "Virus" + QByteArray::number(i) + "\r\n";
        }
        WriteBytes(P("Data/VBase.qsm"), vs);
        WriteBytes(P("Data/VNames.qsm"), vn);
        WriteBytes(P("Data/Version.qsm"), "70000\r\n");
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QCOMPARE(db.VS.Count(), std::size_t(100000));
        QCOMPARE(db.VN.Item(99999), std::string("Virus99999"));
        QCOMPARE(db.VS.IndexOf("-99999").value(), std::size_t(99999));
        QCOMPARE(QString::fromStdString(db.version), QString("70000"));
    }
};

QTEST_GUILESS_MAIN(TstStateFiles)
#include "tst_state_files.moc"
