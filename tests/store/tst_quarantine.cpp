// The quarantine on real folders: moves on one filesystem and across two
// (a tmpfs the test mounts in its own mount namespace), restores, the cases
// a move or a restore must refuse, and kill -9 at random moments.

#include "store/quarantine.h"
#include "testutil.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qav;
using namespace qavtest;

namespace {

// Builds the details each move stores; movesAndRestores checks they come back unchanged from List.
QuarantineRecord About(const char* virus = "Test.Virus")
{
    QuarantineRecord r;
    r.virus = virus;
    r.signature = "-123";
    r.by = "drive scan";
    return r;
}

// Gives the permission bits, setuid, setgid and sticky included, of the path itself without
// following a link; a missing path gives 0.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// Each slot starts from an empty dir_ (see init); slots that need a second filesystem mount a
// tmpfs at P("other"), which is only possible with mount rights, and skip otherwise.
class TstQuarantine : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString P(const QString& rel) const { return dir_.path() + "/" + rel; }
    // Tracks whether a mount is in place so init and cleanupTestCase know to detach it.
    bool other_ = false; // a tmpfs of the test's own at P("other")

    // Another filesystem; false where the test cannot mount one.
    bool MountOther(const char* options = "size=16m")
    {
        // Any earlier mount is detached first, so a second call with other options replaces it
        // rather than stacking on top.
        QDir().mkpath(P("other"));
        ::umount2(QFile::encodeName(P("other")).constData(), MNT_DETACH);
        // mount fails without the rights to mount, and then the caller skips.
        other_ = ::mount("tmpfs", QFile::encodeName(P("other")).constData(), "tmpfs", 0, options) == 0;
        return other_;
    }

private slots:
    // Runs before every slot: the mount goes first, since removeRecursively would otherwise walk
    // into the tmpfs, then the temporary folder is wiped and made again.
    void init()
    {
        if (other_)
            ::umount2(QFile::encodeName(P("other")).constData(), MNT_DETACH);
        other_ = false;
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
    }

    // init only runs before slots, so the mount left by the last slot is detached here.
    void cleanupTestCase()
    {
        if (other_)
            ::umount2(QFile::encodeName(P("other")).constData(), MNT_DETACH);
    }

    void movesAndRestores_data()
    {
        QTest::addColumn<bool>("across");
        QTest::addColumn<uint>("mode");
        QTest::newRow("one filesystem") << false << 0751u;
        QTest::newRow("another filesystem") << true << 0751u;
        // Set again after the owner (whose change clears them).
        QTest::newRow("setuid") << false << 04755u;
        // The setgid row also crosses filesystems, so the copying path must put the special bits
        // back too.
        QTest::newRow("setgid, another filesystem") << true << 02755u;
    }

    void movesAndRestores()
    {
        QFETCH(bool, across);
        QFETCH(uint, mode);
        if (across && !MountOther())
            QSKIP("cannot mount a tmpfs here");
        // A name with a line break, a tab and bytes of no character set.
        const QString folder = across ? P("other/in") : P("in");
        // 0xff is no valid UTF-8; the check on originalPath below shows the name's bytes come back
        // unchanged through decodeName and encodeName.
        const QByteArray name = QByteArray("vir\nus\t\xff\x01.exe");
        const QString file = folder + "/" + QFile::decodeName(name);
        WriteBytes(file, "MZ virus body");
        ::chmod(QFile::encodeName(file).constData(), mode);
        // Access time is left as it is (UTIME_OMIT); modification time is set to 1500000000 s and
        // 123456789 ns, so the record can be checked to the nanosecond.
        const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
        ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0);

        Quarantine q(S(P("q")));
        std::string why;
        QuarantineRecord moved;
        QCOMPARE(q.MovePath(S(file), About(), &why, &moved), QuarantineResult::Moved);
        QVERIFY2(why.empty(), why.c_str());
        QVERIFY(!QFileInfo::exists(file));
        // The quarantine folder is created owner-only.
        QCOMPARE(ModeOf(P("q")), mode_t(0700));
        const QString content = QString::fromStdString(q.ContentOf(moved.id).string());
        QCOMPARE(ReadBytes(content), QByteArray("MZ virus body"));
        QCOMPARE(ModeOf(content), mode_t(0400)); // cannot run where it lies

        const auto list = q.List();
        QCOMPARE(list.size(), std::size_t(1));
        const QuarantineRecord& r = list[0];
        QCOMPARE(r.id, moved.id);
        QCOMPARE(QByteArray::fromStdString(r.originalPath), QFile::encodeName(file));
        QCOMPARE(r.mode, mode);
        // 13 is the length of "MZ virus body".
        QCOMPARE(r.size, 13u);
        QCOMPARE(r.virus, std::string("Test.Virus"));
        QCOMPARE(r.signature, std::string("-123"));
        QCOMPARE(r.by, std::string("drive scan"));
        QCOMPARE(r.mtimeSec, 1500000000);
        QCOMPARE(r.mtimeNsec, 123456789);
        QCOMPARE(r.sha256.empty(), !across); // a copy is checked by its SHA-256

        std::string to;
        // An empty destination restores to originalPath.
        QVERIFY2(q.Restore(r.id, "", &why, &to), why.c_str());
        QCOMPARE(ReadBytes(file), QByteArray("MZ virus body"));
        QCOMPARE(ModeOf(file), mode_t(mode));
        QFileInfo info(file);
        QCOMPARE(info.lastModified().toSecsSinceEpoch(), 1500000000);
        QVERIFY(q.List().empty());
        // After the restore nothing of the entry is left, hidden files included.
        QCOMPARE(QDir(P("q")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void moveTakesOnlyTheFileJudged()
    {
        Quarantine q(S(P("q")));
        std::string why;
        WriteBytes(P("in/a.exe"), "judged");
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(P("in/a.exe")).constData(), &st), 0);
        // The identity is taken before the rename, so it describes the file that now lies at
        // old.exe.
        const FileIdentity judged = IdentityOfStat(st, 0);
        // Another file took its name: it stays.
        QVERIFY(QFile::rename(P("in/a.exe"), P("in/old.exe")));
        WriteBytes(P("in/a.exe"), "another");
        const int dir = ::open(QFile::encodeName(P("in")).constData(), O_RDONLY | O_DIRECTORY);
        // The name now belongs to a file of another identity, so the move is refused and the newer
        // file stays.
        QCOMPARE(q.Move(dir, "a.exe", S(P("in/a.exe")), judged, About(), &why), QuarantineResult::Refused);
        QCOMPARE(ReadBytes(P("in/a.exe")), QByteArray("another"));
        // A link is not followed, and is not moved.
        QVERIFY(QFile::link(P("in/old.exe"), P("in/link.exe")));
        // Refused even with an empty identity: the link is left in place and its target is
        // untouched.
        QCOMPARE(q.Move(dir, "link.exe", S(P("in/link.exe")), {}, About(), &why), QuarantineResult::Refused);
        QVERIFY(QFileInfo(P("in/link.exe")).isSymLink());
        QCOMPARE(ReadBytes(P("in/old.exe")), QByteArray("judged"));
        // A name that no longer exists gives AlreadyGone rather than Refused.
        QCOMPARE(q.Move(dir, "gone.exe", S(P("in/gone.exe")), {}, About(), &why), QuarantineResult::AlreadyGone);
        ::close(dir);
        // What is in the quarantine stays in its entry.
        WriteBytes(P("in/b.exe"), "in quarantine");
        QuarantineRecord m;
        QCOMPARE(q.MovePath(S(P("in/b.exe")), About(), &why, &m), QuarantineResult::Moved);
        const QString content = QString::fromStdString(q.ContentOf(m.id).string());
        // Pointing MovePath at an entry's own content is refused, so quarantined files are never
        // moved a second time.
        QCOMPARE(q.MovePath(S(content), About(), &why), QuarantineResult::Refused);
        QVERIFY2(why.find("in the quarantine already") != std::string::npos, why.c_str());
        QVERIFY(q.Delete(m.id, &why));
        QVERIFY(q.List().empty());
        QCOMPARE(QDir(P("q")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void restoreRefusesWhatIsInTheWay()
    {
        Quarantine q(S(P("q")));
        std::string why;
        // qFatal stops the whole run, as every later check needs the entry's id.
        auto moveOne = [&](const QString& path) {
            WriteBytes(path, "body");
            QuarantineRecord m;
            if (q.MovePath(S(path), About(), &why, &m) != QuarantineResult::Moved)
                qFatal("not moved: %s", why.c_str());
            return m.id;
        };
        // Another file is there now: it is not replaced.
        const std::string a = moveOne(P("in/a.exe"));
        WriteBytes(P("in/a.exe"), "newer");
        QVERIFY(!q.Restore(a, "", &why));
        QVERIFY2(why.find("is there already") != std::string::npos, why.c_str());
        QCOMPARE(ReadBytes(P("in/a.exe")), QByteArray("newer"));
        // Its folder was replaced by a link: not followed.
        const std::string b = moveOne(P("in2/b.exe"));
        QDir().mkpath(P("elsewhere"));
        QVERIFY(QDir(P("in2")).removeRecursively());
        // in2 becomes a symbolic link to elsewhere, so a restore that followed it would write
        // elsewhere/b.exe.
        QVERIFY(QFile::link(P("elsewhere"), P("in2")));
        QVERIFY(!q.Restore(b, "", &why));
        QVERIFY2(why.find("link is not followed") != std::string::npos, why.c_str());
        QVERIFY(!QFileInfo::exists(P("elsewhere/b.exe")));
        // Its folder is gone: another place may be given.
        const std::string c = moveOne(P("in3/c.exe"));
        QVERIFY(QDir(P("in3")).removeRecursively());
        QVERIFY(!q.Restore(c, "", &why));
        // The explicit destination works because elsewhere was created for the link case above.
        QVERIFY(q.Restore(c, S(P("elsewhere/c.exe")), &why));
        QCOMPARE(ReadBytes(P("elsewhere/c.exe")), QByteArray("body"));
        // The refused ones are still there, whole.
        QCOMPARE(q.List().size(), std::size_t(2));
        // A's entry, refused because a newer file sat in its place, still holds its original
        // bytes.
        QCOMPARE(ReadBytes(QString::fromStdString(q.ContentOf(a).string())), QByteArray("body"));
        QVERIFY(q.Delete(a, &why));
        // A second delete of the same id fails, as does an id that names a path outside the
        // quarantine.
        QVERIFY(!q.Delete(a, &why));
        QVERIFY(!q.Delete("../in", &why));
        // Only b is left: a was deleted and c restored.
        QCOMPARE(q.List().size(), std::size_t(1));
    }

    void fullQuarantineLeavesTheFile()
    {
        // A 64 KiB tmpfs holds the quarantine while the 256 KiB file lies on the other filesystem,
        // so the move must copy, and the copy runs out of space.
        if (!MountOther("size=64k"))
            QSKIP("cannot mount a tmpfs here");
        // The quarantine on a small filesystem, the file on another.
        WriteBytes(P("in/big.exe"), QByteArray(256 * 1024, 'x'));
        Quarantine q(S(P("other/q")));
        std::string why;
        QCOMPARE(q.MovePath(S(P("in/big.exe")), About(), &why), QuarantineResult::Refused);
        // The message carries the system's text for the out-of-space error.
        QVERIFY2(why.find("No space left") != std::string::npos, why.c_str());
        QCOMPARE(ReadBytes(P("in/big.exe")).size(), 256 * 1024);
        QCOMPARE(QDir(P("other/q")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void anotherUsersQuarantineIsLeftAlone()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to give a folder to another user");
        WriteBytes(P("q/20260101-000000-00000000/record"), "path=/x\nsize=1\n");
        // Giving the folder to uid and gid 65534 makes it another user's while the test runs as
        // root.
        QVERIFY(::chown(QFile::encodeName(P("q")).constData(), 65534, 65534) == 0);
        ::chmod(QFile::encodeName(P("q")).constData(), 0755);
        WriteBytes(P("in/a.exe"), "body");
        Quarantine q(S(P("q")));
        std::string why;
        // Refused without reading or changing the folder: List stays empty and the mode stays
        // 0755, not the 0700 a folder the quarantine creates gets.
        QCOMPARE(q.MovePath(S(P("in/a.exe")), About(), &why), QuarantineResult::Refused);
        QVERIFY2(why.find("is not yours") != std::string::npos, why.c_str());
        QVERIFY(QFileInfo::exists(P("in/a.exe")));
        QVERIFY(q.List().empty());
        QCOMPARE(ModeOf(P("q")), mode_t(0755));
    }

    void sizeIsBoundedOldestFirst()
    {
        // Bound of 250 bytes with four 100-byte files: after the third move 300 > 250 drops f0,
        // after the fourth 300 > 250 drops f1, leaving ids[2] and ids[3], listed oldest first.
        Quarantine q(S(P("q")), 250);
        std::string why;
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            WriteBytes(P("in/f%1").arg(i), QByteArray(100, 'a' + i));
            QuarantineRecord m;
            QCOMPARE(q.MovePath(S(P("in/f%1").arg(i)), About(), &why, &m), QuarantineResult::Moved);
            ids.push_back(m.id);
            q.Trim();
        }
        const auto left = q.List();
        QCOMPARE(left.size(), std::size_t(2));
        QCOMPARE(left[0].id, ids[2]);
        QCOMPARE(left[1].id, ids[3]);
        // A file larger than the bound stays: the newest never goes.
        Quarantine small(S(P("q")), 10);
        small.Trim();
        QCOMPARE(small.List().size(), std::size_t(1));
    }

    void recordsReadBackAsWritten()
    {
        QuarantineRecord r = About("Name=With%Odd\r\nBytes");
        // The length 9 is given so the embedded NUL stays part of the string.
        r.originalPath = std::string("/a\0b%\n\x7f\xff", 9);
        r.size = 7;
        r.mode = 04755;
        QuarantineRecord back;
        QVERIFY(ParseQuarantineRecord(FormatQuarantineRecord(r), back));
        QCOMPARE(back.originalPath, r.originalPath);
        QCOMPARE(back.virus, r.virus);
        QCOMPARE(back.mode, r.mode);
        // Cut short, or bytes that are no record: not believed.
        const std::string text = FormatQuarantineRecord(r);
        // Dropping just the last byte makes the text unreadable, so a record cut short is caught.
        QVERIFY(!ParseQuarantineRecord(text.substr(0, text.size() - 1), back));
        // An invalid percent escape, a negative size and bytes with no structure are each refused.
        QVERIFY(!ParseQuarantineRecord("path=%G1\nsize=1\n", back));
        QVERIFY(!ParseQuarantineRecord("path=/x\nsize=-1\n", back));
        QVERIFY(!ParseQuarantineRecord(std::string(1000, '\xff'), back));
    }

    void killedAtAnyMomentLosesNothing_data()
    {
        QTest::addColumn<bool>("across");
        QTest::newRow("one filesystem") << false;
        QTest::newRow("another filesystem") << true;
    }

    void killedAtAnyMomentLosesNothing()
    {
        // Each file afterwards: in exactly one place, whole (or, for a copy
        // under way, in both), never in neither.
        QFETCH(bool, across);
        if (across && !MountOther("size=64m"))
            QSKIP("cannot mount a tmpfs here");
        const QString folder = across ? P("other/in") : P("in");
        // A fixed seed makes the kill delays the same on every run.
        const int count = 300;
        std::mt19937 random(12345);
        for (int round = 0; round < 8; ++round) {
            QDir(folder).removeRecursively();
            QDir(P("q")).removeRecursively();
            for (int i = 0; i < count; ++i)
                WriteBytes(folder + "/f" + QString::number(i), QByteArray(1000 + i * 37, char('A' + i % 26)));
            QProcess loop;
            loop.start(QStringLiteral(QUARANTINE_LOOP), {P("q"), folder, QString::number(count)});
            // Waits for the helper's "moving" line, so the kill comes only after moves have
            // started.
            QVERIFY(loop.waitForReadyRead(10000));
            // A delay of 0 to 59 ms places the kill at a different point in each round.
            QTest::qWait(static_cast<int>(random() % 60));
            ::kill(static_cast<pid_t>(loop.processId()), SIGKILL);
            // Reaps the killed helper before the quarantine is opened.
            loop.waitForFinished();

            Quarantine q(S(P("q")));
            // Recover is called before any check, so the checks see the quarantine as it stands
            // after recovery.
            q.Recover();
            QMap<QString, int> seen;
            for (const QuarantineRecord& r : q.List()) {
                const QString name = QFileInfo(QString::fromStdString(r.originalPath)).fileName();
                // mid(1) drops the leading "f" to get the index.
                const int i = name.mid(1).toInt();
                QCOMPARE(ReadBytes(QString::fromStdString(q.ContentOf(r.id).string())),
                         QByteArray(1000 + i * 37, char('A' + i % 26)));
                seen[name] += 1;
            }
            for (int i = 0; i < count; ++i) {
                const QString name = "f" + QString::number(i);
                if (QFileInfo::exists(folder + "/" + name)) {
                    QCOMPARE(ReadBytes(folder + "/" + name), QByteArray(1000 + i * 37, char('A' + i % 26)));
                    seen[name] += 1;
                }
                // Every file must be found somewhere; only on one filesystem must it be in one
                // place, since a copy cut short may leave it in both.
                QVERIFY2(seen.value(name) >= 1, qPrintable(name + " is lost"));
                if (!across)
                    QVERIFY2(seen.value(name) == 1, qPrintable(name + " is in both places"));
            }
            // No half-built entry is left.
            QCOMPARE(QDir(P("q")).entryList({".new-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        }
    }
};

// Runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TstQuarantine)
#include "tst_quarantine.moc"
