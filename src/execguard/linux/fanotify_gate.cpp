#include "execguard/linux/fanotify_gate.h"

#include "execguard/exec_files.h"
#include "store/file_identity.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qav::execguard {
namespace {

// Bytes the kernel writes for one event: its metadata and the process
// descriptor's record.
constexpr std::size_t kEventBytes = sizeof(fanotify_event_metadata) + sizeof(fanotify_event_info_pidfd);

std::optional<std::string> LinkTarget(const char* link, int* error)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        *error = n < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The name under which folder `dir` holds the file (device, inode), when it
// is among its first `budget` entries. The folder is on the file's own
// filesystem; an entry is looked at as the kernel holds it (a filesystem
// mounted over one, a user's server, is not asked).
std::optional<std::string> NameIn(int dir, const struct stat& file, std::size_t budget)
{
    const int copy = ::dup(dir);
    if (copy < 0)
        return std::nullopt;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (std::size_t seen = 0; seen < budget && !found; ++seen) {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        if (e->d_ino != file.st_ino)
            continue;
        struct statx st {};
        if (::statx(dir, e->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_INO, &st) ==
                0 &&
            makedev(st.stx_dev_major, st.stx_dev_minor) == file.st_dev && st.stx_ino == file.st_ino)
            found = e->d_name;
    }
    ::closedir(d);
    return found;
}

// The folder behind `link` (a process's working folder or one it holds
// open), opened for reading only where it is on the file's own filesystem:
// the starting process chooses these folders, and any other one may be its
// own user's server, which the loop must never wait for. It is taken first
// without opening it (O_PATH, through the kernel's own link: no lookup) and
// looked at as the kernel holds it; the same folder is then opened.
UniqueFd FolderBeside(const char* link, const struct stat& file)
{
    const UniqueFd at(::open(link, O_PATH | O_CLOEXEC));
    struct statx st {};
    if (!at.Valid() || ::statx(at.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0 ||
        !(st.stx_mask & STATX_TYPE) || !S_ISDIR(st.stx_mode) ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != file.st_dev)
        return UniqueFd();
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", at.Get());
    return UniqueFd(::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A start whose path is longer than the system gives: the file is looked
// for in the folders the start can have named it by, the starting process's
// working folder and the folders it holds open (execveat), of those on the
// file's own filesystem. Bounded, since the kernel waits meanwhile.
std::optional<std::string> NameByLooking(pid_t pid, const struct stat& file)
{
    constexpr std::size_t kFolders = 16, kEntries = 4096;
    std::vector<std::string> folders;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(pid));
    folders.push_back(link);
    std::snprintf(link, sizeof link, "/proc/%d/fd", static_cast<int>(pid));
    if (DIR* fds = ::opendir(link)) {
        while (const dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.')
                continue;
            if (folders.size() >= kFolders)
                break;
            folders.push_back(std::string(link) + "/" + e->d_name);
        }
        ::closedir(fds);
    }
    for (const std::string& f : folders) {
        const UniqueFd dir = FolderBeside(f.c_str(), file);
        if (!dir.Valid())
            continue;
        if (auto name = NameIn(dir.Get(), file, kEntries))
            return name;
    }
    return std::nullopt;
}

} // namespace

bool FanotifyGate::Open(std::string* why, bool shared)
{
    shared_ = shared;
    fan_ = std::make_shared<UniqueFd>(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK |
                                                          FAN_UNLIMITED_QUEUE | FAN_REPORT_PIDFD,
                                                      O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fan_->Valid())
        *why = std::string("cannot watch program starts (fanotify): ") + std::strerror(errno);
    return fan_->Valid();
}

bool FanotifyGate::MarkFilesystem(const std::string& path) const
{
    return ::fanotify_mark(Fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                           path.c_str()) == 0;
}

bool FanotifyGate::MarkFilesystemAt(int pathFd) const
{
    return ::fanotify_mark(Fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, pathFd, ".") == 0;
}

bool FanotifyGate::Read(std::size_t maxEvents, const std::function<void(HeldStart)>& onStart)
{
    // The kernel makes a descriptor for each event it hands over: never more
    // events than there are descriptors free (a failed one denies a start).
    alignas(fanotify_event_metadata) char buf[256 * kEventBytes];
    while (maxEvents > 0) {
        const std::size_t room = std::min(sizeof buf, maxEvents * kEventBytes);
        const ssize_t len = ::read(Fd(), buf, room);
        if (len <= 0)
            return true;
        auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
        ssize_t left = len;
        for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
            if (m->vers != FANOTIFY_METADATA_VERSION)
                return false;
            int pidfd = -1;
            for (std::size_t at = m->metadata_len; at + sizeof(fanotify_event_info_header) <= m->event_len;) {
                const auto* h = reinterpret_cast<const fanotify_event_info_header*>(reinterpret_cast<char*>(m) + at);
                if (h->len == 0)
                    break;
                if (h->info_type == FAN_EVENT_INFO_TYPE_PIDFD)
                    pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(h)->pidfd;
                at += h->len;
            }
            HeldStart start;
            start.file.Reset(m->fd);
            start.pidfd.Reset(pidfd >= 0 ? pidfd : -1);
            start.pid = m->pid;
            if (shared_)
                start.group = fan_;
            if (maxEvents > 0)
                --maxEvents;
            if (m->fd < 0)
                continue; // the queue overflowed: the kernel let those starts go on
            if (m->mask & FAN_OPEN_EXEC_PERM)
                onStart(std::move(start));
        }
    }
    return true;
}

void FanotifyGate::Respond(const HeldStart& start, bool allow)
{
    const fanotify_response r{start.file.Get(), static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    [[maybe_unused]] const ssize_t n = ::write(start.group ? start.group->Get() : Fd(), &r, sizeof r);
}

bool FanotifyGate::Ignore(int fd) const
{
    return ::fanotify_mark(Fd(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE, FAN_OPEN_EXEC_PERM,
                           fd, nullptr) == 0;
}

void FanotifyGate::ForgetIgnored() const
{
    // Inode marks only: the filesystems stay watched.
    ::fanotify_mark(Fd(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

ProgramStart::ProgramStart(HeldStart start) noexcept
    : held(std::move(start))
{
    looked_ = ::fstat(held.file.Get(), &st_) == 0;
}

std::optional<uid_t> ProgramStart::Uid()
{
    if (!uid_)
        uid_ = RealUidOf(held.pidfd.Get(), held.pid);
    return *uid_;
}

std::optional<Account> ProgramStart::AccountOf()
{
    if (!account_)
        account_ = qav::AccountOf(held.pidfd.Get(), held.pid);
    return *account_;
}

const std::optional<ProgramFile>& ProgramStart::File()
{
    if (!file_)
        file_ = looked_ ? ProgramFileOf(held, st_) : std::nullopt;
    return *file_;
}

const std::string& ProgramStart::Stamp()
{
    if (!stamp_)
        stamp_ = ExecStampOf(held.pid);
    return *stamp_;
}

std::optional<ProgramFile> ProgramFileOf(const HeldStart& start, const struct stat& st)
{
    const int fd = start.file.Get();
    ProgramFile f;
    f.key.file = IdentityOfStat(st, 0);
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int error = 0;
    if (auto path = LinkTarget(link, &error)) {
        // A file unlinked after it was opened (fexecve): the kernel adds
        // " (deleted)" to the name it had, which is the name that counts.
        constexpr std::string_view kDeleted = " (deleted)";
        if (st.st_nlink == 0 && path->size() > kDeleted.size() &&
            std::string_view(*path).substr(path->size() - kDeleted.size()) == kDeleted)
            path->resize(path->size() - kDeleted.size());
        f.key.name = std::string(FileNameOf(*path));
        if (!path->empty() && (*path)[0] == '/')
            f.path = std::move(*path);
        return f.key.name.empty() ? std::nullopt : std::optional<ProgramFile>(std::move(f));
    }
    if (error != ENAMETOOLONG)
        return std::nullopt;
    auto name = NameByLooking(start.pid, st);
    if (!name)
        return std::nullopt;
    f.key.name = std::move(*name);
    return f;
}

NextFile NextOfProgram(int fd)
{
    return NextFileOf([fd](std::uint64_t offset, std::size_t length) {
        std::string s(length, '\0');
        const ssize_t n = ::pread(fd, s.data(), length, static_cast<off_t>(offset));
        s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return s;
    });
}

std::optional<NextFile> NextInMemory(int fd)
{
    bool waits = false;
    std::optional<bool> memoryOnly; // tmpfs, ramfs: a read never waits; asked only where it matters
    NextFile next = NextFileOf([&](std::uint64_t offset, std::size_t length) {
        std::string s(length, '\0');
        iovec piece{s.data(), length};
        ssize_t n = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n < 0 && errno == EOPNOTSUPP) {
            if (!memoryOnly)
                memoryOnly = MappedWritesLeaveNoTrace(fd);
            if (*memoryOnly)
                n = ::pread(fd, s.data(), length, static_cast<off_t>(offset));
            else
                errno = EOPNOTSUPP;
        }
        if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP))
            waits = true;
        s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return s;
    });
    if (waits)
        return std::nullopt;
    return next;
}

std::optional<std::string> CanonicalPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::string();
    // Looked up only through what the kernel holds in memory: a lookup that
    // would ask a filesystem (a user's server, a network) fails at once.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const UniqueFd at(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (!at.Valid())
        return errno == EAGAIN ? std::nullopt : std::optional<std::string>(std::string());
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", at.Get());
    int error = 0;
    auto canonical = LinkTarget(link, &error);
    return canonical && !canonical->empty() && (*canonical)[0] == '/' ? *canonical : std::string();
}

} // namespace qav::execguard
