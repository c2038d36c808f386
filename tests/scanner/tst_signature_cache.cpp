// The signature cache with the reads that use it: what makes a file count
// as unchanged, what a cache file must be to be believed, its bound.

#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "settled.h"
#include "testutil.h"

#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qav;
using namespace qav::QScan_Module;
using namespace qavtest;

namespace {

std::optional<FileIdentity> IdentityOfPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    auto id = IdentityOf(fd);
    ::close(fd);
    return id;
}

// The file as a path names it, or as a walk of its folder finds it (then its
// identity comes from its name's stat in the folder the walk holds).
bool walked = false;

std::uint32_t Crc(const QString& path)
{
    if (!walked)
        return ReadFileCrc(ScanTarget(S(path))).crc;
    const QFileInfo info(path);
    FileWalker walk(S(info.path()), S(info.fileName()));
    std::vector<ScanTarget> found;
    while (walk.Step(found) && found.empty()) {
    }
    walk.Stop();
    return found.empty() ? 0 : ReadFileCrc(found.front()).crc;
}

// Files made up like `like`, the i-th of inode `first` + i: as many as a test needs.
auto Numbered(const FileIdentity& like, std::uint64_t first)
{
    return [like, first](std::uint64_t i) {
        FileIdentity o = like;
        o.inode = first + i;
        return o;
    };
}

} // namespace

class TstSignatureCache : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString P(const QString& rel) const { return dir_.path() + "/" + rel; }
    std::shared_ptr<SignatureCache> cache_;

    // The file is known to the cache as holding what it held when read: the
    // entry is made to say another CRC, so a read served by the cache shows.
    void Poison(const QString& path)
    {
        const auto id = IdentityOfPath(path);
        QVERIFY(id);
        QVERIFY(cache_->Find(*id));
        cache_->Store(*id, {0xDEADBEEF, id->size, {}});
    }

private slots:
    void initTestCase()
    {
        // Files left alone as long as the cache asks before it remembers one.
        QStringList files;
        for (const char* f : {"same", "mtime-put-back", "renamed-over", "regrown", "linked", "grows", "sha", "sha-one-read",
                              "walked-mtime-put-back", "walked-renamed-over", "walked-regrown"})
            WriteBytes(P(QString("files/") + f), QByteArray("content of ") + f), files << P(QString("files/") + f);
        // A temporary folder on a filesystem whose times the cache does not
        // trust (overlay, a network share) is never remembered in.
        if (!IdentityOfPath(P("files/same")))
            QSKIP("the temporary folder's filesystem is one the cache does not trust");
        QVERIFY(::link(QFile::encodeName(P("files/linked")).constData(),
                       QFile::encodeName(P("files/linked-too")).constData()) == 0);
        QTRY_VERIFY(Settled(files));
    }

    void init()
    {
        cache_ = std::make_shared<SignatureCache>(S(P("cache")), SignatureCache::kDefaultEntries, kTestSettle);
        UseSignatureCache(cache_);
    }
    void cleanup()
    {
        UseSignatureCache(nullptr);
        cache_.reset();
    }

    void anUnchangedFileIsNotReadAgain()
    {
        const std::uint32_t real = Crc(P("files/same"));
        QCOMPARE(cache_->Size(), std::size_t(1));
        Poison(P("files/same"));
        QCOMPARE(Crc(P("files/same")), 0xDEADBEEFu); // the cache decided
        // Without the cache the file is read.
        UseSignatureCache(nullptr);
        QCOMPARE(Crc(P("files/same")), real);
        // Another cache object on the same folder sees what this one wrote.
        cache_->Store(*IdentityOfPath(P("files/same")), {real, IdentityOfPath(P("files/same"))->size, {}});
        cache_->Flush();
        SignatureCache again(S(P("cache")));
        QCOMPARE(again.Find(*IdentityOfPath(P("files/same")))->crc, real);
    }

    void whatCountsAsAChange_data()
    {
        QTest::addColumn<bool>("byWalk");
        QTest::newRow("named by its path") << false;
        QTest::newRow("found by a walk") << true;
    }
    void whatCountsAsAChange()
    {
        QFETCH(bool, byWalk);
        walked = byWalk;
        struct Reset {
            ~Reset() { walked = false; }
        } reset;
        // Each change below leaves size and modification time as they were
        // where it can; the file is read again all the same.
        auto setMtime = [](const QString& path, timespec when) {
            const timespec times[2] = {{0, UTIME_OMIT}, when};
            ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
        };
        struct stat st {};
        for (const char* f : {"mtime-put-back", "renamed-over", "regrown"}) {
            const QString path = P(QString("files/") + (byWalk ? "walked-" : "") + f);
            Crc(path);
            Poison(path);
            ::stat(QFile::encodeName(path).constData(), &st);
            const QByteArray other = QByteArray("CONTENT OF ") + f; // the same length
            if (QByteArray(f) == "mtime-put-back") {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                file.write(other);
                file.close();
            } else if (QByteArray(f) == "renamed-over") {
                WriteBytes(path + ".new", other);
                QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) ==
                        0);
            } else {
                QVERIFY(::truncate(QFile::encodeName(path).constData(), 0) == 0);
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                file.write(other);
                file.close();
            }
            setMtime(path, st.st_mtim);
            QVERIFY2(Crc(path) == ReadFileCrc(ScanTarget(S(path))).crc, f);
            QVERIFY2(Crc(path) != 0xDEADBEEFu, f);
            UseSignatureCache(nullptr);
            const std::uint32_t real = Crc(path);
            UseSignatureCache(cache_);
            QVERIFY2(Crc(path) == real, f);
        }
        if (byWalk)
            return;
        // A hard link is the same file: the same entry serves both names.
        Crc(P("files/linked"));
        Poison(P("files/linked"));
        QCOMPARE(Crc(P("files/linked-too")), 0xDEADBEEFu);
        // The same inode on another filesystem is another file.
        FileIdentity a = *IdentityOfPath(P("files/same"));
        FileIdentity b = a;
        b.device ^= 1;
        cache_->Store(a, {1, a.size, {}});
        QVERIFY(!cache_->Find(b));
        b = a;
        b.filesystem ^= 1;
        QVERIFY(!cache_->Find(b));
    }

    void aFileChangedLatelyOrDuringItsReadIsNotRemembered()
    {
        // Written within the window: its times may not move on with its next
        // change. The program's window, whatever the tests' is.
        cache_ = std::make_shared<SignatureCache>(S(P("cache")));
        UseSignatureCache(cache_);
        WriteBytes(P("files/fresh"), "fresh");
        Crc(P("files/fresh"));
        QVERIFY(!cache_->Find(*IdentityOfPath(P("files/fresh"))));
        // A large settled file rewritten while it is read.
        WriteBytes(P("big/file"), QByteArray(64 << 20, 'a'));
        const timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(P("big/file")).constData(), old, 0);
        // Its change time is new, though: only the modification time can be
        // set back. Such a file is not remembered until it has settled.
        Crc(P("big/file"));
        QVERIFY(!cache_->Find(*IdentityOfPath(P("big/file"))));
        // Past the window they are (the tests' window from here on).
        cleanup(), init();
        QTRY_VERIFY(Settled({P("files/fresh"), P("big/file")}));
        Crc(P("files/fresh"));
        QVERIFY(cache_->Find(*IdentityOfPath(P("files/fresh"))));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const int fd = ::open(QFile::encodeName(P("big/file")).constData(), O_WRONLY);
            for (char c = 'b'; !stop; c = c == 'z' ? 'b' : char(c + 1))
                if (::pwrite(fd, &c, 1, 0) != 1)
                    break;
            ::close(fd);
        });
        const FileCrc r = ReadFileCrc(ScanTarget(S(P("big/file"))));
        stop = true;
        writer.join();
        QVERIFY(r.ok);
        // What was read is not taken for what the file now holds.
        const auto now = IdentityOfPath(P("big/file"));
        const auto known = cache_->Find(*now);
        QVERIFY(!known || known->crc == ReadFileCrc(ScanTarget(S(P("big/file")))).crc);
        QDir(P("big")).removeRecursively();
    }

    void aFileAWriterHoldsIsNotRemembered_data()
    {
        QTest::addColumn<bool>("mapped"); // else held open for writing
        QTest::newRow("mapped shared and writable") << true;
        QTest::newRow("open for writing") << false;
    }
    void aFileAWriterHoldsIsNotRemembered()
    {
        // A writer dirties every page of a writable shared mapping (the
        // file's times change then) and keeps it; once the file has
        // settled it is scanned. What the mapping writes afterwards leaves
        // no trace in the times: what was read is not remembered.
        QFETCH(bool, mapped);
        const QString path = P(QString("held/") + QTest::currentDataTag());
        const QByteArray before = QByteArray("clean content of a held file ").repeated(300);
        const QByteArray after = QByteArray("virus content of a held file ").repeated(300);
        WriteBytes(path, before);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const std::size_t size = static_cast<std::size_t>(before.size());
        char* map = nullptr;
        if (mapped) {
            map = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            QVERIFY(map != MAP_FAILED);
            ::close(fd);
            for (std::size_t at = 0; at < size; at += 4096)
                map[at] = before[static_cast<qsizetype>(at)];
        }
        QTRY_VERIFY(Settled({path}));
        for (bool byWalk : {false, true}) {
            walked = byWalk;
            QCOMPARE(Crc(path), ReadFileCrc(ScanTarget(S(path))).crc);
        }
        walked = false;
        QVERIFY(!cache_->Find(*IdentityOfPath(path)));
        if (mapped) {
            std::memcpy(map, after.constData(), size);
            ::munmap(map, size);
        } else {
            ::close(fd);
        }
        UseSignatureCache(nullptr);
        const std::uint32_t real = Crc(path);
        UseSignatureCache(cache_);
        QCOMPARE(Crc(path), real);
        // With the writer gone, the file is remembered as ever, once settled
        // (pages written back meanwhile take a fault, and new times, when written).
        QTRY_VERIFY(Settled({path}));
        QCOMPARE(Crc(path), real);
        QVERIFY(cache_->Find(*IdentityOfPath(path)));
    }

    void whoMayWriteAFileAScanCannotAskAbout()
    {
        // The kernel answers whether a file has writers only to its owner
        // (or root): a scan of another user's file counts it unwritten only
        // where root alone may write it.
        if (::geteuid() != 0)
            QSKIP("needs root to make files of other users");
        struct Case {
            const char* name;
            uid_t owner;
            mode_t mode;
            bool unwritten;
        };
        const Case cases[] = {
            {"root-0644", 0, 0644, true},       {"root-0664", 0, 0664, false}, {"root-0646", 0, 0646, false},
            {"another-0644", 1, 0644, false},   {"own-0644", 65534, 0644, true},
        };
        QDir().mkpath(P("owners"));
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        ::chmod(QFile::encodeName(P("owners")).constData(), 0755);
        for (const Case& c : cases) {
            const QString path = P(QString("owners/") + c.name);
            WriteBytes(path, "a file");
            QCOMPARE(::chown(QFile::encodeName(path).constData(), c.owner, c.owner), 0);
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0)
                    ::_exit(3);
                const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (fd < 0 || ::fstat(fd, &st) != 0)
                    ::_exit(4);
                ::_exit(NoWriters(fd, st) ? 1 : 0);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == (c.unwritten ? 1 : 0),
                     qPrintable(QString("%1: %2").arg(c.name).arg(status)));
        }
    }

    void theContentHashIsRememberedToo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("oneRead");
        QTest::newRow("two reads") << "sha" << false;
        QTest::newRow("one read for both") << "sha-one-read" << true;
    }
    void theContentHashIsRememberedToo()
    {
        QFETCH(QString, file);
        QFETCH(bool, oneRead);
        const QString path = P("files/" + file);
        const ScanTarget t(S(path));
        std::string sha;
        if (oneRead) {
            const FileDigests both = ReadFileCrcAndSha256(t);
            QVERIFY(both.crc.ok);
            sha = both.sha256;
        } else {
            sha = ReadFileSha256(t, ReadFileCrc(t).id);
        }
        QCOMPARE(sha.size(), std::size_t(64));
        const auto known = cache_->Find(*IdentityOfPath(path));
        QVERIFY(known);
        QCOMPARE(known->sha256, sha);
        cache_->Flush();
        SignatureCache again(S(P("cache")));
        QCOMPARE(again.Find(*IdentityOfPath(path))->sha256, sha);
        if (oneRead) {
            // Known with both, the file is not read again for either.
            Poison(path);
            cache_->Store(*IdentityOfPath(path), {0xDEADBEEF, IdentityOfPath(path)->size, sha});
            const FileDigests cached = ReadFileCrcAndSha256(t);
            QCOMPARE(cached.crc.crc, 0xDEADBEEFu);
            QCOMPARE(cached.sha256, sha);
        }
    }

    void whatAFilesFirstBytesSaidIsNeverASignature()
    {
        // Remembered that it is no program: that is all; its signature is
        // read when asked for, and a signature read replaces it.
        const auto id = IdentityOfPath(P("files/sha"));
        QVERIFY(id);
        cache_->Store(*id, {0, id->size, {}, true});
        QVERIFY(cache_->NotAProgram(*id) && !cache_->Find(*id));
        cache_->Flush();
        SignatureCache again(S(P("cache")));
        QVERIFY(again.NotAProgram(*id) && !again.Find(*id));
        again.Store(*id, {Crc(P("files/sha")), id->size, {}});
        QVERIFY(!again.NotAProgram(*id) && again.Find(*id));
    }

    void onlyASoundCacheOfTheUsersIsBelieved_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("kept"); // the other entries written before are still known
        QTest::newRow("cut short in a record") << "cut" << true;
        QTest::newRow("a byte of a record changed") << "flip" << true;
        QTest::newRow("a byte of the header changed") << "header" << false;
        QTest::newRow("not a cache") << "garbage" << false;
        QTest::newRow("a link") << "link" << false;
        QTest::newRow("another user's") << "owner" << false;
        QTest::newRow("open to others") << "mode" << false;
    }
    void onlyASoundCacheOfTheUsersIsBelieved()
    {
        QFETCH(QString, damage);
        QFETCH(bool, kept);
        if (damage == "owner" && ::geteuid() != 0)
            QSKIP("needs root to give the file to another user");
        QDir(P("c2")).removeRecursively();
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto other = Numbered(id, id.inode);
        {
            SignatureCache c(S(P("c2")));
            for (std::uint64_t i = 1; i <= 3; ++i)
                c.Store(other(i), {static_cast<std::uint32_t>(i), id.size, {}});
            c.Store(id, {7, id.size, {}});
        }
        // A header, and the four records added after it.
        const QString file = P("c2/signatures");
        const QByteArray bytes = ReadBytes(file);
        const int header = 64, record = (bytes.size() - header) / 4;
        QCOMPARE(bytes.size(), header + 4 * record);
        if (damage == "cut") {
            WriteBytes(file, bytes.left(bytes.size() - record / 2));
        } else if (damage == "flip" || damage == "header") {
            QByteArray b = bytes;
            const int at = damage == "flip" ? header + record + 10 : 30;
            b[at] = char(b[at] ^ 1);
            WriteBytes(file, b);
        } else if (damage == "garbage") {
            WriteBytes(file, QByteArray(1000, 'x'));
        } else if (damage == "link") {
            WriteBytes(P("elsewhere"), bytes);
            QFile::remove(file);
            QVERIFY(QFile::link(P("elsewhere"), file));
        } else if (damage == "owner") {
            QVERIFY(::chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);
        } else {
            ::chmod(QFile::encodeName(file).constData(), 0666);
        }
        SignatureCache c(S(P("c2")));
        QCOMPARE(c.SetAside().empty(), kept);
        // The record cut short was the last, the changed one the second: each
        // is gone, whatever else is kept.
        QCOMPARE(c.Find(id).has_value(), damage != "cut" && kept);
        QCOMPARE(c.Find(other(2)).has_value(), damage != "flip" && kept);
        QCOMPARE(c.Find(other(1)).has_value(), kept);
        if (!kept) {
            QVERIFY(QFileInfo::exists(P("c2/signatures.set-aside")) || damage == "link");
            QVERIFY(!QFileInfo(file).isSymLink());
            if (damage == "link")
                QCOMPARE(ReadBytes(P("elsewhere")), bytes); // what the link led to is left as it was
        }
        // It works on as a cache.
        c.Store(id, {9, id.size, {}});
        c.Flush();
        SignatureCache after(S(P("c2")));
        QVERIFY(after.SetAside().empty());
        QCOMPARE(after.Find(id)->crc, 9u);
        QFile::remove(P("elsewhere"));
    }

    void aFolderOfAnotherUsersIsNotUsed()
    {
        QDir().mkpath(P("open"));
        ::chmod(QFile::encodeName(P("open")).constData(), 0777);
        SignatureCache c(S(P("open")));
        QVERIFY(!c.SetAside().empty());
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        c.Store(id, {1, id.size, {}});
        c.Flush();
        QVERIFY(!c.Find(id));
        QVERIFY(!QFileInfo::exists(P("open/signatures")));
    }

    void aMergedTableKeepsWhatEveryScanAdded_data()
    {
        QTest::addColumn<bool>("inMemory");
        QTest::newRow("looked up where it lies") << false;
        QTest::newRow("read into memory") << true;
    }
    void aMergedTableKeepsWhatEveryScanAdded()
    {
        QFETCH(bool, inMemory);
        QDir(P("c4")).removeRecursively();
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto file = Numbered(id, 5000000);
        const std::string sha(64, 'a');
        constexpr std::uint64_t kFirst = 12000, kSecond = 300;
        // Two scans at once; the first adds enough for several merges (each
        // time what it learnt is written out) while the second, and a thread
        // of the first's, add and look up.
        SignatureCache first(S(P("c4")), SignatureCache::kDefaultEntries, kSettleWindow, inMemory);
        SignatureCache second(S(P("c4")), SignatureCache::kDefaultEntries, kSettleWindow, inMemory);
        std::thread looker([&] {
            for (std::uint64_t i = 0; i < kFirst; ++i) {
                first.Find(file(i));
                first.Store(file(kFirst + kSecond + i), {static_cast<std::uint32_t>(i), id.size, {}});
                if (i % 5000 == 4999)
                    first.Flush();
            }
        });
        for (std::uint64_t i = 0; i < kFirst; ++i) {
            first.Store(file(i), {static_cast<std::uint32_t>(i), id.size, i % 100 ? std::string() : sha});
            if (i < kSecond)
                second.Store(file(kFirst + i), {static_cast<std::uint32_t>(i), id.size, {}, i % 2 == 1});
        }
        looker.join();
        second.Flush();
        first.Flush();
        QVERIFY(QFileInfo(P("c4/signatures")).size() < 3 * 1024 * 1024);
        SignatureCache again(S(P("c4")), SignatureCache::kDefaultEntries, kSettleWindow, inMemory);
        QCOMPARE(again.Size(), std::size_t(2 * kFirst + kSecond));
        for (std::uint64_t i = 0; i < kFirst; ++i) {
            const auto v = again.Find(file(i));
            QVERIFY(v && v->crc == i);
            QCOMPARE(v->sha256, i % 100 ? std::string() : sha);
            QVERIFY(again.Find(file(kFirst + kSecond + i)));
        }
        for (std::uint64_t i = 0; i < kSecond; ++i)
            QCOMPARE(again.NotAProgram(file(kFirst + i)), i % 2 == 1);
        QVERIFY(!again.Find(file(3 * kFirst)));
        // A changed byte in an entry of the table: that entry is no longer
        // believed, the others are; a word of the directory before the table
        // made nonsense: every entry is still found.
        QByteArray bytes = ReadBytes(P("c4/signatures"));
        const int bits = static_cast<unsigned char>(bytes[48]);
        QVERIFY(bits > 0);
        const int table = 64 + ((1 << bits) + 1) * 4;
        bytes[table + 24 * 100 + 12] = char(bytes[table + 24 * 100 + 12] ^ 1);
        for (int i = 0; i < 4; ++i)
            bytes[64 + 4 * 7 + i] = char(0xff);
        WriteBytes(P("c4/signatures"), bytes);
        SignatureCache damaged(S(P("c4")), SignatureCache::kDefaultEntries, kSettleWindow, inMemory);
        QVERIFY(damaged.SetAside().empty());
        std::size_t believed = 0;
        for (std::uint64_t i = 0; i < 2 * kFirst + kSecond; ++i)
            believed += damaged.Find(file(i)).has_value() || damaged.NotAProgram(file(i));
        QCOMPARE(believed, std::size_t(2 * kFirst + kSecond - 1));
    }

    void aCacheFileCutShortUnderAScanEndsNothing_data()
    {
        QTest::addColumn<int>("keep"); // bytes of the file left
        QTest::newRow("to its header") << 64;
        QTest::newRow("within its table") << 4096;
        QTest::newRow("within what was added") << -100;
    }
    void aCacheFileCutShortUnderAScanEndsNothing()
    {
        QFETCH(int, keep);
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto file = Numbered(id, 7000000);
        constexpr std::uint64_t kFiles = 3000, kAddedAfter = 20;
        const QString name = P("c5/signatures");
        // A table and records added after it.
        auto make = [&] {
            QDir(P("c5")).removeRecursively();
            {
                SignatureCache c(S(P("c5")));
                for (std::uint64_t i = 0; i < kFiles; ++i)
                    c.Store(file(i), {static_cast<std::uint32_t>(i), id.size, i % 10 ? std::string() : std::string(64, 'c')});
            }
            SignatureCache c(S(P("c5")), 4000); // merged into a table
            for (std::uint64_t i = 0; i < kAddedAfter; ++i)
                c.Store(file(kFiles + i), {1, id.size, {}});
        };
        // A scan has it open when its owner (a cleaner of caches, say) cuts
        // it short: the scan goes on, believing nothing it cannot read.
        for (const bool inMemory : {false, true}) {
            make();
            QVERIFY(QFileInfo(name).size() > 8192);
            SignatureCache c(S(P("c5")), 4000, kTestSettle, inMemory);
            QVERIFY(c.Find(file(0)) && c.Find(file(kFiles + 1)));
            const qint64 size = QFileInfo(name).size();
            QVERIFY(::truncate(QFile::encodeName(name).constData(), keep > 0 ? keep : size + keep) == 0);
            const pid_t child = ::fork();
            if (child == 0) {
                std::uint64_t wrong = 0;
                for (std::uint64_t i = 0; i < kFiles + kAddedAfter; ++i) {
                    const auto v = c.Find(file(i));
                    wrong += v && v->crc != (i < kFiles ? i : 1);
                    c.NotAProgram(file(i));
                }
                for (std::uint64_t i = 0; i < 2000; ++i)
                    c.Store(file(100000 + i), {2, id.size, {}});
                c.Flush();
                c.Size();
                ::_exit(wrong ? 1 : 0);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY2(WIFEXITED(status), qPrintable(QString("ended by signal %1").arg(WTERMSIG(status))));
            QCOMPARE(WEXITSTATUS(status), 0);
        }
        // The next scan begins a sound file again.
        SignatureCache again(S(P("c5")));
        again.Store(file(0), {5, id.size, {}});
        again.Flush();
        const auto v = SignatureCache(S(P("c5"))).Find(file(0));
        QVERIFY(v && v->crc == 5u);
    }

    void aMergeThatCannotWriteLeavesNothingBehind()
    {
        QDir(P("c6")).removeRecursively();
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto file = Numbered(id, 8000000);
        {
            SignatureCache c(S(P("c6")));
            for (std::uint64_t i = 0; i < 3000; ++i)
                c.Store(file(i), {static_cast<std::uint32_t>(i), id.size, {}});
        }
        // A scan with a smaller bound merges it on opening, where no file
        // may grow past a few pages: its new file is cut short.
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{16384, 16384};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            SignatureCache c(S(P("c6")), 4000);
            ::_exit(c.Find(file(1)) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(QDir(P("c6")).entryList(QDir::Files), QStringList{"signatures"});
        const auto v = SignatureCache(S(P("c6")), 4000).Find(file(2999));
        QVERIFY(v && v->crc == 2999u);
    }

    void aCacheThatCannotWriteStopsGrowing()
    {
        // A service's cache on a full disk: every file a user starts anew
        // (touched, so of a new identity) would stay in its memory for ever.
        QDir(P("c7")).removeRecursively();
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto file = Numbered(id, 9000000);
        SignatureCache(S(P("c7"))).Store(file(0), {1, id.size, {}});
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            SignatureCache c(S(P("c7")), SignatureCache::kDefaultEntries, kTestSettle, true);
            constexpr std::uint64_t kMany = 400000;
            for (std::uint64_t i = 1; i <= kMany; ++i)
                c.Store(file(i), {static_cast<std::uint32_t>(i), id.size, {}});
            ::_exit(c.Find(file(1)) && !c.Find(file(kMany)) && c.Size() < kMany / 2 ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void aFolderSwappedForALinkUnderAScanLeadsNowhere()
    {
        // Whoever may write the folder's parent swaps the folder for a link
        // once the scan checked it: the scan's files stay in the folder it
        // checked, nothing is made or moved where the link leads.
        QDir(P("c8")).removeRecursively();
        QDir(P("c8-elsewhere")).removeRecursively();
        QDir().mkpath(P("c8-elsewhere"));
        WriteBytes(P("c8-elsewhere/signatures"), "not the cache's");
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        const auto file = Numbered(id, 9500000);
        {
            SignatureCache c(S(P("c8")), 1000);
            QVERIFY(c.SetAside().empty());
            QVERIFY(QDir().rename(P("c8"), P("c8-checked")));
            QVERIFY(QFile::link(P("c8-elsewhere"), P("c8")));
            for (std::uint64_t i = 0; i < 2000; ++i) // merged more than once
                c.Store(file(i), {static_cast<std::uint32_t>(i), id.size, {}});
        }
        QCOMPARE(QDir(P("c8-elsewhere")).entryList(QDir::Files), QStringList{"signatures"});
        QCOMPARE(ReadBytes(P("c8-elsewhere/signatures")), QByteArray("not the cache's"));
        QFile::remove(P("c8"));
        QVERIFY(QDir().rename(P("c8-checked"), P("c8")));
        // What the scan added after the swap went to the folder it checked.
        SignatureCache after(S(P("c8")), 1000);
        QVERIFY(after.SetAside().empty());
        QVERIFY(after.Find(file(1999)));
    }

    void rootFollowsNoLinkOnTheWayToItsCache()
    {
        // Another user owning a folder on the way could point a link there
        // at any folder of root's: root's cache is then kept nowhere.
        if (::geteuid() != 0)
            QSKIP("the rule is root's");
        QDir().mkpath(P("c9-real/cache"));
        ::chmod(QFile::encodeName(P("c9-real/cache")).constData(), 0700);
        QVERIFY(QFile::link(P("c9-real"), P("c9-link")));
        SignatureCache through(S(P("c9-link/cache")));
        QVERIFY(!through.SetAside().empty());
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        through.Store(id, {1, id.size, {}});
        through.Flush();
        QVERIFY(!QFileInfo::exists(P("c9-real/cache/signatures")));
        SignatureCache direct(S(P("c9-real/cache")));
        QVERIFY(direct.SetAside().empty());
    }

    void theOldestGoBeyondTheBound()
    {
        QDir(P("c3")).removeRecursively();
        const FileIdentity id = *IdentityOfPath(P("files/same"));
        {
            SignatureCache c(S(P("c3")), 16);
            for (std::uint64_t i = 0; i < 100; ++i) {
                FileIdentity other = id;
                other.inode = 1000 + i;
                c.Store(other, {static_cast<std::uint32_t>(i), other.size, {}});
            }
        }
        SignatureCache c(S(P("c3")), 16);
        QVERIFY(c.Size() <= 16);
        FileIdentity newest = id, oldest = id;
        newest.inode = 1099;
        oldest.inode = 1000;
        QVERIFY(c.Find(newest));
        QVERIFY(!c.Find(oldest));
        QVERIFY(QFileInfo(P("c3/signatures")).size() < 4096);
    }
};

QTEST_GUILESS_MAIN(TstSignatureCache)
#include "tst_signature_cache.moc"
