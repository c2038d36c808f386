/*
 * Linux file helpers for the store: bounded reads of a file in pieces, complete writes to
 * descriptors, replacing a file through a synced temporary beside it, copying a folder tree by
 * hard links or copies, and thin wrappers over unlink, mkdir, rename and folder listing.
 * FileWriter writes into a file opened truncated, keeps the first error message in error_ and
 * stops writing once one is set; Finish syncs, closes and reports it. FileLock holds an exclusive
 * non-blocking flock for as long as it lives. Functions taking a std::string* fill it with a
 * message ending in strerror of errno.
 */
#include "store/file_io.h"

#include "platform/linux/long_path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qav {
namespace {

std::string RandomSuffix()
{
    // Each thread seeds its own generator once from std::random_device, so threads never share
    // generator state; the result only makes temporary names unlikely to collide, and O_EXCL in
    // WriteFileAtomically deals with collisions that still happen.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(10, '0');
    for (char& c : s)
        c = digits[rng() % 36];
    return s;
}

} // namespace

// Requires a regular file whose stat size is at most maxBytes, then counts bytes again as they
// arrive, because the file can grow while it is read. O_NONBLOCK keeps the open of a FIFO from
// hanging before the regular-file check refuses it. O_NOFOLLOW acts on the final name of each open
// only: the folder's own name and the file's name.
ReadStatus ReadInPieces(const std::filesystem::path& path, std::uint64_t maxBytes,
                        const std::function<void(std::string_view)>& onPiece, LinkRule links)
{
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd f;
    if (links == LinkRule::Follow) {
        f = UniqueFd(::open(path.c_str(), kFlags));
    } else {
        // The folder and the file as they are, never a link in their place.
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        // The file is opened with openat relative to the folder just opened, so it is looked up in
        // that very folder and not in whatever the path names by then.
        const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.Valid())
            f = UniqueFd(::openat(dir.Get(), path.filename().c_str(), kFlags | O_NOFOLLOW));
    }
    if (!f.Valid())
        return ReadStatus::Unreadable;
    struct stat st {};
    if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ReadStatus::Unreadable;
    // Oversized files are refused before any byte is read; a maxBytes of UINT64_MAX, as
    // FileWriter::Append passes, turns this check off.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        return ReadStatus::TooLarge;
    constexpr std::size_t kPiece = 1 << 20;
    // One 1 MiB heap buffer is reused for every read, so the view handed to onPiece is valid only
    // until the next read.
    std::unique_ptr<char[]> buf(new char[kPiece]);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(f.Get(), buf.get(), kPiece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadStatus::Unreadable;
        }
        if (n == 0)
            return ReadStatus::Ok;
        total += static_cast<std::uint64_t>(n);
        // Example: maxBytes 10 and a file whose stat size was 8 but which has grown to 12: the
        // first read returns 12, total becomes 12 > 10, and TooLarge comes back before onPiece
        // sees those bytes. Pieces delivered earlier stay delivered.
        if (total > maxBytes) // it grew while being read
            return ReadStatus::TooLarge;
        onPiece(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, std::uint64_t maxBytes)
{
    std::string data;
    // Any status other than Ok, TooLarge included, gives nullopt, so a caller cannot tell a
    // missing file from an oversized one.
    if (ReadInPieces(path, maxBytes, [&](std::string_view piece) { data.append(piece); }) != ReadStatus::Ok)
        return std::nullopt;
    return data;
}

// write may accept fewer bytes than asked, so the loop goes on until all are written; EINTR is
// retried, and a write returning 0 becomes EIO so a caller reading errno sees a failure. Empty
// input returns true without any write.
bool WriteAllTo(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// pread from offset 0 reads the whole file whatever the descriptor's own offset is, and leaves
// that offset unchanged; the buffer's size sets the piece size, and a zero-sized buffer makes the
// first pread return 0, so nothing is read and true comes back.
bool ReadDescriptor(int fd, std::vector<char>& buffer, const std::function<void(std::string_view)>& onPiece)
{
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        onPiece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

// Creates path.tmp-<suffix> exclusively, gives it the old file's mode (and owner, for root),
// writes, fsyncs, closes and renames it over path, so a reader sees either the old file or the
// whole new one. After creation every failure unlinks the temporary; the folder itself is not
// synced here.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    std::filesystem::path tmp;
    UniqueFd f;
    // Up to 16 names are tried; only EEXIST leads to another try, and any other open error fails
    // at once.
    for (int attempt = 0; attempt < 16 && !f.Valid(); ++attempt) {
        tmp = path;
        tmp += ".tmp-" + RandomSuffix();
        f.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!f.Valid() && errno != EEXIST)
            return fail("cannot create " + tmp.string());
    }
    if (!f.Valid())
        return fail("cannot create a temporary file beside " + path.string());
    // The new file keeps the old one's permissions (and, for root, its owner).
    struct stat old = {};
    // When path does not exist yet, the file keeps the 0666 of its creation less the umask.
    if (::stat(path.c_str(), &old) == 0) {
        // The owner first: changing it clears setuid and setgid, which the mode then sets again.
        if (::geteuid() == 0 && ::fchown(f.Get(), old.st_uid, old.st_gid) != 0) {
            // not fatal: the file then belongs to root
        }
        ::fchmod(f.Get(), old.st_mode & 07777);
    }

    if (!WriteAllTo(f.Get(), content)) {
        // unlink may overwrite errno; restoring it keeps the message about the write's own
        // failure.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail("cannot write " + tmp.string());
    }
    // fsync and close are both done even if fsync fails, so the descriptor is never left open;
    // either failure removes the temporary.
    const bool synced = ::fsync(f.Get()) == 0;
    const bool closed = f.Reset();
    if (!synced || !closed) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail("cannot write " + tmp.string());
    }
    // The temporary lies beside path, on the same filesystem, which lets rename replace path in
    // one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail("cannot replace " + path.string());
    }
    return true;
}

namespace {

// Only root can give a file to another owner, so other users skip the call.
void KeepOwner(int fd, const struct stat& like)
{
    if (::geteuid() == 0 && ::fchown(fd, like.st_uid, like.st_gid) != 0) {
        // not fatal: the file then belongs to root
    }
}

} // namespace

// The mode is read from like through stat, which follows links, and set on path, which is opened
// without following one; a missing like or an unopenable path gives false, while a failed fchown
// is not reported.
bool SameModeAs(const std::filesystem::path& path, const std::filesystem::path& like)
{
    struct stat st {};
    if (::stat(like.c_str(), &st) != 0)
        return false;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid())
        return false;
    KeepOwner(fd.Get(), st); // first: changing the owner clears setuid and setgid
    return ::fchmod(fd.Get(), st.st_mode & 07777) == 0;
}

// Recreates from at to by type, descending into folders: links are made again as links, folders
// are created, filled, then given the source's mode, regular files are hard-linked when possible
// and copied otherwise, FIFOs are made anew, and devices and sockets are skipped as a success. For
// links, folders and FIFOs `to` must not exist yet, since symlink, mkdir and mkfifo fail on a name
// in use.
bool CarryOver(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return fail("cannot look at " + from.string());
    if (S_ISLNK(st.st_mode)) {
        // A link's st_size is the length of its target; one byte more lets a readlink that fills
        // the whole buffer show that the target grew since lstat. Example: a 12-byte target gives
        // a 13-byte buffer, and readlink returning 13 fails. A size of 0 gives 4097 bytes.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t len = ::readlink(from.c_str(), target.data(), target.size());
        if (len < 0 || static_cast<std::size_t>(len) >= target.size())
            return fail("cannot read the link " + from.string());
        target.resize(static_cast<std::size_t>(len));
        if (::symlink(target.c_str(), to.c_str()) != 0)
            return fail("cannot make the link " + to.string());
        if (::geteuid() == 0 && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) {
            // not fatal
        }
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        // Created 0700 so nobody else can enter while it is filled; the source's mode is given
        // only once every entry is in.
        if (::mkdir(to.c_str(), 0700) != 0)
            return fail("cannot create " + to.string());
        for (const std::string& name : FolderEntries(from))
            if (!CarryOver(from / name, to / name, error))
                return false;
        return SameModeAs(to, from) || fail("cannot set the mode of " + to.string());
    }
    if (S_ISREG(st.st_mode)) {
        // Any link failure, such as EXDEV across filesystems, falls through to a copy; a hard link
        // shares the inode, so the two names show the same content afterwards.
        if (::link(from.c_str(), to.c_str()) == 0)
            return true;
        FileWriter copy(to);
        copy.Append(from, false);
        copy.KeepModeOf(from);
        std::string why;
        if (!copy.Finish(&why)) {
            if (error)
                *error = why;
            return false;
        }
        return true;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (::mkfifo(to.c_str(), st.st_mode & 07777) != 0)
            return fail("cannot create " + to.string());
        return true;
    }
    return true; // devices and sockets have no place in a database folder
}

bool RemoveFile(const std::filesystem::path& path)
{
    // A file already missing counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool SyncFolder(const std::filesystem::path& folder)
{
    // fsync on a folder makes the creations, renames and removals within it reach the disk.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Valid() && ::fsync(fd.Get()) == 0;
}

bool MakeFolder(const std::filesystem::path& folder, std::string* error)
{
    // EEXIST counts as success even when the name in use is not a folder; a new folder gets 0777
    // less the umask.
    if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST)
        return true;
    if (error)
        *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
    return false;
}

bool KeepToOwner(const std::filesystem::path& path)
{
    return ::chmod(path.c_str(), 0700) == 0;
}

bool WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content, std::string* error)
{
    // Readable by its owner only from the start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAllTo(fd, content) && ::fsync(fd) == 0;
    // errno is taken before close can change it; if it is 0 after a failure, EIO is reported.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        if (error)
            *error = path.string() + ": " + std::strerror(saved ? saved : EIO);
    }
    return written;
}

bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (error)
        *error = "cannot replace " + to.string() + ": " + std::strerror(errno);
    return false;
}

bool ExchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b)
{
    // RENAME_EXCHANGE swaps both names in one step. Only EINVAL or ENOSYS lead to the two-rename
    // fallback; any other error returns false with nothing moved.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot exchange: two renames. A crash between them
    // leaves `b` missing, which start-up fills from the shipped files.
    std::filesystem::path old = b;
    old += ".old";
    std::error_code ec;
    // A b.old left behind earlier is removed so that b can be renamed onto that name.
    std::filesystem::remove_all(old, ec);
    if (::rename(b.c_str(), old.c_str()) != 0)
        return false;
    // If a cannot take b's name, b is put back where it was.
    if (::rename(a.c_str(), b.c_str()) != 0) {
        ::rename(old.c_str(), b.c_str());
        return false;
    }
    // a then takes the old b, so success leaves the two swapped, as the exchange would.
    return ::rename(old.c_str(), a.c_str()) == 0;
}

bool IsFolder(const std::filesystem::path& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in readdir order, without "." and ".."; a folder that cannot be opened gives an empty
// list, which looks the same as an empty folder.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view n = d->d_name;
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

bool DeleteFile(const std::filesystem::path& path)
{
    if (path.empty())
        return false;
    // ResolvePath splits the path into a folder descriptor and a final name, and unlinkat removes
    // that name; an empty path is refused before.
    const PathAt at = ResolvePath(path);
    return at.ok && ::unlinkat(at.Dir(), at.name.c_str(), 0) == 0;
}

std::optional<std::uint64_t> FileLength(const std::filesystem::path& path)
{
    struct stat st {};
    if (path.empty())
        return std::nullopt;
    const PathAt at = ResolvePath(path);
    // Flag 0 makes fstatat follow a link at the final name; only a regular file has a length here.
    if (!at.ok || ::fstatat(at.Dir(), at.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// O_TRUNC empties an existing file at once; there is no temporary, so a failure leaves a partial
// file at path. An open failure is kept in error_ for later calls to see.
FileWriter::FileWriter(const std::filesystem::path& path)
    : path_(path)
    , fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
{
    if (fd_ < 0)
        error_ = "cannot create " + path.string() + ": " + std::strerror(errno);
}

FileWriter::~FileWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileWriter::Write(std::string_view data)
{
    // Nothing is written once Ok() is false, and the first failure's message is kept.
    while (Ok() && !data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = "cannot write " + path_.string() + ": " + std::strerror(n < 0 ? errno : EIO);
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
}

void FileWriter::KeepModeOf(const std::filesystem::path& like)
{
    struct stat st {};
    // A like that cannot be stat'ed leaves the mode alone with no error; a failed fchmod is
    // recorded only when no earlier error is kept.
    if (fd_ < 0 || ::stat(like.c_str(), &st) != 0)
        return;
    if (::fchmod(fd_, st.st_mode & 07777) != 0 && error_.empty())
        error_ = "cannot set the mode of " + path_.string() + ": " + std::strerror(errno);
    KeepOwner(fd_, st);
}

bool FileWriter::Append(const std::filesystem::path& file, bool missingIsEmpty)
{
    if (!Ok())
        return false;
    // With missingIsEmpty a missing file appends nothing and succeeds; any other access failure
    // goes on to ReadInPieces, which then reports it.
    if (missingIsEmpty && ::access(file.c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    // No size limit is given; each piece goes through Write, which stops writing after its first
    // failure while the read runs to the end.
    const ReadStatus status = ReadInPieces(file, UINT64_MAX, [this](std::string_view piece) { Write(piece); });
    if (status != ReadStatus::Ok && error_.empty())
        error_ = "cannot read " + file.string();
    return Ok();
}

bool FileWriter::Finish(std::string* error)
{
    // fsync is skipped once an error is known, but close is always done; setting fd_ to -1 keeps
    // the destructor and a second Finish from closing again, and a second call reports the same
    // result.
    if (fd_ >= 0) {
        if (error_.empty() && ::fsync(fd_) != 0)
            error_ = "cannot write " + path_.string() + " to the disk: " + std::strerror(errno);
        if (::close(fd_) != 0 && error_.empty())
            error_ = "cannot close " + path_.string() + ": " + std::strerror(errno);
        fd_ = -1;
    }
    if (!error_.empty() && error)
        *error = error_;
    return error_.empty();
}

// The file is created 0644 when missing; LOCK_NB makes a lock held through another open file fail
// at once, keeping errno in error_, instead of waiting. The lock lasts until the destructor closes
// the descriptor.
FileLock::FileLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
{
    if (fd_ < 0) {
        error_ = errno;
    } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace qav
