// The exec guard as it runs: the real quarlin-execguard, as root, watching a
// filesystem of the test's own only (a tmpfs mounted in the test's own mount
// namespace, --test-root), so that no other program on the machine is ever
// held. Its programs are copies of touch under chosen names: whether their
// file appeared tells whether they ran. The tray program's part is played by
// a client of the test's own speaking the guard's protocol.

#include "execguard/client_socket.h"
#include "execguard/exec_files.h"
#include "execguard/protocol.h"
#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "settled.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <functional>
#include <future>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>

extern char** environ;

using namespace qav::execguard;
using namespace qavtest;

namespace {

// A message from the guard, read.
struct Message {
    Type type = Type::Hello;
    std::uint64_t id = 0;
    std::string name, path, virus;
    std::uint8_t reason = 0;
};

// A FUSE device node any user may open, on a tmpfs of the test's own
// (unmounted when this goes): for users who mount in namespaces of theirs.
class OwnFuseDevice {
public:
    explicit OwnFuseDevice(const QString& folder)
        : at_(S(folder))
    {
        QDir().mkpath(folder);
        mounted_ = ::mount("quarlin-test", at_.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0;
        made_ = mounted_ && ::mknod((at_ + "/fuse").c_str(), S_IFCHR | 0666, makedev(10, 229)) == 0 &&
                ::chmod((at_ + "/fuse").c_str(), 0666) == 0;
    }
    ~OwnFuseDevice()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    OwnFuseDevice(const OwnFuseDevice&) = delete;
    OwnFuseDevice& operator=(const OwnFuseDevice&) = delete;
    bool Mounted() const { return mounted_; }
    bool Made() const { return made_; }
    QString Node() const { return QString::fromStdString(at_) + "/fuse"; }

private:
    std::string at_;
    bool mounted_ = false, made_ = false;
};

class Client {
public:
    explicit Client(const QString& socket)
        : fd_(ConnectToGuard(socket.toStdString()))
    {
    }
    ~Client() { CloseSocket(fd_); }
    bool Valid() const { return fd_ >= 0; }
    bool Send(const std::string& m) { return SendPacket(fd_, m); }
    bool Hello()
    {
        Send(Encode(HelloMsg{}));
        const auto m = Next(5000); // a sanitizer's build on a busy machine is slow to start
        return m && m->type == Type::Welcome;
    }
    // Sends the lists and waits until the guard uses them.
    void SendLists(const Lists& l)
    {
        Lists lists = l;
        lists.generation = ++generation_;
        for (const auto& m : EncodeLists(lists))
            QVERIFY(Send(m));
        for (;;) {
            const auto m = Next(2000);
            QVERIFY(m.has_value());
            if (m->type == Type::ListsTaken && m->id == generation_)
                return;
        }
    }
    void Answer(std::uint64_t id, bool allow) { Send(Encode(VerdictMsg{id, allow})); }
    // The next message other than a ping (answered), within `ms`.
    std::optional<Message> Next(int ms)
    {
        const auto raw = NextRaw(ms);
        if (!raw)
            return std::nullopt;
        Message m;
        m.type = Reader(*raw).Kind();
        if (const auto ask = Decode<AskMsg>(*raw))
            m.id = ask->question, m.name = ask->name, m.path = ask->path;
        else if (const auto cancel = Decode<CancelMsg>(*raw))
            m.id = cancel->question, m.reason = static_cast<std::uint8_t>(cancel->reason);
        else if (const auto blocked = Decode<BlockedMsg>(*raw))
            m.name = blocked->name, m.path = blocked->path;
        else if (const auto refused = Decode<VirusRefusedMsg>(*raw))
            m.name = refused->name, m.path = refused->path, m.virus = refused->virus;
        else if (const auto taken = Decode<ListsTakenMsg>(*raw))
            m.id = taken->generation;
        return m;
    }
    // The next message other than a ping (answered) as it came, within `ms`.
    std::optional<std::string> NextRaw(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, std::max<int>(1, ms - static_cast<int>(t.elapsed()))) <= 0)
                continue;
            std::string raw;
            if (ReceivePacket(fd_, raw) != Received::Message)
                return std::nullopt;
            if (const auto ping = Decode<PingMsg>(raw)) {
                Send(Encode(PongMsg{ping->sequence}));
                continue;
            }
            return raw;
        }
        return std::nullopt;
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint64_t generation_ = 0;
};

// A start of a program on another thread: the start may be held.
struct Launch {
    int spawnError = -1; // 0 when the program started
    int exitCode = -1;
    qint64 ms = 0; // from the start to the end of the exec call
};

std::future<Launch> Start(const QString& program, const QStringList& args)
{
    return std::async(std::launch::async, [program, args] {
        QByteArrayList bytes{QFile::encodeName(program)};
        for (const QString& a : args)
            bytes << QFile::encodeName(a);
        std::vector<char*> argv;
        for (QByteArray& b : bytes)
            argv.push_back(b.data());
        argv.push_back(nullptr);
        Launch l;
        QElapsedTimer t;
        t.start();
        pid_t pid = -1;
        // The exec happens in the child; posix_spawn returns once it has,
        // with its error when it failed.
        l.spawnError = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        l.ms = t.elapsed();
        if (l.spawnError == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            l.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return l;
    });
}

// Another user (nobody, uid 65534) speaking to the guard from a process of
// its own: it connects `connections` times, says hello on the last, and
// sends `messages` on it as fast as the guard takes them. Its exit status:
// 0 all sent, 3 the guard closed the connection, 4 no connection.
struct OtherUser {
    pid_t pid = -1;
    int Wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

OtherUser AsOtherUser(const QString& socket, const std::vector<std::string>& messages, int connections = 1,
                      int holdMs = 0)
{
    const QByteArray path = QFile::encodeName(socket);
    const std::string hello = Encode(HelloMsg{});
    OtherUser u;
    u.pid = ::fork();
    if (u.pid != 0)
        return u;
    // The child does nothing but system calls on what was made before the fork.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(5);
    int fd = -1;
    for (int i = 0; i < connections; ++i) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(4);
    }
    auto send = [fd](const std::string& m) {
        // Blocking: the guard reads at its own pace; a closed connection fails.
        return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
    };
    if (!send(hello))
        ::_exit(3);
    for (const std::string& m : messages)
        if (!send(m))
            ::_exit(3);
    ::usleep(static_cast<useconds_t>(holdMs) * 1000);
    ::_exit(0);
}

// The peak memory of a process, in MB.
long PeakMemoryMb(qint64 pid)
{
    const QByteArray status = ReadBytes(QString("/proc/%1/status").arg(pid));
    const int at = status.indexOf("VmHWM:");
    return at < 0 ? -1 : status.mid(at + 6).trimmed().split(' ').first().toLong() / 1024;
}

// A list of `n` names that std::hash puts in one small part of a table of
// the size a list of `n` names is indexed in.
std::vector<std::string> CollidingNames(std::size_t n)
{
    std::size_t size = 16;
    while (size < n * 2)
        size <<= 1;
    std::vector<std::string> names;
    for (std::uint64_t i = 0; names.size() < n; ++i) {
        std::string name = "zz" + std::to_string(i * 2654435761u % 1000000007u) + "-" + std::to_string(i);
        if ((std::hash<std::string>{}(name) & (size - 1)) < 256)
            names.push_back(std::move(name));
    }
    return names;
}

// 17 folders of 250 characters under `under`: more than PATH_MAX in all.
// The deepest, open; and the steps down to it.
int DeepFolder(const std::string& under)
{
    int dir = ::open(under.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string part(250, 'd');
    for (int i = 0; i < 17 && dir >= 0; ++i) {
        ::mkdirat(dir, part.c_str(), 0755);
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        dir = next;
    }
    return dir;
}
// In a child: goes down the folders DeepFolder made.
bool GoDeep(const std::string& under)
{
    if (::chdir(under.c_str()) != 0)
        return false;
    const std::string part(250, 'd');
    for (int i = 0; i < 17; ++i)
        if (::chdir(part.c_str()) != 0)
            return false;
    return true;
}

// A database folder of the guard's own: one virus for each of `bodies`,
// named Test.Exec.Virus1, 2, ...
void WriteDatabase(const QList<QByteArray>& bodies, const QString& folder)
{
    QByteArray vbase, vnames;
    int n = 0;
    for (const QByteArray& b : bodies) {
        vbase += QByteArray::fromStdString(qav::QScan_Module::SignatureOfBytes(b.toStdString())) + "\r\n";
        vnames += "Test.Exec.Virus" + QByteArray::number(++n) + "\r\n";
    }
    WriteBytes(folder + "/VBase.qsm", vbase);
    WriteBytes(folder + "/VNames.qsm", vnames);
    WriteBytes(folder + "/Version.qsm", QByteArray::number(n) + "\r\n");
}

// A database whose one virus is the file at `path` as it is now.
void WriteDatabaseOfFile(const QString& path, const QString& folder, const QByteArray& name)
{
    const auto crc = qav::QScan_Module::ReadFileCrc(qav::QScan_Module::ScanTarget(QFile::encodeName(path).toStdString()));
    QVERIFY(crc.ok);
    WriteBytes(folder + "/VBase.qsm", QByteArray::fromStdString(qav::QScan_Module::SignatureText(
                                          qav::QScan_Module::SignatureValue(crc.crc, crc.size))) +
                                          "\r\n");
    WriteBytes(folder + "/VNames.qsm", name + "\r\n");
    WriteBytes(folder + "/Version.qsm", "1\r\n");
}

// In a child: becomes nobody, with no other group; false where it cannot.
bool BecomeNobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// The inode marks of the guard's fanotify group that make the kernel pass
// over starts of a file: the inodes, from what the kernel says of the group.
QSet<quint64> IgnoredInodes(qint64 guard)
{
    QSet<quint64> inodes;
    const QString fds = QString("/proc/%1/fd").arg(guard);
    for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[64] = {};
        if (::readlink(QFile::encodeName(fds + "/" + fd).constData(), target, sizeof target - 1) <= 0 ||
            std::strcmp(target, "anon_inode:[fanotify]") != 0)
            continue;
        for (const QByteArray& line : ReadBytes(QString("/proc/%1/fdinfo/%2").arg(guard).arg(fd)).split('\n')) {
            // fanotify ino:1a sdev:2f mflags:... mask:0 ignored_mask:40000 ...
            if (!line.startsWith("fanotify ino:"))
                continue;
            bool ignoring = false;
            quint64 inode = 0;
            for (const QByteArray& field : line.split(' ')) {
                if (field.startsWith("ino:"))
                    inode = field.mid(4).toULongLong(nullptr, 16);
                if (field.startsWith("ignored_mask:"))
                    ignoring = field.mid(13).toULongLong(nullptr, 16) != 0;
            }
            if (ignoring)
                inodes.insert(inode);
        }
    }
    return inodes;
}

quint64 InodeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// What the shipped unit gives the service (its capability bounding set, no
// new privileges), as setpriv's options: every guard of the tests runs with
// exactly these, read from the unit file as built, so the two cannot drift apart.
QStringList UnitPrivileges()
{
    QStringList options{"--inh-caps=-all", "--ambient-caps=-all"};
    for (const QByteArray& line : ReadBytes(QStringLiteral(QAV_EXECGUARD_SERVICE)).split('\n')) {
        if (line.startsWith("CapabilityBoundingSet=")) {
            QString set = "--bounding-set=-all";
            for (const QByteArray& cap : line.mid(22).simplified().split(' '))
                set += ",+" + QString::fromLatin1(cap).toLower().remove("cap_");
            options << set;
        }
        if (line.trimmed() == "NoNewPrivileges=yes")
            options << "--no-new-privs";
    }
    if (!options.join(' ').contains("--bounding-set"))
        qFatal("the unit names no capabilities");
    return options;
}

// Starts a guard with `args` as the unit starts it.
void StartAsTheUnit(QProcess& guard, const QStringList& args)
{
    guard.start("setpriv", UnitPrivileges() + QStringList{"--", QStringLiteral(QAV_EXECGUARD_EXE)} + args);
    guard.waitForStarted(); // its state is Running from here on, whatever the test waits for next
}

} // namespace

// Starts each of `files` (with "30") in a moment, as the id of the same
// place in `ids`, from a process group of its own (ended with the
// returned Tidy); in a user namespace made by `maker` (-1: none) that maps
// its ids 0... to 400000.... Returns once every start was answered.
struct Flood {
    pid_t group = 0;
    ~Flood()
    {
        if (group <= 0)
            return;
        ::kill(-group, SIGKILL);
        while (::waitpid(-group, nullptr, 0) > 0) {
        }
    }
};
void StartEach(Flood& flood, const std::vector<std::string>& files, const std::vector<uid_t>& ids, int maker)
{
    const bool inNamespace = maker >= 0;
    int go[2], done[2];
    QVERIFY(::pipe2(go, O_CLOEXEC) == 0 && ::pipe2(done, O_CLOEXEC) == 0);
    const pid_t made = ::fork();
    if (made == 0) {
        ::setpgid(0, 0);
        char c = 0;
        if (inNamespace && (::setgroups(0, nullptr) != 0 || ::setresgid(maker, maker, maker) != 0 ||
                            ::setresuid(maker, maker, maker) != 0 || ::unshare(CLONE_NEWUSER) != 0))
            ::_exit(20);
        if (::read(go[0], &c, 1) != 1)
            ::_exit(20);
        for (std::size_t i = 0; i < files.size(); ++i) {
            char* argv[] = {const_cast<char*>(files[i].c_str()), const_cast<char*>("30"), nullptr};
            // vfork: on once its start has been answered
            if (::vfork() == 0) {
                if (::syscall(SYS_setgroups, 0, nullptr) != 0 && !inNamespace)
                    ::_exit(12);
                if (::syscall(SYS_setresgid, ids[i], ids[i], ids[i]) != 0 ||
                    ::syscall(SYS_setresuid, ids[i], ids[i], ids[i]) != 0)
                    ::_exit(12);
                ::execve(argv[0], argv, environ);
                ::_exit(errno == EPERM ? 13 : 14);
            }
        }
        [[maybe_unused]] const ssize_t w = ::write(done[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    flood.group = made;
    ::close(go[0]);
    ::close(done[1]);
    if (inNamespace) {
        QThread::msleep(100); // its namespace made
        const QByteArray map = "0 400000 " + QByteArray::number(qsizetype(files.size()) + 1) + "\n";
        for (const char* which : {"uid_map", "gid_map"}) {
            const int fd =
                ::open(QString("/proc/%1/%2").arg(made).arg(which).toUtf8().constData(), O_WRONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, map.constData(), map.size()), map.size());
            ::close(fd);
        }
    }
    QCOMPARE(::write(go[1], "x", 1), 1);
    char c = 0;
    QCOMPARE(::read(done[0], &c, 1), 1);
    ::close(go[1]);
    ::close(done[0]);
}

class TstExecGuard : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString root_;
    QProcess helper_;
    QString socket_;
    bool mounted_ = false;

    // Where the programs of the test under way are: the tmpfs, or the ext4
    // filesystem (In("ext4")).
    QString place_;
    // The window the guards that remember files are given here (kTestSettle).
    static QString Settle() { return QString::number(kTestSettle.count()); }
    QString P(const QString& name) const { return (place_.isEmpty() ? root_ : place_) + "/" + name; }
    // For the test under way, its programs on `filesystem`; false where it cannot be made.
    bool In(const QString& filesystem)
    {
        place_ = filesystem == "ext4" ? Ext4Folder() : QString();
        return filesystem != "ext4" || !place_.isEmpty();
    }
    static void OnBoth()
    {
        QTest::addColumn<QString>("filesystem");
        QTest::newRow("tmpfs") << "tmpfs";
        QTest::newRow("ext4") << "ext4";
    }
    QString Marker(const QString& name) const { return dir_.path() + "/ran-" + name; }
    // A copy of touch under `name`: it runs when its marker file appears.
    QString Program(const QString& name)
    {
        QFile::remove(P(name));
        if (!QFile::copy("/usr/bin/touch", P(name)))
            qFatal("cannot copy touch");
        QFile::setPermissions(P(name), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther |
                                           QFile::ReadGroup | QFile::ExeGroup);
        return P(name);
    }
    // Starts the program and says whether it ran.
    Launch Run(const QString& name)
    {
        QFile::remove(Marker(name));
        return Start(P(name), {Marker(name)}).get();
    }
    bool Ran(const QString& name) const { return QFile::exists(Marker(name)); }
    // Starts a fresh copy of touch named `name`: how long its start took
    // (-1 where it did not start).
    qint64 StartTimed(const QString& name)
    {
        Program(name);
        QElapsedTimer t;
        t.start();
        return Run(name).spawnError == 0 ? t.elapsed() : -1;
    }

    // A copy of touch whose loader is a copy of the system's on the test's
    // filesystem, so that the guard sees the loader's start too: its
    // PT_INTERP names a short link in /tmp (made here, `link`) to that copy.
    QString DynamicProgram(const QString& name, const QString& link)
    {
        QByteArray bytes = ReadBytes("/usr/bin/touch");
        const std::string loader = InterpreterOf([&](std::uint64_t offset, std::size_t length) {
            return bytes.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length)).toStdString();
        });
        const QByteArray old = QByteArray::fromStdString(loader) + '\0';
        const qsizetype at = bytes.indexOf(old);
        if (loader.empty() || at < 0 || link.size() >= old.size())
            qFatal("touch is not a dynamically linked program here");
        QByteArray shorter = QFile::encodeName(link);
        shorter.resize(old.size(), '\0');
        bytes.replace(at, old.size(), shorter);
        WriteBytes(P(name), bytes);
        ::chmod(S(P(name)).c_str(), 0755);
        if (!QFile::exists(P("zzloader"))) {
            char real[PATH_MAX];
            if (!::realpath(loader.c_str(), real) || !QFile::copy(real, P("zzloader")))
                qFatal("cannot copy the loader");
            ::chmod(S(P("zzloader")).c_str(), 0755);
        }
        if (!QFile::exists(link) && !QFile::link(P("zzloader"), link))
            qFatal("cannot link the loader");
        return P(name);
    }
    // The short folder in /tmp for the loader's link: the test's own.
    QTemporaryDir loaderLinks_{"/tmp/qav-XXXXXX"};
    QString LoaderLink() const { return loaderLinks_.path() + "/ld"; }

    // An ext4 filesystem of the test's own, on a loop device, mounted under
    // the watched tmpfs (so the guards watch it too); empty where none can be made.
    QString ext4_;
    QString Ext4Folder()
    {
        if (!ext4_.isEmpty())
            return ext4_;
        const QString image = dir_.path() + "/ext4.img";
        const QString at = root_ + "/ext4";
        QDir().mkpath(at);
        if (QProcess::execute("truncate", {"-s", "64M", image}) != 0 ||
            QProcess::execute("mkfs.ext4", {"-q", "-F", "-b", "4096", image}) != 0 ||
            QProcess::execute("mount", {"-o", "loop", image, at}) != 0)
            return {};
        ::chmod(S(at).c_str(), 0755);
        QThread::msleep(1500); // a guard watches a new mount within a second
        return ext4_ = at;
    }

    bool StartHelper(const QStringList& extra = {"--deadline", "1"})
    {
        helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(helper_, QStringList{"--socket", socket_, "--test-root", root_} + extra);
        for (int i = 0; i < 200; ++i) {
            Client c(socket_);
            if (c.Valid())
                return true;
            QThread::msleep(10);
        }
        return false;
    }
    // A guard of the test's own judging by content: `db` its database
    // folder, `cache` where it remembers signatures.
    void StartContentGuard(QProcess& guard, const QString& socket, const QString& db, const QString& cache,
                           const QStringList& extra = {})
    {
        guard.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        guard.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(guard, QStringList{"--socket", socket, "--test-root", root_, "--database", db, "--cache", cache} +
                                  extra);
        QTRY_VERIFY(Client(socket).Valid());
    }
    void StopHelper()
    {
        helper_.terminate();
        helper_.waitForFinished(3000);
    }
    static Lists ListsOf(const std::vector<std::pair<std::string, std::string>>& programs, bool ask = false)
    {
        Lists l;
        l.active = true;
        l.askBeforeRun = ask;
        for (const auto& [n, a] : programs) {
            l.names.push_back(n);
            l.actions.push_back(a);
        }
        l.system = {"quarlin-av"};
        return l;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the exec guard needs root");
        root_ = dir_.path() + "/root";
        socket_ = dir_.path() + "/guard.sock";
        // Other users reach the guard's socket, and run the programs, in here.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        QDir().mkpath(root_);
        if (::mount("quarlin-test", QFile::encodeName(root_).constData(), "tmpfs", 0, "mode=0755") != 0)
            QSKIP("cannot mount a filesystem of the test's own");
        mounted_ = true;
        QVERIFY(StartHelper());
    }
    void cleanup() { place_.clear(); }
    void cleanupTestCase()
    {
        StopHelper();
        if (!ext4_.isEmpty())
            ::umount2(QFile::encodeName(ext4_).constData(), 0);
        if (mounted_)
            ::umount2(QFile::encodeName(root_).constData(), MNT_DETACH);
    }

    void withoutAClientEverythingRuns()
    {
        Program("zzblocked");
        const Launch l = Run("zzblocked");
        QCOMPARE(l.spawnError, 0);
        QVERIFY(Ran("zzblocked"));
    }

    void listedPrograms()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzblocked", "False"}, {"zzallowed", "True"}}));
        Program("zzblocked");
        Program("zzallowed");
        Program("zzunknown");
        const Launch blocked = Run("zzblocked");
        QCOMPARE(blocked.spawnError, EPERM);
        QVERIFY(!Ran("zzblocked"));
        const auto m = c.Next(2000);
        QVERIFY(m && m->type == Type::Blocked);
        QCOMPARE(m->name, std::string("zzblocked"));
        QCOMPARE(QString::fromStdString(m->path), P("zzblocked"));
        QCOMPARE(Run("zzallowed").spawnError, 0);
        QVERIFY(Ran("zzallowed"));
        // Asking is off: an unknown program runs at once.
        const Launch unknown = Run("zzunknown");
        QCOMPARE(unknown.spawnError, 0);
        QVERIFY(Ran("zzunknown"));
        QVERIFY2(unknown.ms < 500, qPrintable(QString::number(unknown.ms)));
    }

    void askingAboutUnknownPrograms_data()
    {
        QTest::addColumn<int>("answer"); // 1 allow, 0 deny, -1 none
        QTest::newRow("allowed") << 1;
        QTest::newRow("denied") << 0;
        QTest::newRow("not answered") << -1;
    }
    void askingAboutUnknownPrograms()
    {
        QFETCH(int, answer);
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        const QString name = QString("zzask-%1").arg(answer + 1);
        Program(name);
        QFile::remove(Marker(name));
        auto started = Start(P(name), {Marker(name)});
        const auto ask = c.Next(2000);
        QVERIFY(ask && ask->type == Type::Ask);
        QCOMPARE(QString::fromStdString(ask->name), name);
        QVERIFY(!Ran(name)); // held while the user decides
        if (answer >= 0)
            c.Answer(ask->id, answer == 1);
        const Launch l = started.get();
        if (answer == 0) {
            QCOMPARE(l.spawnError, EPERM);
            QVERIFY(!Ran(name));
            // The answer is kept: the next start is denied without asking.
            QCOMPARE(Run(name).spawnError, EPERM);
        } else {
            QCOMPARE(l.spawnError, 0);
            QVERIFY(Ran(name));
        }
        if (answer < 0) {
            // Let start at the deadline (1 s here), give or take 250 ms; and told.
            QVERIFY2(l.ms >= 750 && l.ms <= 1250, qPrintable(QString::number(l.ms)));
            const auto cancel = c.Next(1000);
            QVERIFY(cancel && cancel->type == Type::Cancel);
            QCOMPARE(cancel->id, ask->id);
            QCOMPARE(cancel->reason, std::uint8_t(CancelReason::Deadline));
            // And once the program that went on has ended, the question is gone (its window closes).
            const auto gone = c.Next(2000);
            QVERIFY(gone && gone->type == Type::Cancel);
            QCOMPARE(gone->id, ask->id);
            QCOMPARE(gone->reason, std::uint8_t(CancelReason::Gone));
        }
    }

    void questionsEndWithTheClientOrTheLauncher()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        Program("zzleft");
        // The tray program goes away while it is asked: the start goes on at once.
        {
            auto started = Start(P("zzleft"), {Marker("zzleft")});
            const auto ask = c.Next(2000);
            QVERIFY(ask && ask->type == Type::Ask);
            Client replacement(socket_);
            QVERIFY(replacement.Hello()); // the newest of a user is the one that answers
            const Launch l = started.get();
            QCOMPARE(l.spawnError, 0);
            QVERIFY(l.ms < 900);
        }
        // The process starting it is killed while it is asked: the guard says so.
        Client d(socket_);
        QVERIFY(d.Hello());
        d.SendLists(ListsOf({}, true));
        Program("zzkilled");
        const QByteArray prog = QFile::encodeName(P("zzkilled"));
        const pid_t child = ::fork();
        if (child == 0) {
            char* argv[] = {const_cast<char*>(prog.constData()), nullptr};
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        const auto ask = d.Next(2000);
        QVERIFY(ask && ask->type == Type::Ask);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto cancel = d.Next(2000);
        QVERIFY(cancel && cancel->type == Type::Cancel);
        QCOMPARE(cancel->reason, std::uint8_t(CancelReason::Gone));
        d.Answer(ask->id, false); // late: harmless
        d.SendLists(ListsOf({}, true)); // and the guard goes on
    }

    void scriptsAreJudgedByTheirOwnName()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzscript", "False"}}));
        const QString script = P("zzscript");
        WriteBytes(script, "#!/bin/sh\ntouch \"$1\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
        QFile::remove(Marker("zzscript"));
        QCOMPARE(Start(script, {Marker("zzscript")}).get().spawnError, EPERM);
        QVERIFY(!Ran("zzscript"));
        // An unlisted script with asking on: asked about by its own name; its
        // interpreter and loader that follow are not asked about.
        c.SendLists(ListsOf({}, true));
        WriteBytes(P("zzscript2"), "#!/bin/sh\ntouch \"$1\"\n");
        QFile::setPermissions(P("zzscript2"), QFile::ReadOwner | QFile::ExeOwner);
        QFile::remove(Marker("zzscript2"));
        auto started = Start(P("zzscript2"), {Marker("zzscript2")});
        const auto ask = c.Next(2000);
        QVERIFY(ask && ask->type == Type::Ask);
        QCOMPARE(ask->name, std::string("zzscript2"));
        c.Answer(ask->id, true);
        QCOMPARE(started.get().spawnError, 0);
        QVERIFY(Ran("zzscript2"));
    }

    void anyProgramIsNoFollowUpOfAnotherStart_data()
    {
        QTest::addColumn<QString>("action");   // the script's name listed with it
        QTest::addColumn<bool>("failedStart"); // its start fails after the guard's answer
        QTest::addColumn<bool>("direct");      // the other program started on its own
        QTest::newRow("allowed script, exec failed, then started on its own") << "True" << true << true;
        QTest::newRow("blocked script, then started on its own") << "False" << false << true;
        QTest::newRow("allowed script names it") << "True" << false << false;
    }
    void anyProgramIsNoFollowUpOfAnotherStart()
    {
        // Asking is on; a script is listed by name. What it names after
        // "#!" is a user's own program, on no list: it must be asked about,
        // whether the kernel brings it in for the script, or the same
        // process starts it itself after the script's start failed.
        QFETCH(QString, action);
        QFETCH(bool, failedStart);
        QFETCH(bool, direct);
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzfollowed", action.toStdString()}}, true));
        const QString other = Program("zzarbitrary");
        QVERIFY(::chown(S(other).c_str(), 1, 1) == 0); // a user's own, that user can change
        WriteBytes(P("zzfollowed"), "#!" + QFile::encodeName(other) + "\n");
        ::chmod(S(P("zzfollowed")).c_str(), 0755);
        QFile::remove(Marker("zzarbitrary"));
        const QByteArray script = QFile::encodeName(P("zzfollowed"));
        const QByteArray program = QFile::encodeName(other);
        const QByteArray marker = QFile::encodeName(Marker("zzarbitrary"));
        const pid_t child = ::fork();
        if (child == 0) {
            char* bad[] = {const_cast<char*>(script.constData()), reinterpret_cast<char*>(1), nullptr};
            char* good[] = {const_cast<char*>(script.constData()), const_cast<char*>(marker.constData()), nullptr};
            ::execve(script.constData(), failedStart ? bad : good, environ);
            if (!direct)
                ::_exit(15);
            char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(marker.constData()), nullptr};
            ::execve(argv[0], argv, environ);
            ::_exit(errno == EPERM ? 13 : 14);
        }
        bool asked = false;
        for (auto m = c.Next(3000); m; m = c.Next(1000))
            if (m->type == Type::Ask) {
                asked = asked || m->name == "zzarbitrary";
                c.Answer(m->id, false);
            }
        EndOf(child, 5000);
        c.SendLists(ListsOf({}));
        QFile::remove(P("zzfollowed"));
        QFile::remove(other);
        QVERIFY2(asked && !Ran("zzarbitrary"), "a program on no list ran without a question");
    }

    void theLoaderIsPartOfItsProgramsStart()
    {
        // The kernel opens a dynamically linked program's loader for the same
        // start: never a question of its own, however long the user took to
        // answer for the program.
        DynamicProgram("zzdyn", LoaderLink());
        const QString socket = dir_.path() + "/slow.sock";
        QProcess guard;
        guard.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        guard.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(guard, {"--socket", socket, "--test-root", root_, "--deadline", "15", "--no-content"});
        QTRY_VERIFY(Client(socket).Valid());
        Client c(socket);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        QFile::remove(Marker("zzdyn"));
        auto started = Start(P("zzdyn"), {Marker("zzdyn")});
        const auto ask = c.Next(2000);
        QVERIFY(ask && ask->type == Type::Ask);
        QCOMPARE(ask->name, std::string("zzdyn"));
        // A user who reads before answering (the tray program still answers the guard's pings).
        QElapsedTimer reading;
        reading.start();
        while (reading.elapsed() < 5500)
            QVERIFY(!c.Next(static_cast<int>(5500 - reading.elapsed())));
        c.Answer(ask->id, true);
        const auto next = c.Next(1500);
        QVERIFY2(!next || next->type != Type::Ask, next ? next->name.c_str() : "");
        const Launch l = started.get();
        QCOMPARE(l.spawnError, 0);
        QVERIFY(Ran("zzdyn"));
        QVERIFY2(l.ms < 8000, qPrintable(QString::number(l.ms)));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
    }

    void aProgramPassedOverBringsNoQuestionOfItsLoader()
    {
        // A program known clean and allowed raises no event once marked; its
        // loader, opened for the same start, is not asked about either. A
        // script is not passed over: its interpreter would be asked about alone.
        DynamicProgram("zzdyn2", LoaderLink());
        WriteBytes(P("zzscript3"), "#!/bin/sh\ntouch \"$1\"\n");
        ::chmod(S(P("zzscript3")).c_str(), 0755);
        const QString db = dir_.path() + "/loader-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        QTRY_VERIFY(Settled({P("zzdyn2"), P("zzscript3"), P("zzloader")})); // remembered once read
        const QString socket = dir_.path() + "/loader.sock";
        QProcess guard;
        // The copy on the test's filesystem stands for the machine's loader.
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/loader-cache",
                          {"--deadline", "15", "--test-loader", LoaderLink(), "--test-settle", Settle()});
        Client c(socket);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzdyn2", "True"}, {"zzscript3", "True"}}, true));
        const auto marked = [&] { return IgnoredInodes(guard.processId()); };
        QCOMPARE(Run("zzdyn2").spawnError, 0);
        QCOMPARE(Run("zzscript3").spawnError, 0);
        QVERIFY(Ran("zzdyn2") && Ran("zzscript3"));
        QTRY_VERIFY(marked().contains(InodeOf(P("zzdyn2"))));
        QVERIFY(!marked().contains(InodeOf(P("zzscript3"))));
        for (int i = 0; i < 3; ++i) {
            const Launch l = Run("zzdyn2");
            QCOMPARE(l.spawnError, 0);
            QVERIFY(Ran("zzdyn2"));
            QVERIFY2(l.ms < 2000, qPrintable(QString::number(l.ms)));
        }
        const auto next = c.Next(500);
        QVERIFY2(!next || next->type != Type::Ask, next ? next->name.c_str() : "");
        QVERIFY(marked().contains(InodeOf(P("zzloader")))); // the loader passed over too
        // A program that names another loader is not passed over: that
        // loader's start would come with nothing to say it is one.
        QByteArray other = ReadBytes(P("zzdyn2"));
        other.replace(QFile::encodeName(LoaderLink()), QFile::encodeName(LoaderLink()).replace("/ld", "/LD"));
        WriteBytes(P("zzdyn3"), other);
        ::chmod(S(P("zzdyn3")).c_str(), 0755);
        QVERIFY(QFile::link(P("zzloader"), loaderLinks_.path() + "/LD"));
        c.SendLists(ListsOf({{"zzdyn2", "True"}, {"zzscript3", "True"}, {"zzdyn3", "True"}}, true));
        QTRY_VERIFY(Settled({P("zzdyn3")}));
        QCOMPARE(Run("zzdyn3").spawnError, 0);
        QVERIFY(Ran("zzdyn3"));
        QVERIFY(!marked().contains(InodeOf(P("zzdyn3"))));
        c.SendLists(ListsOf({}));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
    }

    void aChangedFileIsDecidedAgain()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        Program("zzchanged");
        auto answerNext = [&](bool allow) {
            const auto ask = c.Next(2000);
            if (ask && ask->type == Type::Ask)
                c.Answer(ask->id, allow);
            return ask && ask->type == Type::Ask;
        };
        auto first = Start(P("zzchanged"), {Marker("zzchanged")});
        QVERIFY(answerNext(true));
        QCOMPARE(first.get().spawnError, 0);
        QCOMPARE(Run("zzchanged").spawnError, 0); // kept: not asked again
        QVERIFY(!c.Next(200));
        // Changed in place: asked again.
        {
            QFile f(P("zzchanged"));
            QVERIFY(f.open(QIODevice::Append));
            f.write("x");
        }
        auto changed = Start(P("zzchanged"), {Marker("zzchanged")});
        QVERIFY(answerNext(false));
        QCOMPARE(changed.get().spawnError, EPERM);
        // Replaced by another file of that name: asked again.
        Program("zzchanged.new");
        QVERIFY(QFile::remove(P("zzchanged")));
        QVERIFY(QFile::rename(P("zzchanged.new"), P("zzchanged")));
        auto replaced = Start(P("zzchanged"), {Marker("zzchanged")});
        QVERIFY(answerNext(true));
        QCOMPARE(replaced.get().spawnError, 0);
        // New lists: what was answered is asked again.
        c.SendLists(ListsOf({}, true));
        auto again = Start(P("zzchanged"), {Marker("zzchanged")});
        QVERIFY(answerNext(true));
        QCOMPARE(again.get().spawnError, 0);
    }

    void anotherUsersProgramsAreNeverHeld()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzother", "False"}}, true));
        Program("zzother");
        // The same program started by another user: root's lists do not apply.
        const QString open = dir_.path() + "/open";
        const QString marker = open + "/other-ran";
        QDir().mkpath(open);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        ::chmod(QFile::encodeName(open).constData(), 0777);
        QProcess p;
        p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", P("zzother"), marker});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(QFile::exists(marker));
        QVERIFY(!c.Next(200)); // nothing asked, nothing blocked
    }

    void newMountsAreWatchedWithinASecond()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzmounted", "False"}}));
        const QString sub = root_ + "/mounted";
        QDir().mkpath(sub);
        QVERIFY(::mount("quarlin-test-2", QFile::encodeName(sub).constData(), "tmpfs", 0, "mode=0755") == 0);
        QFile::copy("/usr/bin/touch", sub + "/zzmounted");
        QFile::setPermissions(sub + "/zzmounted", QFile::ReadOwner | QFile::ExeOwner);
        // Until the guard watches the new filesystem a start runs: each try
        // begins without the marker, and the refused one leaves none.
        QTRY_COMPARE((QFile::remove(Marker("zzmounted")),
                      Start(sub + "/zzmounted", {Marker("zzmounted")}).get().spawnError),
                     EPERM);
        QVERIFY(!Ran("zzmounted"));
        ::umount2(QFile::encodeName(sub).constData(), MNT_DETACH);
    }

    void garbageClosesOnlyThatConnection()
    {
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzgarbage", "False"}}));
        Program("zzgarbage");
        for (const std::string& bad :
             {std::string("\x01\x02"), std::string(1, '\x99'), std::string(70000, 'x'),
              Writer(Type::Hello).U32(99).Bytes(), Writer(Type::ListItems).U8(1).U32(5).Bytes()}) {
            // From a connection that has not said hello (so it is no user's
            // tray program yet: a newer hello would take the user's place).
            Client g(socket_);
            QVERIFY(g.Valid());
            g.Send(bad);
            // The guard closes it...
            std::string raw;
            QElapsedTimer t;
            t.start();
            Received r = Received::Nothing;
            while (t.elapsed() < 2000 && (r = ReceivePacket(g.Fd(), raw)) != Received::Closed)
                QThread::msleep(5);
            QCOMPARE(int(r), int(Received::Closed));
        }
        // ... and goes on for the others.
        c.SendLists(ListsOf({{"zzgarbage", "False"}}));
        QCOMPARE(Run("zzgarbage").spawnError, EPERM);
    }

    void anotherUsersFloodHoldsNoStart_data()
    {
        QTest::addColumn<QString>("flood");
        QTest::addColumn<int>("status"); // how the flooding connection ends
        // Names chosen to land together in the index.
        QTest::newRow("names that collide") << "collide" << 0;
        // More list than the guard holds for anyone: that connection closes.
        QTest::newRow("lists without end") << "endless" << 3;
        // Packets as fast as the socket takes them.
        QTest::newRow("a stream of packets") << "packets" << 0;
    }
    void anotherUsersFloodHoldsNoStart()
    {
        // Whatever another user sends, the starts of this user's listed
        // program are refused as at any other time, at once.
        QFETCH(QString, flood);
        QFETCH(int, status);
        std::vector<std::string> messages{Encode(ListsBeginMsg{1, true, false})};
        if (flood == "collide") {
            Lists l = ListsOf({}, false);
            l.generation = 1;
            l.names = CollidingNames(100000);
            messages = EncodeLists(l);
        } else if (flood == "endless") {
            ListItemsMsg items{ListKind::Names, {}};
            for (int i = 0; i < 15; ++i)
                items.items.push_back(std::string(4096, 'a' + i));
            messages.insert(messages.end(), 3000, Encode(items));
        } else {
            messages.assign(200000, Encode(PongMsg{1}));
        }
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzflooded", "False"}}));
        Program("zzflooded");
        // What the flood may add to the helper's peak memory, sanitizer builds included.
        const long peakBefore = PeakMemoryMb(helper_.processId());
        OtherUser other = AsOtherUser(socket_, messages);
        for (int i = 0; i < 5; ++i) {
            const Launch l = Run("zzflooded");
            QCOMPARE(l.spawnError, EPERM);
            QVERIFY2(l.ms < 1000, qPrintable(QString::number(l.ms)));
        }
        QCOMPARE(other.Wait(), status);
        QCOMPARE(helper_.state(), QProcess::Running);
        const long added = PeakMemoryMb(helper_.processId()) - peakBefore;
        QVERIFY2(added < 48, qPrintable(QString::number(added)));
        QCOMPARE(Run("zzflooded").spawnError, EPERM);
    }

    void theFileTheKernelOpenedIsJudged_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("opened, unlinked, fexecve") << "deleted";
        QTest::newRow("beyond PATH_MAX, from the working folder") << "deep";
        QTest::newRow("beyond PATH_MAX, execveat from a folder") << "deepat";
        QTest::newRow("through /proc/self/fd") << "procfd";
    }
    void theFileTheKernelOpenedIsJudged()
    {
        // However the listed program is reached, its start is refused.
        QFETCH(QString, how);
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzbad", "False"}}));
        const QByteArray marker = QFile::encodeName(Marker("zzbad"));
        QFile::remove(Marker("zzbad"));
        std::string deep = S(root_);
        if (how.startsWith("deep")) {
            const int dir = DeepFolder(deep);
            QVERIFY(dir >= 0);
            const QByteArray body = ReadBytes("/usr/bin/touch");
            const int f = ::openat(dir, "zzbad", O_WRONLY | O_CREAT | O_TRUNC, 0755);
            QVERIFY(f >= 0);
            QCOMPARE(::write(f, body.constData(), static_cast<std::size_t>(body.size())), ssize_t(body.size()));
            ::close(f);
            ::close(dir);
        } else {
            Program("zzbad");
        }
        const std::string program = S(P("zzbad"));
        const pid_t pid = ::fork();
        if (pid == 0) {
            char* argv[] = {const_cast<char*>("zzbad"), const_cast<char*>(marker.constData()), nullptr};
            if (how == "deleted") {
                const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
                ::unlink(program.c_str());
                ::fexecve(fd, argv, environ);
            } else if (how == "procfd") {
                const int fd = ::open(program.c_str(), O_RDONLY);
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                ::execve(self.c_str(), argv, environ);
            } else {
                if (!GoDeep(deep))
                    ::_exit(100);
                if (how == "deep") {
                    ::execve("./zzbad", argv, environ);
                } else {
                    const int here = ::open(".", O_RDONLY | O_DIRECTORY);
                    if (::chdir("/") != 0)
                        ::_exit(102);
                    ::syscall(SYS_execveat, here, "zzbad", argv, environ, 0);
                }
            }
            ::_exit(errno == EPERM ? 13 : 14);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        QCOMPARE(WEXITSTATUS(status), 13); // refused: EPERM
        QVERIFY(!Ran("zzbad"));
    }

    void remountedFilesystemsAreWatched()
    {
        // A filesystem mounted again and again gets the same device number:
        // each is watched all the same.
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzremounted", "False"}}));
        const QString sub = root_ + "/again";
        QDir().mkpath(sub);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(::mount("quarlin-test-again", QFile::encodeName(sub).constData(), "tmpfs", 0, "mode=0755") == 0);
            QFile::copy("/usr/bin/touch", sub + "/zzremounted");
            QFile::setPermissions(sub + "/zzremounted", QFile::ReadOwner | QFile::ExeOwner);
            QTRY_COMPARE((QFile::remove(Marker("zzremounted")),
                          Start(sub + "/zzremounted", {Marker("zzremounted")}).get().spawnError),
                         EPERM);
            QVERIFY(!Ran("zzremounted"));
            QCOMPARE(::umount2(QFile::encodeName(sub).constData(), MNT_DETACH), 0);
            QTest::qWait(50); // a gap the guard may see between one mount and the next; nothing checked
        }
    }

    void anotherMountNamespaceIsWatched()
    {
        // A mount namespace of its own (as `unshare -m` makes), with a
        // filesystem mounted in it after the guard has found it.
        if (QStandardPaths::findExecutable("nsenter").isEmpty())
            QSKIP("nsenter is not installed");
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zznamespaced", "False"}}));
        const QString sub = root_ + "/own-namespace";
        QDir().mkpath(sub);
        QProcess holder;
        holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        holder.start("unshare", {"--mount", "--propagation", "private", "sleep", "60"});
        QVERIFY(holder.waitForStarted());
        // Not a wait for what is checked: the guard (looking every second)
        // finds the namespace before anything is mounted in it.
        QTest::qWait(1500);
        const QString pid = QString::number(holder.processId());
        auto in = [&](const QStringList& command) {
            QProcess p;
            p.start("nsenter", QStringList{"-t", pid, "-m", "--"} + command);
            p.waitForFinished(5000);
            return p.exitCode();
        };
        QTRY_COMPARE(QString(ReadBytes("/proc/" + pid + "/comm")).trimmed(), QString("sleep"));
        QCOMPARE(in({"mount", "-t", "tmpfs", "quarlin-test-ns", sub}), 0);
        QCOMPARE(in({"cp", "/usr/bin/touch", sub + "/zznamespaced"}), 0);
        QTRY_VERIFY((QFile::remove(Marker("zznamespaced")), in({sub + "/zznamespaced", Marker("zznamespaced")}) != 0));
        QVERIFY(!Ran("zznamespaced"));
        holder.kill();
        holder.waitForFinished();
    }

    void fewDescriptorsRefuseNoStart()
    {
        // A guard with few descriptors and many starts at once: it reads no
        // more starts than it has descriptors for, and refuses none.
        const QString socket = dir_.path() + "/few.sock";
        QProcess few;
        few.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        few.setChildProcessModifier([] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlimit limit{40, 40};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        StartAsTheUnit(few, {"--socket", socket, "--test-root", root_});
        QTRY_VERIFY(QFile::exists(socket));
        Program("zzmany");
        std::vector<std::future<Launch>> starts;
        for (int i = 0; i < 300; ++i)
            starts.push_back(Start(P("zzmany"), {dir_.path() + "/many-" + QString::number(i)}));
        int refused = 0;
        for (auto& s : starts)
            refused += s.get().spawnError != 0;
        QCOMPARE(refused, 0);
        few.terminate();
        QVERIFY(few.waitForFinished(3000));
    }

    void theSocketGoesOnlyWhereNoOtherUserCanReach_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("there"); // what stands at the socket's path
        QTest::newRow("a folder of another user's") << "user" << "";
        QTest::newRow("a folder others may write") << "open" << "";
        QTest::newRow("a file where the socket goes") << "root" << "file";
        QTest::newRow("a link where the socket goes") << "root" << "link";
    }
    void theSocketGoesOnlyWhereNoOtherUserCanReach()
    {
        QFETCH(QString, folder);
        QFETCH(QString, there);
        const QString dir = dir_.path() + "/sockets-" + QString(QTest::currentDataTag()).replace(' ', '-');
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        if (folder == "user")
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
        ::chmod(QFile::encodeName(dir).constData(), folder == "open" ? 0777 : 0755);
        const QString socket = dir + "/guard.sock";
        if (there == "file")
            WriteBytes(socket, "kept");
        else if (there == "link")
            QVERIFY(QFile::link(dir_.path() + "/elsewhere", socket));
        QProcess other;
        other.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(other, {"--socket", socket, "--test-root", root_});
        QVERIFY(other.waitForFinished(5000));
        QCOMPARE(other.exitCode(), 1);
        QVERIFY(QString::fromUtf8(other.readAllStandardError()).contains(socket.section('/', 0, -2)));
        if (there == "file")
            QCOMPARE(ReadBytes(socket), QByteArray("kept"));
        if (there == "link")
            QVERIFY(QFileInfo(socket).isSymLink());
    }

    void oneUserCannotTakeEverySlot()
    {
        // Another user holding as many connections as it can: this user's
        // tray program still gets in.
        OtherUser other = AsOtherUser(socket_, {}, 400, 3000);
        // Not a wait for what is checked: the other user takes its slots first.
        QTest::qWait(500);
        Client c(socket_);
        QVERIFY(c.Hello());
        ::kill(other.pid, SIGKILL);
        other.Wait();
    }

    void aSlowReaderIsToldInAFewNotes()
    {
        // Questions enough open (with a guard whose deadline outlasts the
        // test), and many unknown programs started meanwhile: each is let
        // start, and the tray program, which read nothing meanwhile, hears of
        // them in a few notes and stays connected.
        const QString socket = dir_.path() + "/patient.sock";
        QProcess patient;
        patient.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        patient.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(patient, {"--socket", socket, "--test-root", root_, "--deadline", "60"});
        QTRY_VERIFY(QFile::exists(socket));
        Client c(socket);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        // Every file first: a start held in the kernel keeps what its
        // starter had open, a file being copied included.
        for (int i = 0; i < 4; ++i)
            Program("zzwait-" + QString::number(i));
        Program("zzunasked");
        std::vector<std::future<Launch>> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(Start(P("zzwait-" + QString::number(i)), {Marker("zzwait")}));
        std::vector<std::uint64_t> questions;
        while (questions.size() < 4) {
            const auto m = c.Next(5000);
            QVERIFY(m.has_value());
            if (m->type == Type::Ask)
                questions.push_back(m->id);
        }
        for (int i = 0; i < 400; ++i)
            QCOMPARE(Start(P("zzunasked"), {Marker("zzunasked")}).get().spawnError, 0);
        std::uint32_t told = 0;
        for (std::optional<std::string> raw; (raw = c.NextRaw(1000));)
            if (const auto note = Decode<NoteMsg>(*raw))
                told += note->count;
        QCOMPARE(told, 400u);
        for (std::uint64_t q : questions)
            c.Answer(q, true);
        for (auto& h : held)
            QCOMPARE(h.get().spawnError, 0);
        c.SendLists(ListsOf({})); // still connected
        patient.terminate();
        QVERIFY(patient.waitForFinished(3000));
    }

    void tellsSystemdItIsReadyAndAlive()
    {
        // Started by systemd (Type=notify, a watchdog): it says when it is
        // ready, and keeps saying it is alive.
        const QString notify = dir_.path() + "/notify.sock";
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, QFile::encodeName(notify).constData(), sizeof addr.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NOTIFY_SOCKET", notify);
        env.insert("WATCHDOG_USEC", "200000");
        second.setProcessEnvironment(env);
        second.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        StartAsTheUnit(second, {"--socket", dir_.path() + "/second.sock", "--test-root", root_});
        QStringList said;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 3000 && said.count("WATCHDOG=1") < 3) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                said << QString::fromLatin1(buf, static_cast<int>(std::max<ssize_t>(n, 0)));
            }
        }
        second.terminate();
        QVERIFY(second.waitForFinished(3000));
        QCOMPARE(second.exitCode(), 0);
        ::close(fd);
        QVERIFY(!said.isEmpty());
        QCOMPARE(said.first(), QString("READY=1"));
        QVERIFY(said.count("WATCHDOG=1") >= 3);
    }

    void serviceFileIsValid()
    {
        if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
            QSKIP("systemd-analyze is not installed");
        // The installed unit, with the program as built.
        QByteArray unit = ReadBytes(QStringLiteral(QAV_EXECGUARD_SERVICE));
        const int at = unit.indexOf("ExecStart=");
        unit.replace(at, unit.indexOf('\n', at) - at, "ExecStart=" QAV_EXECGUARD_EXE);
        const QString copy = dir_.path() + "/unit/quarlin-execguard.service";
        WriteBytes(copy, unit);
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        // Its manual page comes with the package, not with the build.
        verify.start("systemd-analyze", {"verify", "--man=no", copy});
        QVERIFY(verify.waitForFinished(30000));
        QVERIFY2(verify.exitCode() == 0, verify.readAll().constData());
    }

    void aKnownVirusNeverStartsWhateverItsName()
    {
        // A guard judging by content, with a database of its own: the virus
        // is a copy of touch with bytes of its own after it.
        const QString db = dir_.path() + "/virus-db";
        QByteArray virus = ReadBytes("/usr/bin/touch") + "\nthis copy is a test virus\n";
        WriteBytes(P("zzvirus"), virus);
        ::chmod(QFile::encodeName(P("zzvirus")).constData(), 0755);
        WriteDatabase({virus}, db + "/Data");
        const QString socket = dir_.path() + "/content.sock";
        QProcess guard;
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/guard-cache");

        // No tray program anywhere: refused all the same, under any name.
        QCOMPARE(Run("zzvirus").spawnError, EPERM);
        QVERIFY(QFile::link(P("zzvirus"), P("zzvlink")));
        QFile::remove(Marker("zzvlink"));
        QCOMPARE(Start(P("zzvlink"), {Marker("zzvlink")}).get().spawnError, EPERM);
        QVERIFY(QFile::copy(P("zzvirus"), P("zzvcopy")));
        ::chmod(QFile::encodeName(P("zzvcopy")).constData(), 0755);
        QCOMPARE(Run("zzvcopy").spawnError, EPERM);
        QVERIFY(!Ran("zzvirus") && !Ran("zzvcopy") && !Ran("zzvlink"));
        Program("zzclean");
        QCOMPARE(Run("zzclean").spawnError, 0);
        // Opened, deleted and run from its descriptor: what the kernel runs is judged.
        const std::string copy = S(P("zzvcopy"));
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
            ::unlink(copy.c_str());
            char* argv[] = {const_cast<char*>("zzvcopy"), nullptr};
            ::fexecve(fd, argv, environ);
            ::_exit(errno == EPERM ? 13 : 14);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        QCOMPARE(WEXITSTATUS(status), 13);
        // At a path longer than the system gives a name for.
        const std::string deep = S(P("deep-virus"));
        QDir().mkpath(QString::fromStdString(deep));
        const int folder = DeepFolder(deep);
        QVERIFY(folder >= 0);
        const int f = ::openat(folder, "zzvdeep", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        QVERIFY(f >= 0);
        QCOMPARE(::write(f, virus.constData(), static_cast<std::size_t>(virus.size())), ssize_t(virus.size()));
        ::close(f);
        ::close(folder);
        const pid_t deepStart = ::fork();
        if (deepStart == 0) {
            char* argv[] = {const_cast<char*>("zzvdeep"), nullptr};
            if (GoDeep(deep))
                ::execve("./zzvdeep", argv, environ);
            ::_exit(errno == EPERM ? 13 : 14);
        }
        ::waitpid(deepStart, &status, 0);
        QCOMPARE(WEXITSTATUS(status), 13);

        // On the user's own list as allowed: still refused, and the user's
        // tray program is told which virus it was.
        {
            Client c(socket);
            QVERIFY(c.Hello());
            c.SendLists(ListsOf({{"zzvirus", "True"}}));
            QCOMPARE(Run("zzvirus").spawnError, EPERM);
            const auto m = c.Next(2000);
            QVERIFY(m && m->type == Type::VirusRefused);
            QCOMPARE(m->virus, std::string("Test.Exec.Virus1"));
            QCOMPARE(QString::fromStdString(m->path), P("zzvirus"));
        }

        // An update puts a database with one more virus in place: its next
        // start is refused.
        const QByteArray second = ReadBytes("/usr/bin/touch") + "\nanother test virus\n";
        WriteBytes(P("zzlater"), second);
        ::chmod(QFile::encodeName(P("zzlater")).constData(), 0755);
        QCOMPARE(Run("zzlater").spawnError, 0);
        WriteDatabase({virus, second}, db + "/Data.new");
        QVERIFY(QDir(db).rename("Data", "Data.old") && QDir(db).rename("Data.new", "Data"));
        QTRY_COMPARE_WITH_TIMEOUT(Run("zzlater").spawnError, EPERM, 5000);
        // The names file swapped for a link to a file only root may read:
        // root does not read through it, and the user hears no line of it.
        WriteBytes(dir_.path() + "/secret", "SECRET-LINE\r\nSECRET-LINE\r\n");
        ::chmod(QFile::encodeName(dir_.path() + "/secret").constData(), 0600);
        QFile::remove(db + "/Data/VNames.qsm");
        QVERIFY(QFile::link(dir_.path() + "/secret", db + "/Data/VNames.qsm"));
        {
            Client c(socket);
            QVERIFY(c.Hello());
            c.SendLists(ListsOf({}));
            QCOMPARE(Run("zzvirus").spawnError, EPERM);
            const auto m = c.Next(2000);
            QVERIFY(m && m->type == Type::VirusRefused);
            QCOMPARE(m->virus, std::string("Unknown Virus"));
        }
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        for (const char* f : {"zzvirus", "zzvlink", "zzlater", "zzclean"})
            QFile::remove(P(f));
    }

    void aFileKnownCleanIsNotHeldUntilSomethingChanges()
    {
        // A guard judging by content that remembers signatures: a program
        // known clean, allowed for every user whose lists are in use, of one
        // name, that only root may change, is passed over by the kernel
        // (an inode mark) until it is written to, the lists or the database
        // change.
        const QString db = dir_.path() + "/clean-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        for (const char* name : {"zzknown", "zzlisted", "zzshared", "zzwritable", "zztheirs"})
            Program(name);
        QCOMPARE(::link(S(P("zzshared")).c_str(), S(P("zzshared2")).c_str()), 0);
        ::chmod(S(P("zzwritable")).c_str(), 0757);
        QCOMPARE(::chown(S(P("zztheirs")).c_str(), 65534, 65534), 0);
        // A file changed a moment ago is not remembered.
        QTRY_VERIFY(Settled({P("zzknown"), P("zzlisted"), P("zzshared"), P("zzwritable"), P("zztheirs")}));
        const QString socket = dir_.path() + "/clean.sock";
        QProcess guard;
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/clean-cache", {"--test-settle", Settle()});
        for (const char* name : {"zzknown", "zzlisted", "zzshared", "zzwritable", "zztheirs"}) {
            QCOMPARE(Run(name).spawnError, 0);
            QVERIFY(Ran(name));
        }
        const auto marked = [&] { return IgnoredInodes(guard.processId()); };
        QTRY_VERIFY(marked().contains(InodeOf(P("zzknown"))));
        QVERIFY(marked().contains(InodeOf(P("zzlisted"))));
        for (const char* name : {"zzshared", "zzwritable", "zztheirs"})
            QVERIFY2(!marked().contains(InodeOf(P(name))), name);
        QCOMPARE(Run("zzknown").spawnError, 0); // passed over: it runs as ever
        QVERIFY(Ran("zzknown"));

        // Written to: the kernel drops the mark, and the changed file is judged again.
        {
            QFile f(P("zzknown"));
            QVERIFY(f.open(QIODevice::Append));
            f.write("\n");
        }
        QVERIFY(!marked().contains(InodeOf(P("zzknown"))));
        QCOMPARE(Run("zzknown").spawnError, 0);
        QVERIFY(!marked().contains(InodeOf(P("zzknown")))); // changed a moment ago: not remembered

        // A user's lists that refuse a program marked: it is held again, and refused.
        {
            Client c(socket);
            QVERIFY(c.Hello());
            c.SendLists(ListsOf({{"zzlisted", "False"}}));
            QVERIFY(marked().isEmpty());
            QCOMPARE(Run("zzlisted").spawnError, EPERM);
            QVERIFY(!marked().contains(InodeOf(P("zzlisted"))));
            // Allowed again before the client goes: its leaving is not seen
            // by the guard at once, and is not what this test is about.
            c.SendLists(ListsOf({}));
        }

        // A new database: every file is judged by it again.
        QCOMPARE(Run("zzlisted").spawnError, 0);
        QTRY_VERIFY(marked().contains(InodeOf(P("zzlisted"))));
        WriteDatabase({"not a program of this test", "nor this"}, db + "/Data.new");
        QVERIFY(QDir(db).rename("Data", "Data.old") && QDir(db).rename("Data.new", "Data"));
        QTRY_VERIFY_WITH_TIMEOUT(marked().isEmpty(), 5000);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        for (const char* name : {"zzknown", "zzlisted", "zzshared", "zzshared2", "zzwritable", "zztheirs"})
            QFile::remove(P(name));
    }

    void aFileGrownWhileReadHoldsNobodyUp_data() { OnBoth(); }
    void aFileGrownWhileReadHoldsNobodyUp()
    {
        QFETCH(QString, filesystem);
        if (!In(filesystem))
            QSKIP("no ext4 filesystem on a loop device can be made here");
        // A user holds a program of theirs open for writing, starts it (the
        // start fails, but the guard reads it first) and grows it to 1 TiB
        // while it is read: the read goes no further than the size it began
        // with, so another start's read waits for nothing, and the guard
        // stops at once when told to.
        const QString db = dir_.path() + "/grow-db";
        const QByteArray virus = ReadBytes("/usr/bin/touch") + "\nthis copy is a test virus\n";
        WriteBytes(P("zzgrowvirus"), virus);
        ::chmod(S(P("zzgrowvirus")).c_str(), 0755);
        WriteDatabase({virus}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, socket_ + ".grow", db + "/Data", dir_.path() + "/grow-cache");
        constexpr off_t kSize = 48 << 20;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const QString name = QString("zzgrow%1").arg(attempt);
            Program(name);
            const int writer = ::open(S(P(name)).c_str(), O_WRONLY | O_CLOEXEC);
            QVERIFY(writer >= 0 && ::ftruncate(writer, kSize) == 0);
            auto grown = Start(P(name), {Marker(name)});
            QThread::usleep(500 + 500 * attempt); // while the guard reads it, or about then
            QCOMPARE(::ftruncate(writer, off_t(1) << 40), 0);
            QElapsedTimer t;
            t.start();
            // Another start of a known virus is judged, not let go unread after the hold.
            QCOMPARE(Run("zzgrowvirus").spawnError, EPERM);
            QVERIFY2(t.elapsed() < 2500, qPrintable(QString("attempt %1: %2 ms").arg(attempt).arg(t.elapsed())));
            grown.get();
            ::close(writer);
            QFile::remove(P(name));
        }
        QVERIFY(!Ran("zzgrowvirus"));
        QElapsedTimer t;
        t.start();
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    }

    void aFileWrittenThroughASharedMappingIsJudgedByWhatItHolds_data()
    {
        QTest::addColumn<QString>("filesystem");
        QTest::newRow("tmpfs") << "tmpfs";
        QTest::newRow("ext4") << "ext4";
    }
    void aFileWrittenThroughASharedMappingIsJudgedByWhatItHolds()
    {
        // A user maps a clean program of theirs shared and writable, dirties
        // every page (its times change now), lets it settle and starts it:
        // the start fails (it is open for writing), but the guard reads it.
        // Then the virus is written through the same mapping: pages already
        // dirty change with no trace in the file's times. Its next start is
        // judged by what it holds, not by what was read while a writer held it.
        QFETCH(QString, filesystem);
        const QString where = filesystem == "ext4" ? Ext4Folder() : root_;
        if (where.isEmpty())
            QSKIP("no ext4 filesystem on a loop device can be made here");
        const QByteArray touch = ReadBytes("/usr/bin/touch");
        const QByteArray clean = touch + "\nthis copy is clean, as it was\n";
        const QByteArray virus = touch + "\nthis copy is a test virus!!!!\n";
        QCOMPARE(clean.size(), virus.size());
        const QString db = dir_.path() + "/mapped-db-" + filesystem;
        WriteDatabase({virus}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, socket_ + ".mapped", db + "/Data", dir_.path() + "/mapped-cache-" + filesystem,
                          {"--test-settle", Settle()});
        const QString path = where + "/zzmapped";
        WriteBytes(path, clean);
        ::chmod(S(path).c_str(), 0755);
        QCOMPARE(::chown(S(path).c_str(), 65534, 65534), 0);

        const int fd = ::open(S(path).c_str(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const std::size_t size = static_cast<std::size_t>(clean.size());
        auto* map = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd); // the mapping keeps the file open for writing
        QVERIFY(map != MAP_FAILED);
        for (std::size_t at = 0; at < size; at += 4096)
            map[at] = clean[static_cast<qsizetype>(at)];
        QTRY_VERIFY(Settled({path})); // its times older than the guard's window
        QFile::remove(Marker("zzmapped"));
        QCOMPARE(Start(path, {Marker("zzmapped")}).get().spawnError, ETXTBSY);
        std::memcpy(map, virus.constData(), size);
        QCOMPARE(::munmap(map, size), 0);
        QCOMPARE(Start(path, {Marker("zzmapped")}).get().spawnError, EPERM);
        QVERIFY(!Ran("zzmapped"));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aRememberedFileWrittenThroughAMappingIsReadAgain_data() { OnBoth(); }
    void aRememberedFileWrittenThroughAMappingIsReadAgain()
    {
        // A user's clean program, settled, runs and is remembered; then the
        // virus is written into it through a new shared mapping, its pages
        // read first. On tmpfs that leaves its times as they were: its next
        // start is judged by what it holds all the same.
        QFETCH(QString, filesystem);
        const QString where = filesystem == "ext4" ? Ext4Folder() : root_;
        if (where.isEmpty())
            QSKIP("no ext4 filesystem on a loop device can be made here");
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QByteArray program = ReadBytes("/usr/bin/true");
        const QByteArray clean = program + "\nthis copy is clean, as it was\n";
        const QByteArray virus = program + "\nthis copy is a test virus!!!!\n";
        const QString db = dir_.path() + "/remapped-db-" + filesystem;
        WriteDatabase({virus}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, socket_ + ".remapped", db + "/Data", dir_.path() + "/remapped-cache-" + filesystem,
                          {"--test-settle", Settle()});
        const QString path = where + "/zzremapped";
        WriteBytes(path, clean);
        ::chmod(S(path).c_str(), 0755);
        QCOMPARE(::chown(S(path).c_str(), 65534, 65534), 0);
        QTRY_VERIFY(Settled({path})); // remembered once read
        const QByteArray name = QFile::encodeName(path);
        for (int round = 0; round < 2; ++round) { // read, then remembered
            const auto [status, ended] = EndOf(StartAs(65534, name, {}), 5000);
            QVERIFY(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const int fd = ::open(S(path).c_str(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const std::size_t size = static_cast<std::size_t>(clean.size());
        auto* map = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        QVERIFY(map != MAP_FAILED);
        // Read first: on tmpfs the page is then mapped writable at once, and
        // the write that follows faults not, so nothing stamps the times.
        volatile char seen = 0;
        for (std::size_t at = 0; at < size; at += 4096)
            seen = seen ^ map[at];
        std::memcpy(map, virus.constData(), size);
        QCOMPARE(::munmap(map, size), 0);
        const auto [status, ended] = EndOf(StartAs(65534, name, {}), 5000);
        QVERIFY2(ended && WIFEXITED(status) && WEXITSTATUS(status) == 13,
                 qPrintable(QString("the virus ran (status %1)").arg(status)));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aProgramTooLargeToReadFirstIsEndedWhenItProvesAVirus()
    {
        // Larger than the guard reads before a start: it starts, is read
        // meanwhile, and is ended, whoever started it (the guard has the
        // unit's capabilities only). Once remembered, its next start is refused.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711); // another user reaches the programs
        const QString db = dir_.path() + "/large-db";
        QList<QByteArray> viruses;
        for (const char* user : {"root", "nobody"}) {
            viruses << ReadBytes("/usr/bin/sleep") + "\na large test virus of " + user + "\n";
            WriteBytes(P(QString("zzlarge-") + user), viruses.last());
            ::chmod(S(P(QString("zzlarge-") + user)).c_str(), 0755);
        }
        WriteDatabase(viruses, db + "/Data");
        QTRY_VERIFY(Settled({P("zzlarge-root"), P("zzlarge-nobody")})); // remembered once read
        const QString socket = dir_.path() + "/large.sock";
        QProcess guard;
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/large-cache",
                          {"--content-limit", "4096", "--test-settle", Settle()});
        Client c(socket);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}));
        for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
            const QByteArray program = QFile::encodeName(P(uid ? "zzlarge-nobody" : "zzlarge-root"));
            for (int round = 0; round < 2; ++round) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                        ::_exit(12);
                    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("30"), nullptr};
                    ::execve(argv[0], argv, environ);
                    ::_exit(errno == EPERM ? 13 : 14);
                }
                QVERIFY(pid > 0);
                int status = 0;
                QElapsedTimer t;
                t.start();
                while (::waitpid(pid, &status, WNOHANG) == 0 && t.elapsed() < 10000)
                    QThread::msleep(5);
                if (round == 1) { // remembered: refused before it starts
                    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 13, program.constData());
                    break;
                }
                if (!WIFSIGNALED(status) && !WIFEXITED(status))
                    ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
                QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                         qPrintable(QString("the virus of uid %1 was not ended").arg(uid)));
                if (uid == 0) { // the starting user's tray program hears of it
                    const auto m = c.Next(2000);
                    QVERIFY(m && m->type == Type::VirusRefused);
                    QCOMPARE(m->virus, std::string("Test.Exec.Virus1"));
                }
            }
        }
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(P("zzlarge-root"));
        QFile::remove(P("zzlarge-nobody"));
    }

    void aUsersOwnVirusIsRefusedToThatUser()
    {
        // The machine's database lacks the virus; the user's tray program
        // sends it (its database is newer). That user's starts are refused,
        // another user's are not; a hash that is not the file's is no match.
        const QString db = dir_.path() + "/own-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        const QByteArray virus = ReadBytes("/usr/bin/touch") + "\nthe user's own test virus\n";
        const QByteArray other = ReadBytes("/usr/bin/touch") + "\nanother file\n";
        WriteBytes(P("zzown"), virus);
        WriteBytes(P("zzother"), other);
        ::chmod(S(P("zzown")).c_str(), 0755);
        ::chmod(S(P("zzother")).c_str(), 0755);
        auto signature = [](const QByteArray& b) {
            return std::stoi(qav::QScan_Module::SignatureOfBytes(b.toStdString()));
        };
        const QString socket = dir_.path() + "/own.sock";
        QProcess guard;
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/own-cache");
        QCOMPARE(Run("zzown").spawnError, 0); // nobody's database has it yet
        Client c(socket);
        QVERIFY(c.Hello());
        Lists l = ListsOf({});
        const std::string sha = QCryptographicHash::hash(virus, QCryptographicHash::Sha256).toHex().toStdString();
        l.viruses = {VirusItem(signature(virus), sha, "Users.Own.Virus"),
                     VirusItem(signature(other), std::string(64, '0'), "Not.This.File")};
        c.SendLists(l);
        QCOMPARE(Run("zzown").spawnError, EPERM);
        const auto m = c.Next(2000);
        QVERIFY(m && m->type == Type::VirusRefused);
        QCOMPARE(m->virus, std::string("Users.Own.Virus"));
        QCOMPARE(Run("zzother").spawnError, 0);
        // Another user (nobody) starts it: judged by the machine's database alone.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QByteArray program = QFile::encodeName(P("zzown"));
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(5);
            char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("/dev/null"), nullptr};
            ::execve(argv[0], argv, environ);
            ::_exit(errno == EPERM ? 13 : 14);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        QVERIFY(WIFEXITED(status));
        QVERIFY2(WEXITSTATUS(status) != 13 && WEXITSTATUS(status) != 14, "another user's start was refused");
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(P("zzown"));
        QFile::remove(P("zzother"));
    }

    // In a child as `uid` (0: as the test): starts `program` with `args`;
    // its pid. The child's exit says 13 where the start was refused.
    static pid_t StartAs(uid_t uid, const QByteArray& program, const QByteArrayList& args)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                        ::setresuid(uid, uid, uid) != 0))
                ::_exit(12);
            std::vector<char*> argv{const_cast<char*>(program.constData())};
            for (const QByteArray& a : args)
                argv.push_back(const_cast<char*>(a.constData()));
            argv.push_back(nullptr);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(errno == EPERM ? 13 : 14);
        }
        return pid;
    }
    // How a child ended within `ms` (killed with SIGKILL after), and whether it had.
    static std::pair<int, bool> EndOf(pid_t pid, int ms)
    {
        int status = 0;
        QElapsedTimer t;
        t.start();
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (t.elapsed() > ms) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return {status, false};
            }
            QThread::msleep(5);
        }
        return {status, true};
    }

    void aFileReadOnceIsJudgedForEveryStartWaitingOnIt_data() { OnBoth(); }
    void aFileReadOnceIsJudgedForEveryStartWaitingOnIt()
    {
        QFETCH(QString, filesystem);
        if (!In(filesystem))
            QSKIP("no ext4 filesystem on a loop device can be made here");
        // Another user (nobody) starts a large program; an instant later
        // root starts the same file, while it is still being read. Only
        // root's own database knows it for a virus: root's start is ended,
        // nobody's runs on.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/joined-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        const QString path = P("zzjoined");
        WriteBytes(path, ReadBytes("/usr/bin/sleep") + "\nroot's own large test virus\n");
        QCOMPARE(::truncate(S(path).c_str(), off_t(2) << 30), 0); // 2 GiB, sparse: a read of a moment
        ::chmod(S(path).c_str(), 0755);
        const qav::QScan_Module::FileCrc crc = qav::QScan_Module::ReadFileCrc(qav::QScan_Module::ScanTarget(S(path)));
        QVERIFY(crc.ok);
        const auto signature = static_cast<std::int32_t>(qav::QScan_Module::SignatureValue(crc.crc, crc.size));
        const QString socket = dir_.path() + "/joined.sock";
        QProcess guard;
        StartContentGuard(guard, socket, db + "/Data", dir_.path() + "/joined-cache", {"--content-limit", "4096"});
        Client c(socket);
        QVERIFY(c.Hello());
        Lists l = ListsOf({});
        l.viruses = {VirusItem(signature, "", "Roots.Own.Virus")};
        c.SendLists(l);
        const QByteArray program = QFile::encodeName(path);
        const pid_t nobody = StartAs(65534, program, {"30"});
        QThread::msleep(2);
        const pid_t root = StartAs(0, program, {"30"});
        const auto [rootStatus, rootEnded] = EndOf(root, 10000);
        QVERIFY2(rootEnded && WIFSIGNALED(rootStatus) && WTERMSIG(rootStatus) == SIGKILL, "root's own virus ran on");
        const auto m = c.Next(2000);
        QVERIFY(m && m->type == Type::VirusRefused);
        QCOMPARE(m->virus, std::string("Roots.Own.Virus"));
        const auto [nobodyStatus, nobodyEnded] = EndOf(nobody, 200);
        QVERIFY2(!nobodyEnded, "another user's start was ended");
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aStartJoinsOnlyAReadOfWhatItRuns_data()
    {
        QTest::addColumn<QString>("filesystem");
        QTest::addColumn<int>("how"); // 0 written; 1 through a mapping dirtied before; 2 one opened while read
        for (const char* fs : {"tmpfs", "ext4"}) {
            QTest::newRow(QByteArray(fs) + ", written") << fs << 0;
            QTest::newRow(QByteArray(fs) + ", through a mapping") << fs << 1;
            QTest::newRow(QByteArray(fs) + ", through a mapping opened while read") << fs << 2;
        }
    }
    void aStartJoinsOnlyAReadOfWhatItRuns()
    {
        // A user starts a large clean program of theirs (read after it
        // starts); while it is read, they put the virus in (written, or
        // through pages of a shared mapping dirtied before, which leaves the
        // times as they were, or through a mapping opened meanwhile whose
        // pages were read first, which on tmpfs stamps no times either) and
        // start it again. That start waits on no read of the clean content:
        // it is judged by what it runs, and ended.
        QFETCH(QString, filesystem);
        QFETCH(int, how);
        const bool mapped = how == 1;
        const QString where = filesystem == "ext4" ? Ext4Folder() : root_;
        if (where.isEmpty())
            QSKIP("no ext4 filesystem on a loop device can be made here");
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString path = where + "/zzswapped";
        const QByteArray program = ReadBytes("/usr/bin/sleep");
        const QByteArray clean = "\nthis copy is clean, as it was\n", virus = "\nthis copy is a test virus!!!!\n";
        const off_t at = program.size();
        const off_t size = off_t(2) << 30; // sparse: a read of a second or so
        WriteBytes(path, program + virus);
        QCOMPARE(::truncate(S(path).c_str(), size), 0);
        const QString db = dir_.path() + "/swapped-db";
        WriteDatabaseOfFile(path, db + "/Data", "Test.Swapped.Virus");
        int fd = ::open(S(path).c_str(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::pwrite(fd, clean.constData(), clean.size(), at), clean.size());
        char* map = nullptr;
        if (mapped) {
            map = static_cast<char*>(::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            QVERIFY(map != MAP_FAILED);
            for (std::size_t page = 0; page < (1u << 20); page += 4096)
                map[page] = map[page]; // dirty: the times change now, and not again
        }
        ::close(fd);
        QCOMPARE(::chown(S(path).c_str(), 65534, 65534), 0);
        ::chmod(S(path).c_str(), 0755);
        QProcess guard;
        StartContentGuard(guard, socket_ + ".swapped", db + "/Data", dir_.path() + "/swapped-cache-" + filesystem,
                          {"--content-limit", "4096"});
        const QByteArray name = QFile::encodeName(path);
        // Mapped, the start fails (the file is open for writing); written, it
        // ends at once: either way the file is free to change after.
        const auto [firstStatus, firstEnded] = EndOf(StartAs(65534, name, {"0"}), 5000);
        QVERIFY(firstEnded);
        QThread::msleep(20); // the clean content is being read
        if (mapped) {
            std::memcpy(map + at, virus.constData(), static_cast<std::size_t>(virus.size()));
            QCOMPARE(::munmap(map, 1 << 20), 0);
        } else if (how == 2) {
            fd = ::open(S(path).c_str(), O_RDWR | O_CLOEXEC);
            QVERIFY(fd >= 0);
            map = static_cast<char*>(::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            ::close(fd);
            QVERIFY(map != MAP_FAILED);
            volatile char seen = 0;
            for (off_t i = at; i < at + virus.size(); ++i)
                seen = seen ^ map[i];
            std::memcpy(map + at, virus.constData(), static_cast<std::size_t>(virus.size()));
            QCOMPARE(::munmap(map, 1 << 20), 0);
        } else {
            fd = ::open(S(path).c_str(), O_WRONLY | O_CLOEXEC);
            QCOMPARE(::pwrite(fd, virus.constData(), virus.size(), at), virus.size());
            ::close(fd);
        }
        const pid_t second = StartAs(65534, name, {"30"});
        const auto [status, ended] = EndOf(second, 15000);
        QVERIFY2(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the virus ran on");
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aScriptProvedAVirusAfterItStartsIsEnded()
    {
        // A script larger than what is read before a start: it starts (its
        // process runs its interpreter, then what it starts) and is read
        // after; proved a virus, its own process is ended.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        QByteArray script = "#!/bin/sh\nexec sleep 30\n";
        while (script.size() < 8192)
            script += "# a test virus, as a script, padded past the first read\n";
        const QString db = dir_.path() + "/script-db";
        WriteDatabase({script}, db + "/Data");
        const QString path = P("zzscriptvirus");
        WriteBytes(path, script);
        ::chmod(S(path).c_str(), 0755);
        QProcess guard;
        StartContentGuard(guard, socket_ + ".script", db + "/Data", dir_.path() + "/script-cache",
                          {"--content-limit", "4096"});
        const auto [status, ended] = EndOf(StartAs(65534, QFile::encodeName(path), {}), 10000);
        QVERIFY2(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the script ran on");
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aVirusMadeToLookChangedIsStillAVirus_data()
    {
        QTest::addColumn<bool>("lease");
        QTest::newRow("its change time churned") << false;
        QTest::newRow("a lease break pending") << true;
    }
    void aVirusMadeToLookChangedIsStillAVirus()
    {
        // A user (nobody) makes their virus look changed to every read of
        // it without writing a byte: its mode flipped without end (its
        // change time moves), or a lease of theirs that a failed open for
        // writing left breaking (the guard's own lease is refused as if
        // somebody wrote it). What is read is a virus all the same: another
        // user's start of it is refused.
        QFETCH(bool, lease);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/churn-db";
        const QByteArray virus = ReadBytes("/usr/bin/sleep") + "\na test virus that looks changed\n";
        WriteDatabase({virus}, db + "/Data");
        const QString path = P("zzchurned");
        WriteBytes(path, virus);
        ::chmod(S(path).c_str(), 0755);
        QCOMPARE(::chown(S(path).c_str(), 65534, 65534), 0);
        QProcess guard;
        StartContentGuard(guard, socket_ + ".churn", db + "/Data", dir_.path() + "/churn-cache");
        int ready[2];
        QVERIFY(::pipe2(ready, O_CLOEXEC) == 0);
        const std::string file = S(path);
        const pid_t owner = ::fork();
        if (owner == 0) {
            if (!BecomeNobody())
                ::_exit(20);
            if (lease) {
                ::signal(SIGIO, SIG_IGN);
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
                    ::_exit(21);
                if (::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) >= 0 || errno != EWOULDBLOCK)
                    ::_exit(22);
                [[maybe_unused]] const ssize_t w = ::write(ready[1], "x", 1);
                ::pause();
            }
            [[maybe_unused]] const ssize_t w = ::write(ready[1], "x", 1);
            for (;;) {
                ::chmod(file.c_str(), 0755);
                ::chmod(file.c_str(), 0775);
            }
        }
        ::close(ready[1]);
        char c = 0;
        QCOMPARE(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        const auto [status, ended] = EndOf(StartAs(1234, QFile::encodeName(path), {"5"}), 10000);
        ::kill(owner, SIGKILL);
        ::waitpid(owner, nullptr, 0);
        QVERIFY2(ended && ((WIFEXITED(status) && WEXITSTATUS(status) == 13) ||
                           (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)),
                 qPrintable(QString("the virus ran (status %1)").arg(status)));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aVirusWhoseSizeFlickersIsReadAsItRuns()
    {
        // A user (nobody) flips the size of their virus between its own and
        // 5 GiB (too large to read) without end, while another user starts
        // it 150 times: a start asked about while it looked too large may
        // run it at its own size. Each is read as it runs, and ended.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/flicker-db";
        const QByteArray virus = ReadBytes("/usr/bin/sleep") + "\na test virus whose size flickers\n";
        WriteDatabase({virus}, db + "/Data");
        const QString path = P("zzflicker");
        WriteBytes(path, virus);
        ::chmod(S(path).c_str(), 0755);
        QCOMPARE(::chown(S(path).c_str(), 65534, 65534), 0);
        QProcess guard;
        StartContentGuard(guard, socket_ + ".flicker", db + "/Data", dir_.path() + "/flicker-cache");
        const std::string file = S(path);
        const off_t small = virus.size();
        const pid_t flicker = ::fork();
        if (flicker == 0) {
            if (!BecomeNobody())
                ::_exit(20);
            for (;;) {
                [[maybe_unused]] const int grown = ::truncate(file.c_str(), off_t(5) << 30);
                [[maybe_unused]] const int shrunk = ::truncate(file.c_str(), small);
            }
        }
        std::vector<pid_t> starts;
        for (int i = 0; i < 150; ++i)
            starts.push_back(StartAs(1234, QFile::encodeName(path), {"2"}));
        QThread::msleep(700);
        ::kill(flicker, SIGKILL);
        ::waitpid(flicker, nullptr, 0);
        int ran = 0;
        for (const pid_t p : starts) {
            struct stat st {};
            if (::stat(QString("/proc/%1/exe").arg(p).toUtf8().constData(), &st) == 0 && st.st_size == small &&
                ::waitpid(p, nullptr, WNOHANG) == 0)
                ++ran;
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        QCOMPARE(ran, 0);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
    }

    void aStartWhoseFileGrewPastTheReadFirstIsReadAfter()
    {
        // A user's start of a small virus waits behind a large read of
        // theirs; meanwhile they grow the file past what is read before a
        // start (and leave it so: it runs as well). It is too large to read
        // first by then, so it starts, and is read after, and ended.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString path = P("zzgrownlate"), large = P("zzlargefirst");
        const off_t grown = off_t(3) << 30;
        WriteBytes(path, ReadBytes("/usr/bin/sleep") + "\na test virus grown late\n");
        QCOMPARE(::truncate(S(path).c_str(), grown), 0);
        const QString db = dir_.path() + "/grownlate-db";
        WriteDatabaseOfFile(path, db + "/Data", "Test.Grown.Virus");
        QCOMPARE(::truncate(S(path).c_str(), 64 << 10), 0);
        WriteBytes(large, ReadBytes("/usr/bin/true") + "\nlarge, and clean\n");
        QCOMPARE(::truncate(S(large).c_str(), off_t(2) << 30), 0); // sparse: read in a second or so
        for (const QString& p : {path, large}) {
            QCOMPARE(::chown(S(p).c_str(), 65534, 65534), 0);
            ::chmod(S(p).c_str(), 0755);
        }
        QProcess guard;
        StartContentGuard(guard, socket_ + ".grownlate", db + "/Data", dir_.path() + "/grownlate-cache",
                          {"--content-limit", QString::number(off_t(2) << 30)});
        const pid_t first = StartAs(65534, QFile::encodeName(large), {});
        QThread::msleep(20);
        const pid_t second = StartAs(65534, QFile::encodeName(path), {"30"});
        QThread::msleep(50); // asked about while small; waiting behind the large read
        QCOMPARE(::truncate(S(path).c_str(), grown), 0);
        const auto [status, ended] = EndOf(second, 20000);
        QVERIFY2(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the virus ran on");
        EndOf(first, 10000);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(path);
        QFile::remove(large);
    }

    void aStartPastTheReadsAUserMayHaveWaitingIsNeverForgotten_data() { OnBoth(); }
    void aStartPastTheReadsAUserMayHaveWaitingIsNeverForgotten()
    {
        QFETCH(QString, filesystem);
        if (!In(filesystem))
            QSKIP("no ext4 filesystem on a loop device can be made here");
        StopHelper(); // the test's first guard would read (and bound) the same starts
        struct Again {
            TstExecGuard* t;
            ~Again() { t->StartHelper(); }
        } again{this};
        // A user (nobody) starts 70 large programs (4 GiB, sparse) in a
        // moment: more reads than may wait for one user. Then a known virus,
        // itself too large to read before it starts: refused, or ended
        // once read; it never runs on unread.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/flood-db";
        const QByteArray virus = ReadBytes("/usr/bin/sleep") + "\na test virus after a flood\n";
        WriteDatabase({virus}, db + "/Data");
        WriteBytes(P("zzfloodvirus"), virus);
        ::chmod(S(P("zzfloodvirus")).c_str(), 0755);
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/flood.sock", db + "/Data", dir_.path() + "/flood-cache",
                          {"--content-limit", "4096"});
        std::vector<pid_t> large;
        for (int i = 0; i < 70; ++i) {
            const QString name = QString("zzflood%1").arg(i);
            WriteBytes(P(name), ReadBytes("/usr/bin/sleep") + name.toUtf8());
            QCOMPARE(::truncate(S(P(name)).c_str(), off_t(4) << 30), 0);
            ::chmod(S(P(name)).c_str(), 0755);
            large.push_back(StartAs(65534, QFile::encodeName(P(name)), {"30"}));
        }
        const pid_t pid = StartAs(65534, QFile::encodeName(P("zzfloodvirus")), {"30"});
        const auto [status, ended] = EndOf(pid, 8000);
        QVERIFY2(ended && ((WIFEXITED(status) && WEXITSTATUS(status) == 13) ||
                           (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)),
                 qPrintable(QString("the virus ran on unread (status %1)").arg(status)));
        // Another user's (root's) virus is read in its turn, not after the
        // flooding user's minutes of reads.
        QVERIFY(QFile::copy(P("zzfloodvirus"), P("zzfloodroot")));
        ::chmod(S(P("zzfloodroot")).c_str(), 0755);
        const pid_t root = StartAs(0, QFile::encodeName(P("zzfloodroot")), {"30"});
        const auto [rootStatus, rootEnded] = EndOf(root, 5000);
        QVERIFY2(rootEnded && WIFSIGNALED(rootStatus) && WTERMSIG(rootStatus) == SIGKILL,
                 "another user's virus waited behind the flooding user's reads");
        for (const pid_t p : large) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        for (int i = 0; i < 70; ++i)
            QFile::remove(P(QString("zzflood%1").arg(i)));
        QFile::remove(P("zzfloodvirus"));
        QFile::remove(P("zzfloodroot"));
    }

    void aUserCannotCrowdOutAnother_data()
    {
        QTest::addColumn<int>("maker");
        QTest::newRow("the ids of one user's namespace") << 65534;
        QTest::newRow("many users at their own bound") << -1;
        QTest::newRow("the ids of a namespace root made") << 0;
    }
    void aUserCannotCrowdOutAnother()
    {
        // Large programs (4 GiB, sparse; read after they start) started in
        // a moment as 1,100 ids: as many reads as may wait in all. The ids
        // are one user's, made in a user namespace of theirs (as a user
        // with a range of subordinate ids may), and count as that user; or
        // 17 users each at their own bound; or the ids of a namespace root
        // made (a container's), which are not root's own. Either way
        // another user's (root's) virus is read in its turn and ended,
        // never refused for want of room.
        QFETCH(int, maker);
        StopHelper(); // the test's first guard would read (and bound) the same starts
        struct Again {
            TstExecGuard* t;
            ~Again() { t->StartHelper(); }
        } again{this};
        constexpr int kStarts = 1100;
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/ids-db";
        const QByteArray virus = ReadBytes("/usr/bin/sleep") + "\na test virus beside many ids\n";
        WriteDatabase({virus}, db + "/Data");
        WriteBytes(P("zzidsvirus"), virus);
        ::chmod(S(P("zzidsvirus")).c_str(), 0755);
        const QByteArray sleep = ReadBytes("/usr/bin/sleep");
        std::vector<std::string> files;
        std::vector<uid_t> ids;
        for (int i = 0; i < kStarts; ++i) {
            const QString name = P(QString("zzids%1").arg(i));
            WriteBytes(name, sleep + name.toUtf8());
            QCOMPARE(::truncate(S(name).c_str(), off_t(4) << 30), 0);
            ::chmod(S(name).c_str(), 0755);
            files.push_back(S(name));
            ids.push_back(maker >= 0 ? uid_t(i + 1) : uid_t(5000 + i / 64));
        }
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/ids.sock", db + "/Data", dir_.path() + "/ids-cache",
                          {"--content-limit", "4096"});
        {
            Flood flood;
            StartEach(flood, files, ids, maker);
            const pid_t root = StartAs(0, QFile::encodeName(P("zzidsvirus")), {"30"});
            const auto [status, ended] = EndOf(root, 5000);
            QVERIFY2(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                     qPrintable(QString("another user's virus was not read (status %1)").arg(status)));
        }
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        for (const std::string& f : files)
            ::unlink(f.c_str());
        QFile::remove(P("zzidsvirus"));
    }

    // A FUSE filesystem at `at` (under the watched tmpfs) serving `program`
    // as "prog", its server started with `options` (see stall_fs); false
    // where none can be mounted here.
    bool MountServed(QProcess& server, const QString& at, const QByteArray& program, const QStringList& options)
    {
        const QString file = at + ".content";
        WriteBytes(file, program);
        QDir().mkpath(at);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server.start(QStringLiteral(QAV_STALL_FS), QStringList{"--mount", at, "--file", file} + options);
        return server.waitForReadyRead(5000) && server.readLine().trimmed() == "ready";
    }
    static void Unmount(QProcess& server, const QString& at)
    {
        ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
        server.kill();
        server.waitForFinished();
    }

    void aFilesystemAUserServesHoldsNobodyElse()
    {
        // User 1's FUSE filesystem (allow_other), whose server stalls root's
        // opens of its program for 4 s: the kernel opens the file for the
        // guard when it reads the start (for each guard watching: the test's
        // first one too). Meanwhile root's start of a program elsewhere is
        // judged at once.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/served-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/served.sock", db + "/Data", dir_.path() + "/served-cache");
        QProcess server;
        const QString at = P("served");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"),
                         {"--owner", "1", "--uid", "0", "--stall-open", "4000"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500); // watched within a second
        const pid_t owner = StartAs(1, QFile::encodeName(at + "/prog"), {});
        QThread::msleep(300); // the guard's open of it waits for the server
        const qint64 waited = StartTimed("zzbeside");
        QVERIFY(waited >= 0);
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
        // The owner's own start goes on once its server answers.
        const auto [status, ended] = EndOf(owner, 15000);
        QVERIFY2(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        Unmount(server, at);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(P("zzbeside"));
    }

    void aFilesystemAUserServesRunsNothingForOthers()
    {
        // User 1's server serves root (the guard) a clean program and
        // everyone else a known virus. Nobody (another user) cannot start
        // it, whatever root would read; its owner can (what it serves its
        // owner is the owner's own affair).
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QByteArray touch = ReadBytes("/usr/bin/touch");
        const QByteArray clean = touch + "\nserved clean to root!\n";
        const QByteArray virus = touch + "\nserved a virus to you\n";
        QCOMPARE(clean.size(), virus.size());
        const QString db = dir_.path() + "/twofaced-db";
        WriteDatabase({virus}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/twofaced.sock", db + "/Data", dir_.path() + "/twofaced-cache");
        QProcess server;
        const QString at = P("twofaced");
        WriteBytes(at + ".clean", clean);
        if (!MountServed(server, at, virus, {"--owner", "1", "--uid", "0", "--uid-file", at + ".clean"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500);
        const QByteArray program = QFile::encodeName(at + "/prog");
        const QByteArray marker = QFile::encodeName(dir_.path() + "/twofaced-ran");
        const auto [other, otherEnded] = EndOf(StartAs(65534, program, {"/dev/null"}), 5000);
        QVERIFY2(otherEnded && WIFEXITED(other) && WEXITSTATUS(other) == 13, "another user ran what the server served");
        const auto [root, rootEnded] = EndOf(StartAs(0, program, {"/dev/null"}), 5000);
        QVERIFY2(rootEnded && WIFEXITED(root) && WEXITSTATUS(root) == 13, "root ran what a user's server served");
        const auto [own, ownEnded] = EndOf(StartAs(1, program, {"/dev/null"}), 5000);
        QVERIFY2(ownEnded && WIFEXITED(own) && WEXITSTATUS(own) == 0, "the owner's own start was refused");
        Unmount(server, at);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
    }

    void oneUsersSlowReadHoldsNoOtherUsersStart_data()
    {
        QTest::addColumn<bool>("failClosed");
        QTest::newRow("failing open") << false;
        QTest::newRow("failing closed") << true;
    }
    void oneUsersSlowReadHoldsNoOtherUsersStart()
    {
        // A user's ext4 image, on a loop device whose backing file their own
        // FUSE server serves: reads of its programs wait as long as the
        // server likes. While the guard's read of one started by that user
        // (nobody) waits, root's start of a known virus on the tmpfs is
        // judged at once, and refused. The slow one goes on after the hold
        // (3 s), or failing closed, is refused then.
        QFETCH(bool, failClosed);
        StopHelper(); // the test's first guard would hold the start too
        QProcess server, guard;
        QString device;
        const QString served = P("slowserved"), slow = P("slowfs"), stall = dir_.path() + "/stall-now";
        struct Tidy {
            std::function<void()> up;
            ~Tidy() { up(); }
        } tidy{[&] {
            QFile::remove(stall);
            server.kill(); // every read it holds fails now
            server.waitForFinished();
            ::umount2(S(slow).c_str(), MNT_DETACH);
            if (!device.isEmpty())
                QProcess::execute("losetup", {"-d", device});
            ::umount2(S(served).c_str(), MNT_DETACH);
            guard.terminate();
            guard.waitForFinished(3000);
            QFile::remove(P("zzslowvirus"));
            StartHelper();
        }};
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QByteArray virus = ReadBytes("/usr/bin/touch") + "\na test virus beside a slow read\n";
        const QString db = dir_.path() + "/slow-db";
        WriteDatabase({virus}, db + "/Data");
        WriteBytes(P("zzslowvirus"), virus);
        ::chmod(S(P("zzslowvirus")).c_str(), 0755);
        const QString tree = dir_.path() + "/image-tree";
        WriteBytes(tree + "/slowprog", ReadBytes("/usr/bin/true"));
        ::chmod(S(tree + "/slowprog").c_str(), 0755);
        ::chmod(S(tree).c_str(), 0755);
        const QString image = dir_.path() + "/slow.img";
        if (QProcess::execute("mkfs.ext4", {"-q", "-F", "-d", tree, image, "16M"}) != 0)
            QSKIP("cannot make an ext4 image here");
        StartContentGuard(guard, dir_.path() + "/slow.sock", db + "/Data", dir_.path() + "/slow-cache",
                          failClosed ? QStringList{"--fail-closed"} : QStringList{});
        if (!MountServed(server, served, ReadBytes(image),
                         {"--uid", "0", "--stall-read", "8000", "--stall-when", stall, "--direct", "1"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QProcess loop;
        loop.start("losetup", {"--find", "--show", "--read-only", served + "/prog"});
        QVERIFY(loop.waitForFinished(5000));
        device = QString::fromUtf8(loop.readAllStandardOutput()).trimmed();
        QDir().mkpath(slow);
        if (device.isEmpty() || QProcess::execute("mount", {"-o", "ro", device, slow}) != 0)
            QSKIP("no loop device over a FUSE file can be mounted here");
        QThread::msleep(1500); // watched within a second
        QVERIFY(QFileInfo(slow + "/slowprog").isExecutable()); // its name is known: only its content waits
        WriteBytes(stall, "");
        const pid_t user = StartAs(65534, QFile::encodeName(slow + "/slowprog"), {});
        QThread::msleep(500); // its read waits for the server
        QElapsedTimer t;
        t.start();
        QCOMPARE(Run("zzslowvirus").spawnError, EPERM);
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString("root's start waited %1 ms").arg(t.elapsed())));
        QVERIFY(!Ran("zzslowvirus"));
        if (failClosed) {
            const auto [status, ended] = EndOf(user, 6000);
            QVERIFY2(ended && WIFEXITED(status) && WEXITSTATUS(status) == 13, "a start not judged in time went on");
        } else {
            QThread::msleep(3000); // let go on: it waits for the server now, as anyone's read of it would
            QFile::remove(stall);
            server.kill();
            const auto [status, ended] = EndOf(user, 10000);
            QVERIFY2(ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 13), "failing open, it was refused");
        }
    }

    void failingClosedReadsFirstWhatWouldStartUnread()
    {
        // Larger than the guard reads before a start: failing closed, it is
        // read first all the same, so a virus never runs and a clean program
        // runs; a program a user's FUSE server serves its owner (never read)
        // is refused.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QByteArray virus = ReadBytes("/usr/bin/sleep") + "\na large virus, failing closed\n";
        const QString db = dir_.path() + "/closed-db";
        WriteDatabase({virus}, db + "/Data");
        WriteBytes(P("zzclosedvirus"), virus);
        ::chmod(S(P("zzclosedvirus")).c_str(), 0755);
        Program("zzclosedclean");
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/closed.sock", db + "/Data", dir_.path() + "/closed-cache",
                          {"--content-limit", "4096", "--fail-closed"});
        const auto [virusStatus, virusEnded] = EndOf(StartAs(65534, QFile::encodeName(P("zzclosedvirus")), {"30"}), 5000);
        QVERIFY2(virusEnded && WIFEXITED(virusStatus) && WEXITSTATUS(virusStatus) == 13, "the large virus started");
        QCOMPARE(Run("zzclosedclean").spawnError, 0);
        QVERIFY(Ran("zzclosedclean"));
        QProcess server;
        const QString at = P("closedserved");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--owner", "1"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500);
        const auto [own, ownEnded] = EndOf(StartAs(1, QFile::encodeName(at + "/prog"), {}), 5000);
        Unmount(server, at);
        QVERIFY2(ownEnded && WIFEXITED(own) && WEXITSTATUS(own) == 13, "a program not read started");
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QFile::remove(P("zzclosedvirus"));
        QFile::remove(P("zzclosedclean"));
    }

    void aFilesystemGoneBeforeItIsMarkedLeavesWhatWasBeneath()
    {
        // A user's FUSE filesystem mounted and gone at once: the guard, which
        // marks such filesystems on a thread of its own, never takes the
        // folder left beneath for it (the tmpfs: every start there would be
        // refused as one another user serves).
        Program("zzbeneath");
        for (int i = 0; i < 20; ++i) {
            QProcess server;
            const QString at = P("flash");
            if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {}))
                QSKIP("no FUSE filesystem can be mounted here");
            QThread::msleep(static_cast<unsigned long>(i % 5));
            Unmount(server, at);
        }
        QThread::msleep(300);
        QCOMPARE(Run("zzbeneath").spawnError, 0);
        QVERIFY(Ran("zzbeneath"));
        QFile::remove(P("zzbeneath"));
    }

    void aUsersFilesystemOverAnotherMountHoldsNoStart()
    {
        // In a mount namespace of their own, a user mounts a tmpfs, then a
        // FUSE filesystem over the folder above it, whose server never
        // answers a lookup. The guard finds the namespace and marks what it
        // mounts: never by looking a path up through that server, so
        // another start meanwhile is decided at once.
        const QString top = P("covered");
        QDir().mkpath(top + "/inner");
        const QString ready = dir_.path() + "/covered-ready";
        QProcess ns;
        ns.setProcessChannelMode(QProcess::ForwardedChannels);
        ns.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const QString server = dir_.path() + "/covered-server";
        const QString script = QString("mount -t tmpfs inner '%1/inner' && { '%2' --mount '%1' --file /usr/bin/true "
                                       "--stall-lookup 8000 --owner 1 >/dev/null & echo $! >'%4'; } && sleep 0.5 && "
                                       "touch '%3' && exec sleep 30")
                                   .arg(top, QStringLiteral(QAV_STALL_FS), ready, server);
        ns.start("unshare", {"--mount", "--propagation", "private", "sh", "-c", script});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 5000);
        QThread::msleep(1500); // the guard finds the namespace within a second
        const qint64 waited = StartTimed("zzbesidecovered");
        QVERIFY(waited >= 0);
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
        if (const pid_t served = static_cast<pid_t>(ReadBytes(server).trimmed().toInt()); served > 1)
            ::kill(served, SIGKILL);
        ns.kill();
        ns.waitForFinished();
        QFile::remove(ready);
        QFile::remove(P("zzbesidecovered"));
    }

    void aScriptNamingAStalledFilesystemHoldsNoStart()
    {
        // A script whose "#!" names an interpreter on a FUSE filesystem whose
        // server never answers a lookup, started where its user asks before
        // programs run. What it names next is looked up only through what
        // the kernel holds in memory: another start meanwhile is decided at
        // once (the script's own exec waits in the kernel, as it would
        // without the guard).
        QProcess server;
        const QString at = P("stalledlookup");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--owner", "1", "--stall-lookup", "8000"}))
            QSKIP("no FUSE filesystem can be mounted here");
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzstallscript", "True"}, {"zzbesidestall", "True"}}, true));
        WriteBytes(P("zzstallscript"), "#!" + QFile::encodeName(at) + "/interp\n");
        ::chmod(S(P("zzstallscript")).c_str(), 0755);
        auto script = Start(P("zzstallscript"), {});
        QThread::msleep(300);
        const qint64 waited = StartTimed("zzbesidestall");
        QVERIFY(waited >= 0);
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
        QVERIFY(Ran("zzbesidestall"));
        Unmount(server, at);
        script.get();
        c.SendLists(ListsOf({}));
        QFile::remove(P("zzstallscript"));
        QFile::remove(P("zzbesidestall"));
    }

    void anOverlayOverAServedFilesystemHoldsNoStart()
    {
        // An overlay whose lower layer is a FUSE filesystem whose server
        // stalls opens: the overlay is no FUSE filesystem, so the loop's own
        // group watches it, and the kernel's open of the started file for the
        // guard (when the loop reads the start) goes through to the server.
        // Another start meanwhile must still be decided at once.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        QProcess server;
        const QString lower = P("ovlower");
        if (!MountServed(server, lower, ReadBytes("/usr/bin/true"),
                         {"--owner", "1", "--uid", "0", "--stall-open", "6000"}))
            QSKIP("no FUSE filesystem can be mounted here");
        const QString empty = dir_.path() + "/ovempty";
        QDir().mkpath(empty);
        const QString top = P("ovl");
        QDir().mkpath(top);
        QCOMPARE(QProcess::execute("mount", {"-t", "overlay", "ovl", "-o", "lowerdir=" + lower + ":" + empty, top}), 0);
        QThread::msleep(1500); // watched within a second
        const pid_t owner = StartAs(1, QFile::encodeName(top + "/prog"), {});
        QThread::msleep(300);
        const qint64 waited = StartTimed("zzbesideovl");
        QVERIFY(waited >= 0);
        const auto [ostatus, oended] = EndOf(owner, 15000);
        qWarning("overlay start: status %d ended %d", ostatus, int(oended));
        ::umount2(QFile::encodeName(top).constData(), MNT_DETACH);
        Unmount(server, lower);
        QFile::remove(P("zzbesideovl"));
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
    }

    void anOverlayOverAUsersServerInTheirNamespaceHoldsNoStart()
    {
        // The same as an ordinary user can make it: nobody, in a user and
        // mount namespace of their own, mounts a FUSE filesystem whose server
        // stalls opens, and an overlay over it, and starts its program. The
        // kernel's open of it for the guard goes through the overlay to that
        // server; root's start meanwhile is decided at once.
        const OwnFuseDevice fuse(dir_.path() + "/ovns-device");
        QVERIFY(fuse.Mounted());
        if (!fuse.Made())
            QSKIP("no FUSE device node can be made here");
        const QString place = P("ovns");
        for (const QString& d : {place, place + "/low", place + "/empty", place + "/top"}) {
            QDir().mkpath(d);
            QCOMPARE(::chown(S(d).c_str(), 65534, 65534), 0);
        }
        const QString content = place + "/content", ready = place + "/ready";
        WriteBytes(content, ReadBytes("/usr/bin/true"));
        ::chmod(S(content).c_str(), 0644);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString script =
            QString("%1 --mount %2/low --file %3 --owner 0 --device %4 --uid 0 --stall-open 6000 & "
                    "while [ ! -e %2/low/prog ]; do sleep 0.1; done; "
                    "mount -t overlay ovl -o lowerdir=%2/low:%2/empty %2/top || { echo no overlay; kill $!; exit; }; "
                    "sleep 1.5; touch %5; %2/top/prog; echo ran $?; kill $!")
                .arg(QStringLiteral(QAV_STALL_FS), place, content, fuse.Node(), ready);
        QProcess user;
        user.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        user.start("setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups", "unshare", "-Urm", "sh",
                               "-c", script});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready) || user.state() == QProcess::NotRunning, 10000);
        if (!QFile::exists(ready)) {
            user.waitForFinished(3000);
            QSKIP(qPrintable("no FUSE filesystem and overlay can be mounted in a user namespace here: " +
                             QString::fromUtf8(user.readAll())));
        }
        QThread::msleep(300); // the user's start is read, and its open waits for the server
        const qint64 waited = StartTimed("zzbesideovns");
        QVERIFY(waited >= 0);
        QVERIFY(user.waitForFinished(20000));
        QFile::remove(P("zzbesideovns"));
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
    }

    void aLongPathStartFromAServedFolderHoldsNoStart()
    {
        // A program whose path is longer than the system gives, started by
        // a process whose working folder is on a FUSE filesystem whose
        // server stalls the opening of folders. The guard looks for the
        // file's name in that working folder; another start meanwhile must
        // still be decided at once.
        QProcess server;
        const QString at = P("cwdfs");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--owner", "1", "--stall-opendir", "6000"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500);
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({{"zzbesidelong", "True"}}));
        // A folder chain deeper than PATH_MAX, on the watched tmpfs.
        QDir().mkpath(P("deep"));
        int dir = ::open(S(P("deep")).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(dir >= 0);
        const std::string part(200, 'd');
        for (int i = 0; i < 24; ++i) {
            ::mkdirat(dir, part.c_str(), 0755);
            const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(dir);
            dir = next;
            QVERIFY(dir >= 0);
        }
        const QByteArray bytes = ReadBytes("/usr/bin/true");
        const int prog = ::openat(dir, "zzdeep", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        QVERIFY(prog >= 0);
        QCOMPARE(::write(prog, bytes.constData(), bytes.size()), bytes.size());
        ::close(prog);
        const QByteArray cwd = QFile::encodeName(at);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(cwd.constData()) != 0)
                ::_exit(20);
            char* argv[] = {const_cast<char*>("zzdeep"), nullptr};
            ::syscall(SYS_execveat, dir, "zzdeep", argv, environ, 0);
            ::_exit(14);
        }
        QThread::msleep(300);
        const qint64 waited = StartTimed("zzbesidelong");
        QVERIFY(waited >= 0);
        EndOf(child, 15000);
        ::close(dir);
        c.SendLists(ListsOf({}));
        Unmount(server, at);
        QProcess::execute("rm", {"-rf", P("deep")});
        QFile::remove(P("zzbesidelong"));
        QVERIFY2(waited < 1000, qPrintable(QString("another start waited %1 ms").arg(waited)));
    }

    void aFilesystemRootMayNotLookAtIsToldOfOnce()
    {
        // Mounted without allow_other, root cannot look at it, and the guard
        // cannot watch it: the journal says so, once.
        QProcess guard;
        guard.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const QString socket = dir_.path() + "/private.sock";
        StartAsTheUnit(guard, {"--socket", socket, "--test-root", root_, "--no-content"});
        QTRY_VERIFY(Client(socket).Valid());
        QProcess server;
        const QString at = P("private");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--owner", "1", "--private", "1"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500);
        QDir().mkpath(P("another"));
        QCOMPARE(::mount("quarlin-test", S(P("another")).c_str(), "tmpfs", 0, "mode=0755"), 0);
        QThread::msleep(1500); // the table changed: every filesystem is marked again
        ::umount2(S(P("another")).c_str(), MNT_DETACH);
        Unmount(server, at);
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        const QString said = QString::fromUtf8(guard.readAllStandardError());
        QCOMPARE(said.count("cannot watch " + at + ", a filesystem user 1 serves"), 1);
    }

    void aCopyOfAnotherUsersFilesystemIsNotTheCopiers()
    {
        // Root's FUSE filesystem (allow_other), copied into a user's
        // namespace with every other mount when they make one: it stays
        // root's, whose programs anyone may start, and the copier decides
        // nobody's start there.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        QProcess server;
        const QString at = P("rootserved");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--owner", "0"}))
            QSKIP("no FUSE filesystem can be mounted here");
        const QByteArray program = QFile::encodeName(at + "/prog");
        QThread::msleep(1500); // watched within a second
        const auto ran = [&](uid_t uid) {
            const auto [status, ended] = EndOf(StartAs(uid, program, {}), 10000);
            return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        QVERIFY(ran(1234));
        QProcess copier;
        copier.start("setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups", "unshare", "-Urm", "sleep",
                                 "60"});
        QVERIFY(copier.waitForStarted());
        QThread::msleep(2500); // its namespace found, and what it mounts marked
        QVERIFY2(ran(1234), "another user's start was refused on the copier's word");
        QVERIFY(ran(0));
        copier.kill();
        copier.waitForFinished();
        Unmount(server, at);
    }

    void aUserWhoseFilesystemsAreGoneHoldsNoPlace()
    {
        // As many users as the guard has FUSE groups for mount a filesystem
        // each, and unmount it. Their groups end once idle, so the next two
        // users have groups of their own: one's server stalling root's opens
        // holds none of the other's starts.
        StopHelper(); // the test's first guard would hold the starts too
        struct Again {
            TstExecGuard* t;
            ~Again() { t->StartHelper(); }
        } again{this};
        QProcess guard;
        guard.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const QString socket = dir_.path() + "/places.sock";
        StartAsTheUnit(guard, {"--socket", socket, "--test-root", root_, "--no-content"});
        QTRY_VERIFY(Client(socket).Valid());
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        constexpr int kGroups = 16;
        std::vector<std::unique_ptr<QProcess>> servers;
        for (int i = 0; i < kGroups; ++i) {
            servers.push_back(std::make_unique<QProcess>());
            if (!MountServed(*servers.back(), P(QString("gone%1").arg(i)), ReadBytes("/usr/bin/true"),
                             {"--owner", QString::number(3000 + i)}))
                QSKIP("no FUSE filesystem can be mounted here");
        }
        QThread::msleep(1500); // watched within a second
        for (int i = 0; i < kGroups; ++i)
            Unmount(*servers[static_cast<std::size_t>(i)], P(QString("gone%1").arg(i)));
        QThread::msleep(11000); // their groups find themselves idle
        QProcess stalling, other;
        if (!MountServed(stalling, P("stalling"), ReadBytes("/usr/bin/true"),
                         {"--owner", "3100", "--uid", "0", "--stall-open", "4000"}) ||
            !MountServed(other, P("other"), ReadBytes("/usr/bin/true"), {"--owner", "3101"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500);
        const pid_t stalled = StartAs(3100, QFile::encodeName(P("stalling/prog")), {});
        QThread::msleep(300); // the guard's open of it waits for the server
        QElapsedTimer t;
        t.start();
        const auto [status, ended] = EndOf(StartAs(3101, QFile::encodeName(P("other/prog")), {}), 10000);
        QVERIFY2(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString("another user's start waited %1 ms").arg(t.elapsed())));
        EndOf(stalled, 10000);
        Unmount(stalling, P("stalling"));
        Unmount(other, P("other"));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
    }

    void aFilesystemMountedInAUsersNamespaceIsThatUsers()
    {
        // A user (nobody) mounts a FUSE filesystem in a user namespace of
        // their own, naming its owner 0: that is their own 0, not root. The
        // journal tells it as theirs (nobody outside their namespace may
        // look at it, root included, so the guard cannot watch it), and
        // their own program there runs.
        QProcess guard;
        guard.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const QString socket = dir_.path() + "/userns.sock";
        StartAsTheUnit(guard, {"--socket", socket, "--test-root", root_, "--no-content"});
        QTRY_VERIFY(Client(socket).Valid());
        const OwnFuseDevice fuse(dir_.path() + "/fuse-device");
        QVERIFY(fuse.Mounted());
        if (!fuse.Made())
            QSKIP("no FUSE device node can be made here");
        const QString at = P("nsserved"), content = dir_.path() + "/nsserved.content";
        QDir().mkpath(at);
        QCOMPARE(::chown(S(at).c_str(), 65534, 65534), 0);
        WriteBytes(content, ReadBytes("/usr/bin/true"));
        ::chmod(S(content).c_str(), 0644);
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString script = QString("%1 --mount %2 --file %3 --owner 0 --device %4 & "
                                       "while [ ! -e %2/prog ]; do sleep 0.1; done; sleep 1.5; %2/prog; "
                                       "echo ran $?; kill $!")
                                   .arg(QStringLiteral(QAV_STALL_FS), at, content, fuse.Node());
        QProcess user;
        user.start("setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups", "unshare", "-Urm", "sh",
                               "-c", script});
        QVERIFY(user.waitForFinished(15000));
        const QString out = QString::fromUtf8(user.readAllStandardOutput());
        if (out.contains("mount:") || !out.contains("ready"))
            QSKIP("no FUSE filesystem can be mounted in a user namespace here");
        QVERIFY2(out.contains("ran 0"), qPrintable(out));
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        const QString said = QString::fromUtf8(guard.readAllStandardError());
        QVERIFY2(said.contains(at + ", a filesystem user 65534 serves"), qPrintable(said));
        QVERIFY2(!said.contains("a filesystem user 0 serves"), qPrintable(said));
    }

    void aReadThatNeverEndsHoldsNotTheStop()
    {
        // A user's filesystem whose server never answers the guard's read of
        // the program started there: told to stop, the guard stops at once.
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0711);
        const QString db = dir_.path() + "/stall-db";
        WriteDatabase({"not a program of this test"}, db + "/Data");
        QProcess guard;
        StartContentGuard(guard, dir_.path() + "/stall.sock", db + "/Data", dir_.path() + "/stall-cache");
        QProcess server;
        const QString at = P("stalled");
        if (!MountServed(server, at, ReadBytes("/usr/bin/true"), {"--uid", "0", "--stall-read", "30000"}))
            QSKIP("no FUSE filesystem can be mounted here");
        QThread::msleep(1500); // watched within a second
        const pid_t user = StartAs(65534, QFile::encodeName(at + "/prog"), {});
        QThread::msleep(500); // its file is being read, and the read waits for the server
        QElapsedTimer t;
        t.start();
        guard.terminate();
        QVERIFY(guard.waitForFinished(3000));
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString("stopped in %1 ms").arg(t.elapsed())));
        Unmount(server, at);
        EndOf(user, 5000);
    }

    void killedHelperLetsHeldStartsGo()
    {
        // Last: it ends the helper. A start held for a question goes on the
        // moment the guard is gone.
        Client c(socket_);
        QVERIFY(c.Hello());
        c.SendLists(ListsOf({}, true));
        Program("zzheld");
        QFile::remove(Marker("zzheld"));
        auto started = Start(P("zzheld"), {Marker("zzheld")});
        QVERIFY(c.Next(5000)); // asked: held now
        QElapsedTimer t;
        t.start();
        ::kill(static_cast<pid_t>(helper_.processId()), SIGKILL);
        const Launch l = started.get();
        QCOMPARE(l.spawnError, 0);
        QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(Ran("zzheld"));
        helper_.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TstExecGuard)
#include "tst_execguard.moc"
