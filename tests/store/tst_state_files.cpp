// Loading and saving the database, the options and the lists in real folders.

#include "store/state_files.h"
#include "testutil.h"

#include <QtTest>

#include <random>
#include <sys/stat.h>

using namespace qav;
using namespace qavtest;

// Each slot works in one temporary folder, reset by init, and hands that path alone to the code
// under test as a ProgramFolder.
class TstStateFiles : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    ProgramFolder Folder() const { return {S(dir_.path())}; }
    // Joins a relative path onto the temporary folder with a slash, so P("") gives the folder
    // followed by a slash.
    QString P(const QString& rel) const { return dir_.path() + "/" + rel; }

private slots:
    // Qt Test calls init before every slot; because dir_ lives as long as the fixture, removing
    // and recreating its folder keeps files of one slot out of the next.
    void init()
    {
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
    }

    void loadsDatabaseAndLists()
    {
        // Only the first line of Version.qsm is expected as the version, so the 99 after it must
        // not show up in db.version.
        WriteBytes(P("Data/Version.qsm"), "12\r\n99\r\n");
        WriteBytes(P("Data/VBase.qsm"), "111\r\n\r\n-333\r\n");
        WriteBytes(P("Data/VNames.qsm"), "One\r\nTwo\r\nThree\r\n");
        WriteBytes(P("Data/QSignature.qsm"), "5\r\n6\r\n");
        WriteBytes(P("Options/SPList"), "init\r\nsystemd\r\n");
        WriteBytes(P("Options/XList"), "firefox\r\nnc\r\n");
        // AList gives the action for the XList name on the same line.
        WriteBytes(P("Options/AList"), "True\r\nFalse\r\n");
        SignatureDatabase db;
        ProgramLists lists;
        DatabaseHold hold;
        LoadList(Folder(), db, lists, hold);
        QCOMPARE(QString::fromStdString(db.version), QString("12"));
        QCOMPARE(db.VS.Count(), std::size_t(3)); // the blank line is an (empty) signature
        // Index 1 is the blank line between 111 and -333, kept as an empty string so the three
        // signatures stay level with the three names in VNames.
        QCOMPARE(db.VS.Item(1), std::string());
        QCOMPARE(db.VN.Item(2), std::string("Three"));
        QCOMPARE(db.QSignature.Count(), std::size_t(2));
        QCOMPARE(lists.SPList.Items(), (std::vector<std::string>{"init", "systemd"}));
        QCOMPARE(lists.XList.Items(), (std::vector<std::string>{"firefox", "nc"}));
        QCOMPARE(lists.AList.Items(), (std::vector<std::string>{"True", "False"}));
        // After loading, the XList position is expected at its first entry.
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
        // Three names with no AList beside them: the load gives neither list rather than names
        // without actions.
        WriteBytes(P("Options/XList"), "a\r\nb\r\nc\r\n");
        LoadList(Folder(), db, lists, hold);
        QVERIFY(lists.XList.Empty() && lists.AList.Empty());
        QCOMPARE(hold.Count(), 0);
        QVERIFY(db.version.empty());

        // A missing VNames: the program list still loads; holding stops at the missing file.
        WriteBytes(P("Data/QSignature.qsm"), "");
        WriteBytes(P("Data/VBase.qsm"), "1\r\n");
        // Three actions for the three names in XList, so the pair now loads.
        WriteBytes(P("Options/AList"), "True\r\nTrue\r\nFalse\r\n");
        LoadList(Folder(), db, lists, hold);
        QCOMPARE(lists.XList.Count(), std::size_t(3));
        QCOMPARE(hold.Count(), 3);
    }

    void garbageIsHarmless()
    {
        // The step 7919 is odd, so each run of 256 values of i gives every byte value once; the
        // junk holds NUL, CR, LF and all high bytes sixteen times over.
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
        // The junk's line breaks split VBase into entries, so some text is still taken as
        // signatures.
        QVERIFY(db.VS.Count() > 0);
        // The first junk line is not accepted as a version, so the version stays empty.
        QVERIFY(db.version.empty());
        // Unreadable content is not a failure for LoadOptions: it still returns a value.
        QVERIFY(LoadOptions(Folder()).has_value());
        // A folder where a file should be reads as missing.
        QFile::remove(P("Options/Options"));
        QDir().mkpath(P("Options/Options"));
        // Unlike the junk file above, a folder in that place gives no value.
        QVERIFY(!LoadOptions(Folder()).has_value());
    }

    void saveRoundTripsByteForByte()
    {
        // These bytes are exactly what a save writes, so loading and saving must give them back
        // unchanged, CR LF endings and letter case included.
        const QByteArray sp = "quarlin-av\r\ninit\r\n";
        const QByteArray x = "firefox\r\nnc\r\n";
        const QByteArray a = "True\r\nFalse\r\n";
        // A title line, then one NAME_True or NAME_False line per flag, in the order AV, SP, RT,
        // DV, SL, ML.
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
        // LoadOptions returns flag and value pairs instead of filling flags; applying each onto
        // default OptionFlags gives the state SaveOptions writes back.
        for (auto [f, v] : *changes)
            flags[f] = v;
        // The files are removed first, so the comparisons below see only what the two saves wrote.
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

    void namesTheFilesCannotHoldAreNotSaved()
    {
        // A name with a line break would come back as two entries and shift
        // every action after it: such a pair is left out, the others stay
        // paired; a comma is kept in quotes.
        ProgramLists lists;
        // Both pairs with line breaks have the action True, so an AList of three False lines shows
        // that those actions were dropped with their names and not shifted onto other names.
        for (auto [x, a] : {std::pair{"first", "False"}, {"zzq\nevil", "True"}, {"a,b", "False"},
                            {"av\r\nzzq", "True"}, {"last", "False"}}) {
            lists.XList.Add(x);
            lists.AList.Add(a);
        }
        lists.SPList.Add("init");
        // SPList has no partner list, so the name with a line feed is dropped on its own.
        lists.SPList.Add("x\ny");
        DatabaseHold hold;
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("first\r\n\"a,b\"\r\nlast\r\n"));
        QCOMPARE(ReadBytes(P("Options/AList")), QByteArray("False\r\nFalse\r\nFalse\r\n"));
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("init\r\n"));
        SignatureDatabase db;
        ProgramLists back;
        // LoadList removes the quotes again, giving a,b as one name.
        LoadList(Folder(), db, back, hold);
        QCOMPARE(back.XList.Items(), (std::vector<std::string>{"first", "a,b", "last"}));
        QCOMPARE(back.AList.Items(), (std::vector<std::string>{"False", "False", "False"}));
    }

    void lfOnlyFilesSaveAsCrLf()
    {
        // Lines ending in LF alone still load as a and b; the save rewrites them with CR LF.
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
        // Saving empty lists removes the old files instead of leaving empty ones.
        QVERIFY(SaveList(Folder(), lists, hold));
        QVERIFY(!QFile::exists(P("Options/SPList")));
        QVERIFY(!QFile::exists(P("Options/XList")));
        QVERIFY(!QFile::exists(P("Options/AList")));

        lists.SPList.Add("init");
        // Only the non-empty list gets a file; XList, still empty, stays absent.
        QVERIFY(SaveList(Folder(), lists, hold));
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("init\r\n"));
        QVERIFY(!QFile::exists(P("Options/XList")));
    }

    void missingOptionsFolderIsCreated()
    {
        // Options/ does not exist yet but the program folder does; both saves must create Options/
        // inside it.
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

    void programFolderIsNeverCreated()
    {
        // Neither this path nor its parent mistyped exists; saving must fail rather than create
        // them.
        const ProgramFolder missing{S(P("mistyped/home"))};
        ProgramLists lists;
        lists.SPList.Add("init");
        DatabaseHold hold;
        std::string error;
        QVERIFY(!SaveOptions(missing, OptionFlags{}, &error));
        // The error text must say the folder does not exist; QVERIFY2 prints it if it does not.
        QVERIFY2(error.find("does not exist") != std::string::npos, error.c_str());
        QVERIFY(!SaveList(missing, lists, hold));
        QVERIFY(!QFileInfo::exists(P("mistyped")));
    }

    void saveKeepsPermissions()
    {
        WriteBytes(P("Options/Options"), "old");
        WriteBytes(P("Options/SPList"), "old");
        // Giving the two files different modes shows that each save carries over its own file's
        // mode, 0600 and 0640, rather than one fixed mode.
        QFile::setPermissions(P("Options/Options"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile::setPermissions(P("Options/SPList"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        ProgramLists lists;
        lists.SPList.Add("init");
        DatabaseHold hold;
        QVERIFY(SaveOptions(Folder(), OptionFlags{}));
        QVERIFY(SaveList(Folder(), lists, hold));
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so the result compares with plain octal modes.
        auto mode = [&](const char* f) {
            struct stat st = {};
            ::stat(qPrintable(P(f)), &st);
            return st.st_mode & 07777;
        };
        QCOMPARE(mode("Options/Options"), 0600u);
        QCOMPARE(mode("Options/SPList"), 0640u);
    }

    void everyFailedFileIsNamed()
    {
        // Folders standing where files go: no rename can replace them, not even root's.
        QVERIFY(QDir().mkpath(P("Options/SPList/in")));
        // A folder named XList.new blocks the new XList, so the pair save fails before anything of
        // the pair is replaced; SPList fails separately.
        QVERIFY(QDir().mkpath(P("Options/XList.new/in")));
        WriteBytes(P("Options/XList"), "old\r\n");
        ProgramLists lists;
        lists.SPList.Add("init");
        lists.XList.Add("new");
        lists.AList.Add("True");
        DatabaseHold hold;
        std::string error;
        QVERIFY(!SaveList(Folder(), lists, hold, &error));
        // Both names must appear, so the save goes on after the first failure and reports every
        // file that failed.
        QVERIFY2(error.find("SPList") != std::string::npos && error.find("XList") != std::string::npos, error.c_str());
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("old\r\n"));
        // With no AList and no ListPair.commit marker, the pair is not half committed, and the old
        // XList stays whole.
        QVERIFY(!QFile::exists(P("Options/AList")) && !QFile::exists(P("Options/ListPair.commit")));
    }

    void tidyFinishesOrUndoesAnInterruptedSave()
    {
        // With the marker the new pair is complete: it is put in place.
        WriteBytes(P("Options/XList"), "old\r\n");
        // Both .new files plus the ListPair.commit marker mean both new files were complete; the
        // tidy renames them over the old pair and removes the marker.
        WriteBytes(P("Options/AList"), "True\r\n");
        WriteBytes(P("Options/XList.new"), "new\r\n");
        WriteBytes(P("Options/AList.new"), "False\r\n");
        WriteBytes(P("Options/ListPair.commit"), "");
        TidyProgramFolder(Folder());
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("new\r\n"));
        QCOMPARE(ReadBytes(P("Options/AList")), QByteArray("False\r\n"));
        QVERIFY(!QFile::exists(P("Options/ListPair.commit")));
        // Half renamed when the crash came: the rest follows.
        WriteBytes(P("Options/AList.new"), "True\r\n");
        // XList.new is gone, as if its rename had already happened; with the marker back, the tidy
        // renames the remaining AList.new.
        WriteBytes(P("Options/ListPair.commit"), "");
        TidyProgramFolder(Folder());
        QCOMPARE(ReadBytes(P("Options/AList")), QByteArray("True\r\n"));
        // Without the marker the new files were never complete: they go.
        WriteBytes(P("Options/XList.new"), "half");
        // There is no marker now, so the tidy deletes XList.new and leaves XList as it was.
        TidyProgramFolder(Folder());
        QVERIFY(!QFile::exists(P("Options/XList.new")));
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("new\r\n"));
    }

    void tidyRemovesOurLeftoversOnly()
    {
        // To be removed: a name the save writes (Options, XList, AList.new), then .tmp- and ten
        // digits or lowercase letters.
        for (const char* f : {"Options.tmp-0123456789", "XList.tmp-abcdefghij", "AList.new.tmp-zzzzzzzzzz"})
            WriteBytes(P("Options/") + f, "x");
        // To be kept: notes is not a name the save writes, short is not ten characters, uppercase
        // letters do not match, and Options is the real file.
        for (const char* f : {"notes.tmp-0123456789", "Options.tmp-short", "Options.tmp-ABCDEFGHIJ", "Options"})
            WriteBytes(P("Options/") + f, "x");
        TidyProgramFolder(Folder());
        QCOMPARE(QDir(P("Options")).entryList(QDir::Files, QDir::Name),
                 (QStringList{"Options", "Options.tmp-ABCDEFGHIJ", "Options.tmp-short", "notes.tmp-0123456789"}));
    }

    void crashDuringSaveLeavesOldOrNew()
    {
        // A program saving in a loop is killed at random moments; after the
        // start-up tidy every file is whole, and names and actions are in step.
        QVERIFY(QDir().mkpath(P("Options")));
        {
            // One save finished before the first trial.
            QProcess p;
            // SAVE_LOOP is run with the temporary folder and an entry count of 3000; waiting for
            // its first output means it has started.
            p.start(QStringLiteral(SAVE_LOOP), {dir_.path(), "3000"});
            QVERIFY(p.waitForReadyRead(10000));
            QTRY_VERIFY(QFile::exists(P("Options/AList")));
            p.kill();
            QVERIFY(p.waitForFinished(10000));
        }
        // A fixed seed makes the kill delays, 0 to 39 ms, the same on every run, so a failure can
        // be repeated.
        std::mt19937 rng(7);
        QSet<QString> seen;
        for (int trial = 0; trial < 60; ++trial) {
            QProcess p;
            p.start(QStringLiteral(SAVE_LOOP), {dir_.path(), "3000"});
            QVERIFY(p.waitForReadyRead(10000));
            QTest::qSleep(static_cast<int>(rng() % 40));
            p.kill();
            QVERIFY(p.waitForFinished(10000));

            // The tidy runs first, as at start-up, and must leave whole files before anything is
            // loaded.
            TidyProgramFolder(Folder());
            SignatureDatabase db;
            ProgramLists lists;
            DatabaseHold hold;
            LoadList(Folder(), db, lists, hold);
            const QByteArray options = ReadBytes(P("Options/Options"));
            // The options file must match one of two whole states, ML set or AV set, never a mix
            // of them or part of a file.
            OptionFlags old, now;
            old.ML = true;
            now.AV = true;
            QVERIFY2(options == QByteArray::fromStdString(FormatOptions(old)) ||
                         options == QByteArray::fromStdString(FormatOptions(now)),
                     options.constData());
            QCOMPARE(lists.XList.Count(), std::size_t(3000));
            QCOMPARE(lists.AList.Count(), std::size_t(3000));
            QCOMPARE(lists.SPList.Count(), std::size_t(3000));
            // Index 8 is the character after "program-", so for "program-1-0" it is '1' and every
            // action must be False; any other version character means True.
            const char version = lists.XList.Item(0)[8];
            const std::string action = version == '1' ? "False" : "True";
            for (std::size_t i = 0; i < 3000; ++i) {
                QCOMPARE(lists.XList.Item(i), "program-" + std::string(1, version) + "-" + std::to_string(i));
                QCOMPARE(lists.AList.Item(i), action);
            }
            seen << QString(QChar(version));
            // No .tmp- file may survive the tidy.
            QCOMPARE(QDir(P("Options")).entryList(QDir::Files).filter(".tmp-"), QStringList());
        }
        QCOMPARE(seen.size(), 2); // both versions were caught
    }

    void theNewestDatabaseIsRead()
    {
        // The user's folder reads the machine's, the shipped or the user's own
        // database, whichever is newest; on equal versions the earlier folder.
        struct Case {
            // Each case gives the version written in the machine, shipped and own folders, with
            // nullptr for no database there, and the folder that should be read.
            const char *machine, *shipped, *own, *read;
        } cases[] = {
            {"6", "5", nullptr, "machine"}, // the timer's update reaches every user at once
            {"5", "6", "5", "shipped"},     // a newer package before the timer's next run
            {"6", "5", "7", "own"},         // the user's own update got further
            {"6", "6", "6", "machine"},
            {nullptr, "1", nullptr, "shipped"}, // before the machine's first update
            {"x", "1", nullptr, "shipped"},     // a version that is no number is no newer
        };
        for (const Case& c : cases) {
            QDir(P("")).removeRecursively();
            QDir().mkpath(P(""));
            // The database folders are listed as machine, shipped, own; that order settles ties
            // between equal versions, as in the 6/6/6 case.
            const ProgramFolder user{S(P("own")), {S(P("machine")), S(P("shipped")), S(P("own"))}, S(P("etc")), true};
            for (auto [folder, version] : {std::pair{"machine", c.machine}, std::pair{"shipped", c.shipped},
                                           std::pair{"own", c.own}}) {
                if (!version)
                    continue;
                WriteBytes(P(QString(folder) + "/Data/Version.qsm"), QByteArray(version) + "\r\n");
                WriteBytes(P(QString(folder) + "/Data/VBase.qsm"), "1\r\n");
                // Each VNames holds From- followed by its folder name, so the loaded name shows
                // which database was read.
                WriteBytes(P(QString(folder) + "/Data/VNames.qsm"), QByteArray("From-") + folder + "\r\n");
            }
            // On failure the message gives the three versions, with a dash for a folder without a
            // database.
            const QByteArray what = QByteArray(c.machine ? c.machine : "-") + "/" + c.shipped + "/" + (c.own ? c.own : "-");
            QVERIFY2(user.Database() == std::filesystem::path(S(P(c.read))) / "Data", what);
            SignatureDatabase db;
            ProgramLists lists;
            DatabaseHold hold;
            LoadList(user, db, lists, hold);
            QVERIFY2(db.VN.Count() == 1 && db.VN.Item(0) == std::string("From-") + c.read, what);
            // VersionLines must name the Data folder it reads, followed by a closing parenthesis.
            QVERIFY2(QString::fromStdString(VersionLines("x", user)).contains(P(c.read) + "/Data)"), what);
        }
        // A folder of its own reads its own Data/, there or not.
        QCOMPARE(ProgramFolder{S(P("alone"))}.Database(), std::filesystem::path(S(P("alone"))) / "Data");
    }

    void installedOrOneFolder()
    {
        // Installed under a prefix: settings and state beside it (the package's
        // /usr gives /etc and /var/lib, which the package test sees); a build or
        // unpacked folder, with Data/ beside the programs, is one folder.
        const std::filesystem::path opt = S(P("opt"));
        // Both lib/quarlin-av and a lib folder with one more level between count as an
        // installation under the prefix opt.
        for (const char* exe : {"opt/lib/quarlin-av/quarlin-scan", "opt/lib/x86_64-linux-gnu/quarlin-av/quarlin-scan"}) {
            const Installation in = InstallationOf(S(P(exe)));
            QVERIFY2(in.Installed(), exe);
            // Shipped data, settings and machine state go under share, etc and var/lib of the same
            // prefix, each in a quarlin-av folder.
            QCOMPARE(in.shipped, opt / "share" / "quarlin-av");
            QCOMPARE(in.settings, opt / "etc" / "quarlin-av");
            QCOMPARE(in.machine, opt / "var" / "lib" / "quarlin-av");
        }
        // With Data/Version.qsm beside the executable, the same path is taken as one folder
        // instead of an installation.
        WriteBytes(P("opt/lib/quarlin-av/Data/Version.qsm"), "1\r\n");
        QCOMPARE(InstallationOf(S(P("opt/lib/quarlin-av/quarlin-scan"))).folder, opt / "lib" / "quarlin-av");
        // A folder without an installed shape is one folder, the executable's own.
        QCOMPARE(InstallationOf(S(P("build/quarlin-scan"))).folder, std::filesystem::path(S(P("build"))));
    }

    void updateSettingsComeFromOneFolder()
    {
        // Server, key and time limit come together: from the user's Options/
        // when it names a server of its own, else from the machine's settings.
        const ProgramFolder user{S(P("own")), {S(P("own"))}, S(P("etc")), true};
        // The two folders differ in the last argument: the user folder may take settings from its
        // own Options/, while the machine folder ignores a server named in var/Options.
        const ProgramFolder machine{S(P("var")), {S(P("var"))}, S(P("etc")), false};
        const auto etc = std::filesystem::path(S(P("etc")));
        const auto own = std::filesystem::path(S(P("own"))) / "Options";
        // No server is named in own Options/, so even the key comes from etc.
        QCOMPARE(user.UpdateSetting("UpdateKey"), etc / "UpdateKey");
        // What an earlier version copied into every user's folder: no server.
        WriteBytes(P("own/Options/UpdateServer"), "http://update.quarlin-av.invalid\r\n");
        // This address is one that NamesUpdateServer rejects, so it does not count as the user's
        // own server.
        QCOMPARE(user.UpdateSetting("UpdateServer"), etc / "UpdateServer");
        WriteBytes(P("own/Options/UpdateServer"), "http://mine.example:8080\r\n");
        QCOMPARE(user.UpdateSetting("UpdateServer"), own / "UpdateServer");
        // Once own Options/ names a server, the key and the time limit come from there too, even
        // though neither file exists.
        QCOMPARE(user.UpdateSetting("UpdateKey"), own / "UpdateKey");
        QCOMPARE(user.UpdateSetting("UpdateTimeLimit"), own / "UpdateTimeLimit");
        WriteBytes(P("var/Options/UpdateServer"), "http://mine.example\r\n");
        // The machine folder stays with etc, although var/Options names a real server.
        QCOMPARE(machine.UpdateSetting("UpdateServer"), etc / "UpdateServer");
        // A folder of its own keeps everything in its Options/.
        QCOMPARE(ProgramFolder{S(P("alone"))}.UpdateSetting("UpdateKey"),
                 std::filesystem::path(S(P("alone"))) / "Options" / "UpdateKey");
        // Rejected: hosts under the .invalid domain, with or without a port and path, an empty
        // string, and a scheme with no host.
        for (const char* address : {"http://a.invalid", "https://x.y.invalid:80/", "", "http://"})
            QVERIFY2(!NamesUpdateServer(address), address);
        // Accepted: a plain host name, an IPv4 address with a port, and https; a host that only
        // starts with the word invalid is not under the .invalid domain.
        for (const char* address : {"http://update.example.org", "http://127.0.0.1:8080", "https://invalid.example"})
            QVERIFY2(NamesUpdateServer(address), address);
    }

    void secondStartLeavesARunningUpdateAlone()
    {
        // An update of the user's database is building its new database when
        // the program starts again: the tidy leaves its folders alone; once it
        // is over, it removes them.
        const ProgramFolder own{S(P("own"))};
        // Data/ holds the current database; Data.new and Data.download hold what the update is
        // building.
        WriteBytes(P("own/Data/Version.qsm"), "5\r\n");
        WriteBytes(P("own/Data.new/VNames.qsm"), "being built");
        WriteBytes(P("own/Data.download/13.vsx"), "downloaded");
        {
            // Holding the update lock makes the tidy see an update in progress and keep both work
            // folders.
            const FileLock running(own.UpdateLock());
            QVERIFY(running.Held());
            TidyProgramFolder(own);
            QCOMPARE(ReadBytes(P("own/Data.new/VNames.qsm")), QByteArray("being built"));
            QCOMPARE(ReadBytes(P("own/Data.download/13.vsx")), QByteArray("downloaded"));
        }
        // Once running has gone out of scope, the tidy is expected to remove both work folders and
        // keep Data/.
        TidyProgramFolder(own);
        QVERIFY(!QFile::exists(P("own/Data.new")));
        QVERIFY(!QFile::exists(P("own/Data.download")));
        QCOMPARE(ReadBytes(P("own/Data/Version.qsm")), QByteArray("5\r\n"));
    }

    void failedSaveKeepsTheOldFile()
    {
        // Root ignores folder permissions, so the save would succeed and the failure path could
        // not be checked.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        WriteBytes(P("Options/Options"), "old");
        // Without write permission on Options/, no new file can be created there, so the save
        // fails without touching Options/Options.
        QFile::setPermissions(P("Options"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        std::string error;
        QVERIFY(!SaveOptions(Folder(), OptionFlags{}, &error));
        QVERIFY(!error.empty());
        // Write permission comes back before reading, which also lets the temporary folder be
        // removed afterwards.
        QFile::setPermissions(P("Options"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(ReadBytes(P("Options/Options")), QByteArray("old"));
    }

    void largeDatabase()
    {
        // Well past the old 16-bit limits.
        QByteArray vs, vn;
        // 100000 entries and version 70000 both exceed 65535.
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
        // IndexOf finds a signature by its text; value() on an empty result throws, which ends the
        // slot with an error.
        QCOMPARE(db.VS.IndexOf("-99999").value(), std::size_t(99999));
        QCOMPARE(QString::fromStdString(db.version), QString("70000"));
    }
};

QTEST_GUILESS_MAIN(TstStateFiles)
#include "tst_state_files.moc"
