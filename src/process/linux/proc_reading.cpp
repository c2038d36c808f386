#include "process/proc_reading.h"

#include "platform/linux/unique_fd.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qav {
namespace {

std::string ReadSmall(const char* path, std::size_t max)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return {};
    std::string s(max, '\0');
    const ssize_t n = ::read(fd.Get(), s.data(), s.size());
    s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return s;
}

std::string StatOf(pid_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return ReadSmall(path, 1024);
}

// The kernel's answer about a process descriptor (PIDFD_GET_INFO, Linux 6.13),
// declared here for older headers.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::uint32_t spare0[1];
};
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;

} // namespace

std::optional<uid_t> RealUidOf(int pidfd, pid_t pid)
{
    if (pidfd >= 0) {
        PidfdInfo info{};
        info.mask = kPidfdInfoCreds;
        if (::ioctl(pidfd, kPidfdGetInfo, &info) == 0 && (info.mask & kPidfdInfoCreds))
            return static_cast<uid_t>(info.ruid);
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const std::string status = ReadSmall(path, 2048);
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(status.c_str() + at + 5, &end, 10);
    if (end == status.c_str() + at + 5)
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

namespace {

// The outermost user namespace below ours that holds `userns`, and who made
// it; nothing where `userns` is ours or it cannot be told.
std::optional<std::pair<UniqueFd, uid_t>> Outermost(int userns)
{
    static const auto ours = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? std::optional(std::pair(st.st_dev, st.st_ino)) : std::nullopt;
    }();
    const auto isOurs = [](int fd) {
        struct stat st {};
        return ours && ::fstat(fd, &st) == 0 && std::pair(st.st_dev, st.st_ino) == *ours;
    };
    if (userns < 0 || isOurs(userns))
        return std::nullopt;
    UniqueFd at(::fcntl(userns, F_DUPFD_CLOEXEC, 0));
    // Namespaces nest 32 deep at most.
    for (int depth = 0; at.Valid() && depth < 33; ++depth) {
        UniqueFd parent(::ioctl(at.Get(), NS_GET_PARENT));
        if (!parent.Valid() || isOurs(parent.Get())) {
            uid_t maker = 0; // its parent is ours, or above ours
            if (::ioctl(at.Get(), NS_GET_OWNER_UID, &maker) != 0)
                return std::nullopt;
            return std::pair(std::move(at), maker);
        }
        at = std::move(parent);
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> MakerOf(int userns)
{
    const auto outermost = Outermost(userns);
    if (!outermost || outermost->second == 0)
        return std::nullopt;
    return outermost->second;
}

std::optional<Account> AccountOf(int pidfd, pid_t pid)
{
    const auto uid = RealUidOf(pidfd, pid);
    if (!uid)
        return std::nullopt;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    const UniqueFd ns(::open(path, O_RDONLY | O_CLOEXEC));
    // Still the process held: a number used again meanwhile names another.
    pollfd gone{pidfd, POLLIN, 0};
    if (!ns.Valid() || (pidfd >= 0 && ::poll(&gone, 1, 0) != 0))
        return uid;
    const auto outermost = Outermost(ns.Get());
    if (!outermost)
        return *uid;
    if (outermost->second != 0)
        return outermost->second;
    struct stat st {};
    return ::fstat(outermost->first.Get(), &st) == 0 ? kNamespaceAccounts | (st.st_ino & 0xffffffffu) : *uid;
}

char StateLetterOf(pid_t pid)
{
    const std::string stat = StatOf(pid);
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::string ExecStampOf(pid_t pid)
{
    // Fields 26 to 28 of the process's stat.
    const std::string stat = StatOf(pid);
    std::size_t p = stat.rfind(')');
    if (p == std::string::npos)
        return {};
    for (int field = 3; field < 26 && p != std::string::npos; ++field)
        p = stat.find(' ', p + 1);
    if (p == std::string::npos)
        return {};
    std::size_t e = p;
    for (int i = 0; i < 3 && e != std::string::npos; ++i)
        e = stat.find(' ', e + 1);
    return stat.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

bool RunsFile(pid_t pid, const FileIdentity& file)
{
    char exe[48];
    std::snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(pid));
    // What the kernel holds of the file, never asked of its filesystem: a
    // process another user runs from a FUSE filesystem whose server stalls
    // would otherwise hold the caller.
    struct statx st {};
    return ::statx(AT_FDCWD, exe, AT_STATX_DONT_SYNC, STATX_INO, &st) == 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == file.device && st.stx_ino == file.inode;
}

bool EndHeldProcess(int pidfd)
{
    pollfd gone{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&gone, 1, 0) != 0)
        return false; // it ended, and its number may name another process now
    return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

std::size_t EndProcessesRunning(const FileIdentity& file, std::optional<uid_t> of)
{
    std::size_t ended = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        const char* end = e->d_name + std::strlen(e->d_name);
        if (std::from_chars(e->d_name, end, pid).ptr != end || pid <= 0 || pid == ::getpid())
            continue;
        // The process held first, then what it runs read: a number used
        // again meanwhile is not the process held, and EndHeldProcess fails.
        const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process.Valid() || !RunsFile(pid, file))
            continue;
        if (of && RealUidOf(process.Get(), pid) != of)
            continue;
        if (EndHeldProcess(process.Get()))
            ++ended;
    }
    ::closedir(proc);
    return ended;
}

} // namespace qav
