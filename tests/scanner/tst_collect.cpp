// Collecting program files under real folder trees.

#include "scanner/collect.h"
#include "scanner/drives.h"
#include "scanner/file_signature.h"
#include "scanner/wildcard.h"
#include "store/file_io.h"
#include "testutil.h"

#include <QtTest>

#include <QTemporaryFile>

#include <fnmatch.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace qav::QScan_Module;
using namespace qavtest;

// Checks file name matching, the listing of folders and the collection of program files on real
// trees, along with the mount table parsing used to choose drives.
class TstCollect : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    // folder is taken by value because CollectFiles changes the string it is given (it adds a
    // trailing slash). The temporary folder and its slash are cut from each result, so results
    // compare as relative paths.
    QStringList Collect(QString folder, const char* patterns = "*.exe;*.com")
    {
        std::string f = S(folder);
        std::vector<std::string> files;
        CollectFiles(f, patterns, files);
        QStringList out;
        for (const auto& p : files)
            out << QString::fromStdString(p).mid(dir_.path().size() + 1);
        return out;
    }

private slots:
    // Removing and recreating the folder gives each test an empty tree.
    void init()
    {
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
    }

    // Each row is checked against both MatchPattern and fnmatch with FNM_CASEFOLD, so the two must
    // agree on every row.
    void match_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("ext") << "*.exe"
                             << "a.exe" << true;
        QTest::newRow("ext any case") << "*.exe"
                                      << "SETUP.EXE" << true;
        QTest::newRow("mixed case") << "*.com"
                                    << "x.Com" << true;
        QTest::newRow("other ext") << "*.exe"
                                   << "a.exe.txt" << false;
        QTest::newRow("no ext") << "*.exe"
                                << "exe" << false;
        // Without FNM_PERIOD a leading dot is an ordinary character, so a star matches the empty
        // text before it.
        QTest::newRow("only ext") << "*.exe"
                                  << ".exe" << true;
        QTest::newRow("question") << "a?c"
                                  << "abc" << true;
        QTest::newRow("question needs a char") << "a?c"
                                               << "ac" << false;
        QTest::newRow("star") << "*"
                              << "anything" << true;
        QTest::newRow("empty pattern") << ""
                                       << "a" << false;
        // The first star must give back characters: it stops at the first a, then has to stretch
        // to the second a before b can end the name.
        QTest::newRow("backtracking") << "*a*b"
                                      << "xaxxab" << true;
    }
    void match()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(MatchPattern(S(pattern), S(name)), matches);
        QCOMPARE(::fnmatch(qPrintable(pattern), qPrintable(name), FNM_CASEFOLD) == 0, matches);
    }

    // The fixed seed makes every run draw the same cases. The loop stops after 10 disagreements,
    // so a broken matcher gives a short list and not up to 300000 lines.
    void matchesLikeTheCLibrary()
    {
        // Random patterns and names over the characters that mean something
        // to the matcher: the same answers as fnmatch ignoring ASCII case.
        std::mt19937 rng(20261213);
        // Both alphabets mix letters of both cases with the bracket, negation, range, escape and
        // class characters.
        const std::string pa = "aBx*?[]!^-\\:.=", na = "aAbBx*?[]-\\.:";
        QStringList wrong;
        for (int i = 0; i < 300000 && wrong.size() < 10; ++i) {
            std::string p, n;
            // Patterns have 0 to 8 random characters. One in four also starts with a bracket
            // expression holding a character class, and that expression closes only if a later
            // random ']' closes it.
            for (int k = rng() % 9; k > 0; --k)
                p += pa[rng() % pa.size()];
            if (rng() % 4 == 0)
                p.insert(0, rng() % 2 ? "[[:alpha:]" : "[[:upper:]");
            // Names have 0 to 6 characters.
            for (int k = rng() % 7; k > 0; --k)
                n += na[rng() % na.size()];
            if (MatchPattern(p, n) != (::fnmatch(p.c_str(), n.c_str(), FNM_CASEFOLD) == 0))
                wrong << QString::fromStdString(p + " / " + n);
        }
        QCOMPARE(wrong, QStringList());
    }

    // FNX must return what follows the last slash: the whole text when there is no slash, and an
    // empty string when the path ends with a slash.
    void fnx_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("one folder") << "/usr/prog.exe"
                                    << "prog.exe";
        QTest::newRow("bare name") << "prog.exe"
                                   << "prog.exe";
        QTest::newRow("ends with slash") << "/usr/bin/"
                                         << "";
        QTest::newRow("17 slashes") << "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/file"
                                    << "file";
    }
    void fnx()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(FNX(S(path))), name);
    }

    // The expected order shows how collection works: within a folder, files come grouped by
    // pattern in the order the patterns are listed, each group sorted by byte value (so C.EXE
    // precedes a.exe), then each subfolder in turn. In sub2, z.exe therefore comes before w.COM.
    // dir.exe is a folder and is descended into, never returned as a file.
    void preOrderGroupedByPattern()
    {
        for (const char* f :
             {"b.com", "a.exe", "C.EXE", "readme.txt", "sub1/x.exe", "sub1/deep/y.com", "sub2/z.exe", "sub2/w.COM"})
            WriteBytes(dir_.path() + "/" + f, "x");
        QDir().mkpath(dir_.path() + "/empty");
        QDir().mkpath(dir_.path() + "/dir.exe/in");
        WriteBytes(dir_.path() + "/dir.exe/in/q.exe", "x");
        const QStringList want = {"C.EXE",      "a.exe",           "b.com",      "dir.exe/in/q.exe",
                                  "sub1/x.exe", "sub1/deep/y.com", "sub2/z.exe", "sub2/w.COM"};
        QCOMPARE(Collect(dir_.path()), want);
        QCOMPARE(Collect(dir_.path() + "/"), want); // trailing slash or not

        std::vector<std::string> names;
        // A repeated pattern lists its files twice, and the empty piece between the two semicolons
        // adds nothing.
        ListFiles(S(dir_.path()), "*.exe;*.exe;;*.txt", names);
        QCOMPARE(names, (std::vector<std::string>{"C.EXE", "a.exe", "C.EXE", "a.exe", "readme.txt"}));
        // ListSubfolders and ListFiles replace what the vector held, unlike CollectFiles, which
        // appends.
        ListSubfolders(S(dir_.path()), names);
        QCOMPARE(names, (std::vector<std::string>{"dir.exe", "empty", "sub1", "sub2"}));
        ListFiles(S(dir_.path() + "/sub2"), "", names); // empty pattern text means "*"
        QCOMPARE(names, (std::vector<std::string>{"w.COM", "z.exe"}));
    }

    void walkerStepsAndStops()
    {
        // One directory entry per step: the files of a folder arrive when its
        // last entry has been read, and a stopped walk adds nothing more.
        for (const char* f : {"a.exe", "b.txt", "c.com", "sub/d.exe", "sub/e.exe"})
            WriteBytes(dir_.path() + "/" + f, "x");
        // The root holds a.exe, b.txt, c.com and sub; reading those four entries takes four steps,
        // and the fifth step finishes the folder and delivers a.exe and c.com.
        FileWalker walker(S(dir_.path()), "*.exe;*.com");
        std::vector<ScanTarget> files;
        int steps = 0;
        while (files.empty() && walker.Step(files))
            ++steps;
        QCOMPARE(steps, 5); // four entries read, then the folder finished
        QCOMPARE(files.size(), std::size_t(2));
        // After Stop, Step returns false and leaves the vector as it was.
        walker.Stop();
        QVERIFY(walker.Done());
        QVERIFY(!walker.Step(files));
        QCOMPARE(files.size(), std::size_t(2));

        // A whole walk yields 4 files, with the root's files before those of sub, so sub/e.exe
        // comes last.
        FileWalker whole(S(dir_.path()), "*.exe;*.com");
        std::vector<ScanTarget> all;
        while (whole.Step(all)) {
        }
        QCOMPARE(all.size(), std::size_t(4));
        QVERIFY(QString::fromStdString(all.back().path).endsWith("/sub/e.exe"));
    }

    // CollectFiles keeps what is already in the vector and adds the trailing slash to the folder
    // string it was given. An empty folder and a missing one both yield nothing.
    void appendsToWhatIsThere()
    {
        WriteBytes(dir_.path() + "/a.exe", "x");
        std::string f = S(dir_.path());
        std::vector<std::string> files{"kept"};
        CollectFiles(f, "*.exe", files);
        QCOMPARE(files.size(), std::size_t(2));
        QCOMPARE(files[0], std::string("kept"));
        QCOMPARE(QString::fromStdString(f), dir_.path() + "/"); // folder gets its slash
        QDir().mkpath(dir_.path() + "/nothing");
        QCOMPARE(Collect(dir_.path() + "/nothing"), QStringList{});
        QCOMPARE(Collect(dir_.path() + "/missing"), QStringList{});
    }

    // loop points back up the tree and self.exe links to a folder while looking like a program;
    // neither is followed. link.exe links to a file and is collected.
    void linksToFoldersAreNotFollowed()
    {
        WriteBytes(dir_.path() + "/t/a.exe", "x");
        WriteBytes(dir_.path() + "/real.exe", "x");
        QVERIFY(QFile::link(dir_.path(), dir_.path() + "/t/loop"));            // back up the tree
        QVERIFY(QFile::link(dir_.path() + "/t", dir_.path() + "/t/self.exe")); // a folder link named like a program
        QVERIFY(QFile::link(dir_.path() + "/real.exe", dir_.path() + "/t/link.exe"));
        QCOMPARE(Collect(dir_.path()), (QStringList{"real.exe", "t/a.exe", "t/link.exe"}));
    }

    // 1500 nested folders named d. top.exe still comes first because a folder's own files precede
    // its subfolders.
    void deepTree()
    {
        // Far deeper than any recursion-friendly depth would allow comfortably.
        QString path = dir_.path();
        for (int i = 0; i < 1500; ++i)
            path += "/d";
        QVERIFY(QDir().mkpath(path));
        WriteBytes(path + "/bottom.exe", "x");
        WriteBytes(dir_.path() + "/top.exe", "x");
        const QStringList got = Collect(dir_.path());
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0], QString("top.exe"));
        QVERIFY(got[1].endsWith("/d/bottom.exe"));
    }

    // Linux limits a path to 4096 bytes; FileLength, FileSignature and DeleteFile must still work
    // on this longer path, and once the file is deleted nothing is collected.
    void pathsPastTheSystemLimit()
    {
        // 20 folders of 250 characters: a path of over 5,000 bytes.
        const QString deep = MakeDeepFile(dir_.path(), 20, 250, "bottom.exe", "abc");
        QVERIFY(deep.size() > 5000);
        const QStringList got = Collect(dir_.path());
        QCOMPARE(got.size(), 1);
        QCOMPARE(dir_.path() + "/" + got[0], deep);
        QCOMPARE(qav::FileLength(S(deep)).value_or(0), std::uint64_t(3));
        QCOMPARE(QString::fromStdString(FileSignature(S(deep))), QString("891568578"));
        QVERIFY(qav::DeleteFile(S(deep)));
        QCOMPARE(Collect(dir_.path()), QStringList{});
    }

    // Root can list any folder, so the skip test means nothing as root. Permissions are restored
    // before the comparison, because a failed QCOMPARE returns at once and the folder would
    // otherwise stay unlistable for removal.
    void unreadableFolderIsSkipped()
    {
        if (::geteuid() == 0)
            QSKIP("root reads every folder");
        WriteBytes(dir_.path() + "/a/x.exe", "x");
        WriteBytes(dir_.path() + "/b/y.exe", "x");
        QFile::setPermissions(dir_.path() + "/a", QFileDevice::WriteOwner);
        const QStringList got = Collect(dir_.path());
        QFile::setPermissions(dir_.path() + "/a",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(got, QStringList{"b/y.exe"});
    }

    // The st_dev values tell whether /dev/shm is mounted apart from /dev. The same walk over /dev
    // must find the marker file normally and miss it once the walker stays on one file system.
    void staysOnOneFileSystem()
    {
        // /dev/shm is a filesystem of its own below /dev wherever it exists.
        struct stat dev {
        }, shm{};
        if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev ||
            ::access("/dev/shm", W_OK) != 0)
            QSKIP("no separate, writable /dev/shm here");
        // open() creates the file, whose name ends in .exe so the walker's pattern matches it.
        QTemporaryFile mark("/dev/shm/quarlin-XXXXXX.exe");
        QVERIFY(mark.open());
        const std::string path = S(mark.fileName()); // named from here on
        auto found = [&](bool oneFileSystem) {
            FileWalker walker("/dev", "quarlin-*.exe");
            if (oneFileSystem)
                walker.StayOnOneFileSystem();
            std::vector<ScanTarget> files;
            while (walker.Step(files)) {
            }
            return std::any_of(files.begin(), files.end(), [&](const ScanTarget& t) { return t.path == path; });
        };
        QVERIFY(found(false));
        QVERIFY(!found(true));
    }

    // Of sixteen lines, five drives remain. proc, sysfs, cgroup2, devtmpfs, devpts and squashfs
    // mounts are dropped, as is /run. The garbage line, the relative mount point and the line
    // without its lone dash are ignored. \040 decodes to a space, and the later of the two /data
    // mounts wins.
    void mountTable()
    {
        const char* table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
                            "24 22 0:22 / /sys rw - sysfs sysfs rw\n"
                            "25 24 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                            "26 22 0:5 / /dev rw - devtmpfs udev rw\n"
                            "27 26 0:24 / /dev/pts rw - devpts devpts rw\n"
                            "28 22 0:25 / /run rw - tmpfs tmpfs rw\n"
                            "29 22 0:26 / /tmp rw - tmpfs tmpfs rw\n"
                            "30 22 8:17 / /media/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
                            "31 22 0:40 / /mnt/share rw master:5 shared:7 - nfs4 server:/export rw\n"
                            "32 22 8:18 / /data rw - ext4 /dev/sdc1 rw\n"
                            "33 22 8:19 / /data rw - xfs /dev/sdc2 rw\n"
                            "garbage line\n"
                            "34 22 8:20 / relative rw - ext4 /dev/sdd1 rw\n"
                            "35 22 8:21 / /no-dash rw ext4 /dev/sde1 rw\n"
                            "36 22 7:1 / /snap/core/1 ro - squashfs /dev/loop1 ro";
        QStringList entries;
        for (const Drive& d : ScannableDrives(ParseMountTable(table)))
            entries << QString::fromStdString(DriveEntry(d));
        QCOMPARE(entries, (QStringList{"/ [ext4]", "/tmp [tmpfs]", "/media/USB Stick [vfat]", "/mnt/share [nfs4]",
                                       "/data [xfs]"}));
        // When a drive has a label, the label is shown in the brackets in place of the type.
        Drive labelled{"/media/x", "vfat", "/dev/sdb1", "MY DISK"};
        QCOMPARE(QString::fromStdString(DriveEntry(labelled)), QString("/media/x [MY DISK]"));
        // Empty text and text made only of dashes both parse to no drives.
        QVERIFY(ParseMountTable("").empty());
        QVERIFY(ParseMountTable(std::string(100000, '-')).empty());
        // This machine's own table has at least its root.
        const auto mine = ListDrives();
        QVERIFY(std::any_of(mine.begin(), mine.end(), [](const Drive& d) { return d.mountPoint == "/"; }));
        QVERIFY(std::none_of(mine.begin(), mine.end(), [](const Drive& d) { return d.type == "proc"; }));
    }
};

QTEST_GUILESS_MAIN(TstCollect)
#include "tst_collect.moc"
