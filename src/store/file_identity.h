#pragma once
// What a file is, as the kernel says of it: device, inode, size,
// modification and change times to the nanosecond, and the filesystem's id.
// The change time cannot be set by a user, so content written since changes
// it; a delete or a move finds a file again by device and inode.

#include <chrono>
#include <cstdint>
#include <tuple>
#include <optional>

struct stat;

namespace qav {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::int64_t ctimeSec = 0;
    std::int64_t ctimeNsec = 0;
    std::uint64_t filesystem = 0; // statfs's id of the filesystem
    bool operator==(const FileIdentity&) const = default;
    bool Known() const { return inode != 0; }
    // The same file, whatever happened to its content since.
    bool SameFile(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// Orders identities by their file alone (device, inode): a map of files
// whatever their content was when each was looked at.
struct BySameFile {
    bool operator()(const FileIdentity& a, const FileIdentity& b) const
    {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    }
};

// The identity of an open regular file, or nothing where it cannot be
// trusted (not a regular file, a filesystem whose times may not follow the
// content, a file another user may write on one whose times miss writes
// through a mapping). `known`: what fstat said of it just now, where the
// caller has it.
std::optional<FileIdentity> IdentityOf(int fd, const struct stat* known = nullptr);
// The id of the filesystem an open file or folder is on, where the cache
// trusts its files' times; nothing elsewhere.
std::optional<std::uint64_t> TrustedFilesystemId(int fd);
// Whether the filesystem of an open file or folder leaves a file's times as
// they were when its pages are written through a shared mapping (tmpfs): a
// file there is remembered only where root alone may write it.
bool MappedWritesLeaveNoTrace(int fd);
// Whether only root may write a regular file (owned by root, and neither
// its group nor others may write it, nor any ACL entry, which shows in the
// group bits).
bool OnlyRootWrites(const struct stat& st);
// The identity of a regular file from what stat said of it, on the trusted
// filesystem `filesystem` (TrustedFilesystemId of its folder, which must be
// on the same device).
FileIdentity IdentityOfStat(const struct stat& st, std::uint64_t filesystem);
// How long a file must have been left alone before its read for what was
// read to be remembered: a change within the same tick of the filesystem's
// clock would leave its times as they were.
inline constexpr std::chrono::nanoseconds kSettleWindow = std::chrono::seconds(2);
// Whether a file of this identity, read from `readStart` on, may be
// remembered: not changed within `window` before its read began.
bool SettledBefore(const FileIdentity& id, std::chrono::system_clock::time_point readStart,
                   std::chrono::nanoseconds window);
// Whether what is about to be read of an open file may be remembered as
// its content: nobody holds it open for writing, nor mapped shared and
// writable (pages already dirty through such a mapping change the content
// and never its times). Asked of the kernel just before the read; a file
// the caller may not ask about counts only where root alone may write it.
// `st`: what fstat said of it.
bool NoWriters(int fd, const struct stat& st);
// The same, where "cannot be asked" (a filesystem that gives no leases)
// differs from "somebody writes it".
// `keep`: where the kernel granted the lease, it is kept (true said there):
// a writer that opens the file later breaks it, which F_GETLEASE then
// shows; the caller gives it back (F_SETLEASE F_UNLCK) soon.
enum class Writers { None, Some, Unknown };
Writers WritersOf(int fd, const struct stat& st, bool* keep = nullptr);

} // namespace qav
