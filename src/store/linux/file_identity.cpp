#include "store/file_identity.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace qav {
namespace {

// Filesystems whose times follow their content; anything else is read every time.
bool TrustedFilesystem(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
    case 0xCA451A4E: // bcachefs
    case 0x3153464A: // jfs
    case 0x52654973: // reiserfs
        return true;
    default: return false;
    }
}
} // namespace

bool MappedWritesLeaveNoTrace(int fd)
{
    struct statfs fsst {};
    if (::fstatfs(fd, &fsst) != 0)
        return true;
    switch (static_cast<unsigned long>(fsst.f_type)) {
    case 0x01021994: // tmpfs: no page fault stamps the times
    case 0x858458F6: // ramfs
        return true;
    default: return false;
    }
}

bool OnlyRootWrites(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::optional<std::uint64_t> TrustedFilesystemId(int fd)
{
    struct statfs fsst {};
    if (::fstatfs(fd, &fsst) != 0 || !TrustedFilesystem(fsst.f_type))
        return std::nullopt;
    std::uint64_t fsid = 0;
    std::memcpy(&fsid, &fsst.f_fsid, std::min(sizeof fsid, sizeof fsst.f_fsid));
    return fsid;
}

FileIdentity IdentityOfStat(const struct stat& st, std::uint64_t filesystem)
{
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    id.filesystem = filesystem;
    return id;
}

std::optional<FileIdentity> IdentityOf(int fd, const struct stat* known)
{
    struct stat own {};
    if (!known && ::fstat(fd, &own) != 0)
        return std::nullopt;
    const struct stat& st = known ? *known : own;
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    const auto fsid = TrustedFilesystemId(fd);
    if (!fsid || (!OnlyRootWrites(st) && MappedWritesLeaveNoTrace(fd)))
        return std::nullopt;
    return IdentityOfStat(st, *fsid);
}

bool SettledBefore(const FileIdentity& id, std::chrono::system_clock::time_point readStart,
                   std::chrono::nanoseconds window)
{
    using std::chrono::nanoseconds, std::chrono::seconds;
    const nanoseconds changed = std::max(seconds(id.ctimeSec) + nanoseconds(id.ctimeNsec),
                                         seconds(id.mtimeSec) + nanoseconds(id.mtimeNsec));
    return changed + window <= readStart.time_since_epoch();
}

bool NoWriters(int fd, const struct stat& st)
{
    return WritersOf(fd, st) == Writers::None;
}

Writers WritersOf(int fd, const struct stat& st, bool* keep)
{
    // A read lease is granted only while no descriptor is open for writing
    // (a writable shared mapping keeps its file open); it is given back at
    // once. A writer opening the file meanwhile breaks it, and the kernel
    // tells the lease's holder with SIGIO, whose default ends the process.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        struct sigaction was {};
        if (::sigaction(SIGIO, nullptr, &was) == 0 && was.sa_handler == SIG_DFL)
            ::signal(SIGIO, SIG_IGN);
    });
    if (keep)
        *keep = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        if (keep)
            *keep = true;
        else
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    if (errno == EAGAIN)
        return Writers::Some;
    if (errno == EACCES || errno == EPERM) // not the caller's file, nor root with CAP_LEASE
        return OnlyRootWrites(st) ? Writers::None : Writers::Unknown;
    return Writers::Unknown; // the filesystem gives no leases
}

} // namespace qav
