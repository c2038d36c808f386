#include "scanner/file_signature.h"

#include "platform/linux/long_path.h"
#include "scanner/linux/walked_folder.h"
#include "scanner/signature.h"
#include "store/digest.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qav::QScan_Module {
namespace {

// Small enough to stay in the second-level cache between read and CRC;
// larger reads (to 1 MB) were no faster. Files are read, never mapped: one
// cut short by its owner under a mapping would end the reader with SIGBUS.
constexpr std::size_t kChunk = 64 * 1024;
// Files from this size on are read by two threads.
constexpr std::uint64_t kSplitFrom = 32ull << 20;

char* ThreadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    return buffer.get();
}

// Reads the bytes from `offset` up to `end` (or up to the end of the file
// when `end` is 0) chunk by chunk, each handed to `each` while it is still in
// the cache. False on a read error, or a stop (ECANCELED).
template <class Each>
bool ReadRange(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t& got, const std::stop_token& stop,
               Each&& each)
{
    char* buf = ThreadBuffer();
    got = 0;
    for (;;) {
        if (stop.stop_requested()) {
            errno = ECANCELED;
            return false;
        }
        std::size_t want = kChunk;
        if (end && end - offset < want)
            want = static_cast<std::size_t>(end - offset);
        if (want == 0)
            return true;
        const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        each(buf, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        got += static_cast<std::uint64_t>(n);
    }
}

// CRC of the bytes from `offset` up to `end` (0: the file's end).
bool CrcRange(int fd, std::uint64_t offset, std::uint64_t end, std::uint32_t& crc, std::uint64_t& got,
              const std::stop_token& stop)
{
    crc = 0;
    return ReadRange(fd, offset, end, got, stop,
                     [&](const char* data, std::size_t n) { crc = Crc32(crc, data, n); });
}

// The folder that holds a target's file, and the file's name in it.
struct Place {
    UniqueFd owned;
    int dir = -1;
    std::string name;
};

bool Locate(const ScanTarget& t, Place& p)
{
    const std::size_t slash = t.path.rfind('/');
    p.name = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    if (p.name.empty() || p.name == "." || p.name == "..") {
        errno = EISDIR;
        return false;
    }
    if (t.folder) {
        p.dir = t.folder->Descriptor(p.owned);
        if (p.dir < 0)
            errno = ENOENT; // that folder is gone, or another took its place
        return p.dir >= 0;
    }
    if (slash == std::string::npos) {
        p.dir = AT_FDCWD;
        return true;
    }
    // A path given by the user or a process: its folders as the path names them.
    const PathAt at = ResolvePath(slash == 0 ? std::string("/") : t.path.substr(0, slash));
    if (!at.ok)
        return false;
    p.owned.Reset(::openat(at.Dir(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    p.dir = p.owned.Get();
    return p.owned.Valid();
}

} // namespace

namespace {

// Opens the regular file a target names, as the walk found it: within its
// folder, by a name that is not a link (or through a link to a file). Fills
// in `r`'s identity, length and error; an invalid descriptor when there is
// nothing to read.
// `looked`: what a stat of the name (not following a link) said just now, where the caller has it.
UniqueFd OpenTarget(const ScanTarget& target, FileCrc& r, struct stat* opened = nullptr,
                    const struct stat* looked = nullptr)
{
    Place place;
    if (target.path.empty())
        return {};
    if (!Locate(target, place)) {
        r.error = errno;
        return {};
    }
    const int dir = place.dir;
    const char* name = place.name.c_str();
    struct stat named {};
    struct stat st {};
    // Looked at before opening: opening a FIFO would block, a device may act.
    if (looked)
        named = *looked;
    if ((!looked && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) ||
        (S_ISLNK(named.st_mode) ? ::fstatat(dir, name, &st, 0) != 0 : (st = named, false))) {
        r.error = errno;
        return {};
    }
    r.id = IdentityOfStat(named, 0);
    if (!S_ISREG(st.st_mode))
        return {};
    // The very file the name held when looked at; a link to a file is read through.
    const bool link = S_ISLNK(named.st_mode);
    UniqueFd file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW)));
    if (!file.Valid()) {
        r.error = errno;
        return {};
    }
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (!link && (st.st_dev != named.st_dev || st.st_ino != named.st_ino))) {
        r.error = EAGAIN; // another file took the name meanwhile: this one was not read
        return {};
    }
    r.length = static_cast<std::uint64_t>(st.st_size);
    if (opened)
        *opened = st;
    return file;
}

} // namespace

namespace {

// Reads up to `end` (0: the file's end), a large file in two halves.
FileCrc ReadOpened(int fd, FileCrc r, std::stop_token stop, std::uint64_t end = 0)
{
    const std::uint64_t size = end ? std::min(*r.length, end) : *r.length;
    if (size > 4 * kChunk)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (size < kSplitFrom) {
        r.ok = CrcRange(fd, 0, end, r.crc, r.size, stop);
        r.error = r.ok ? 0 : errno;
        return r;
    }
    const std::uint64_t half = size / 2;
    std::uint32_t crc2 = 0;
    std::uint64_t got2 = 0;
    bool ok2 = false;
    int error2 = 0;
    std::thread second([&] {
        ok2 = CrcRange(fd, half, end, crc2, got2, stop);
        error2 = ok2 ? 0 : errno;
    });
    std::uint32_t crc1 = 0;
    std::uint64_t got1 = 0;
    const bool ok1 = CrcRange(fd, 0, half, crc1, got1, stop);
    const int error1 = ok1 ? 0 : errno;
    second.join();
    r.ok = ok1 && ok2;
    r.error = ok1 ? error2 : error1;
    if (got1 < half) {
        // The file shrank under us: only what the first half read is content.
        r.crc = crc1;
        r.size = got1;
    } else {
        r.crc = Crc32Combine(crc1, crc2, got2);
        r.size = got1 + got2;
    }
    return r;
}

} // namespace

FileCrc CrcOfOpenFile(int fd, std::stop_token stop, std::optional<std::uint64_t> upTo)
{
    FileCrc r;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = errno;
        return r;
    }
    r.length = static_cast<std::uint64_t>(st.st_size);
    return ReadOpened(fd, r, std::move(stop), upTo ? *upTo + 1 : 0);
}

namespace {

// The identity of a regular file in a folder the walk holds, from its stat
// and the folder's filesystem (asked once a folder, not once a file): only
// on the folder's own device, under IdentityOf's rules. Nothing elsewhere.
std::optional<FileIdentity> InFolderIdentity(const WalkedFolder& folder, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_dev != folder.Device())
        return std::nullopt;
    const auto filesystem = folder.TrustedFilesystem();
    if (!filesystem || (!OnlyRootWrites(st) && folder.MappedWritesLeaveNoTrace()))
        return std::nullopt;
    return IdentityOfStat(st, *filesystem);
}

// The identity of a file the walk found, from its stat in the folder the walk
// holds, without opening it: a regular file (not a link) on the folder's own
// filesystem, where the cache trusts its times.
// `looked` says whether `st` holds the name's stat (for the open that follows).
std::optional<FileIdentity> WalkedIdentity(const ScanTarget& target, struct stat& st, bool* looked = nullptr)
{
    if (!target.folder)
        return std::nullopt;
    Place place;
    if (!Locate(target, place) || ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (looked)
        *looked = true;
    return InFolderIdentity(*target.folder, st);
}

// The identity of an opened target (`st`: its fstat). A file on the device
// of the folder the walk holds takes that folder's filesystem; any other
// (a path given, a link to another filesystem, a file mounted over its name)
// asks its own.
std::optional<FileIdentity> OpenedIdentity(const ScanTarget& target, int fd, const struct stat& st)
{
    if (target.folder && st.st_dev == target.folder->Device())
        return InFolderIdentity(*target.folder, st);
    return IdentityOf(fd, &st);
}

} // namespace

FileCrc ReadFileCrc(const ScanTarget& target, std::stop_token stop, std::optional<std::uint64_t> limit)
{
    // A file the cache knows unchanged, found by its name's stat alone: not
    // even opened.
    struct stat named {};
    bool looked = false;
    std::optional<FileIdentity> asked; // what the cache was asked of, and did not know
    if (const std::shared_ptr<SignatureCache> cache = SignatureCacheInUse()) {
        const struct stat& st = named;
        if (const auto id = WalkedIdentity(target, named, &looked); id && (!limit || id->size <= *limit)) {
            asked = id;
            if (const auto known = cache->Find(*id)) {
                FileCrc r;
                r.id = IdentityOfStat(st, 0);
                r.length = id->size;
                r.ok = true;
                r.crc = known->crc;
                r.size = known->size;
                return r;
            }
        }
    }
    FileCrc r;
    struct stat opened {};
    const UniqueFd file = OpenTarget(target, r, &opened, looked ? &named : nullptr);
    if (!file.Valid())
        return r;
    if (limit && *r.length > *limit) {
        r.overLimit = true;
        return r;
    }
    // A file whose identity the cache knows is not read again.
    const std::shared_ptr<SignatureCache> cache = SignatureCacheInUse();
    const std::optional<FileIdentity> before = cache ? OpenedIdentity(target, file.Get(), opened) : std::nullopt;
    if (before && !(asked && *asked == *before)) // the same file as named just now: asked already
        if (const auto known = cache->Find(*before)) {
            r.ok = true;
            r.crc = known->crc;
            r.size = known->size;
            return r;
        }
    const auto started = std::chrono::system_clock::now();
    const bool unwritten = before && NoWriters(file.Get(), opened);
    r = ReadOpened(file.Get(), r, std::move(stop));
    // Remembered only when read whole, unchanged from start to end, with no
    // writer when the read began, and not changed just before (a change
    // within the same tick of the filesystem's clock would leave the times
    // as they were).
    if (unwritten && r.ok)
        cache->Remember(file.Get(), *before, started, {r.crc, r.size, {}});
    return r;
}

FileDigests ReadFileCrcAndSha256(const ScanTarget& target, std::stop_token stop)
{
    FileDigests d;
    FileCrc& r = d.crc;
    struct stat opened {};
    const UniqueFd file = OpenTarget(target, r, &opened);
    if (!file.Valid())
        return d;
    const std::shared_ptr<SignatureCache> cache = SignatureCacheInUse();
    const std::optional<FileIdentity> before = cache ? OpenedIdentity(target, file.Get(), opened) : std::nullopt;
    if (before)
        if (const auto known = cache->Find(*before); known && !known->sha256.empty()) {
            r.ok = true;
            r.crc = known->crc;
            r.size = known->size;
            d.sha256 = known->sha256;
            return d;
        }
    const auto started = std::chrono::system_clock::now();
    const bool unwritten = before && NoWriters(file.Get(), opened);
    if (*r.length > 4 * kChunk)
        ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // One thread over the whole file: the hash cannot be split.
    Sha256 hash;
    r.ok = ReadRange(file.Get(), 0, 0, r.size, stop, [&](const char* data, std::size_t n) {
        r.crc = Crc32(r.crc, data, n);
        hash.Update(data, n);
    });
    r.error = r.ok ? 0 : errno;
    if (!r.ok)
        return d;
    d.sha256 = hash.Hex();
    if (unwritten)
        cache->Remember(file.Get(), *before, started, {r.crc, r.size, d.sha256});
    return d;
}

std::string ReadFileSha256(const ScanTarget& target, const FileIdentity& id, std::stop_token stop)
{
    FileCrc r;
    struct stat opened {};
    const UniqueFd file = OpenTarget(target, r, &opened);
    if (!file.Valid() || (id.Known() && !r.id.SameFile(id)))
        return {};
    const std::shared_ptr<SignatureCache> cache = SignatureCacheInUse();
    const std::optional<FileIdentity> before = cache ? OpenedIdentity(target, file.Get(), opened) : std::nullopt;
    const std::optional<CachedSignature> known = before ? cache->Find(*before) : std::nullopt;
    if (known && !known->sha256.empty())
        return known->sha256;
    const auto started = std::chrono::system_clock::now();
    Sha256 hash;
    char* buf = ThreadBuffer();
    for (std::uint64_t offset = 0;;) {
        if (stop.stop_requested())
            return {};
        const ssize_t n = ::pread(file.Get(), buf, kChunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0) {
            std::string hex = hash.Hex();
            // Kept beside the signature the cache has for the same content.
            if (known && offset == before->size)
                cache->Remember(file.Get(), *before, started, {known->crc, known->size, hex});
            return hex;
        }
        hash.Update(buf, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

bool LooksExecutable(const ScanTarget& target)
{
    Place place;
    struct stat st {};
    if (!Locate(target, place) || ::fstatat(place.dir, place.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return true;
    const std::shared_ptr<SignatureCache> cache = SignatureCacheInUse();
    struct stat named {};
    bool looked = false;
    if (cache)
        if (const auto id = WalkedIdentity(target, named, &looked); id && cache->NotAProgram(*id))
            return false;
    // The first bytes tell; opened as ReadFileCrc opens it, never blocking.
    // What they said of a file unchanged since is remembered: a drive's
    // every file is not read again, each from its own place on the disk.
    FileCrc ignored;
    struct stat opened {};
    const UniqueFd file = OpenTarget(target, ignored, &opened, looked ? &named : nullptr);
    if (!file.Valid())
        return false;
    const std::optional<FileIdentity> id = cache ? OpenedIdentity(target, file.Get(), opened) : std::nullopt;
    if (id && cache->NotAProgram(*id))
        return false;
    const auto started = std::chrono::system_clock::now();
    const bool unwritten = id && NoWriters(file.Get(), opened);
    char head[4] = {};
    const ssize_t n = ::pread(file.Get(), head, sizeof head, 0);
    const bool program = n >= 2 && (std::memcmp(head, "\x7f" "ELF", 4) == 0 || std::memcmp(head, "MZ", 2) == 0 ||
                                    std::memcmp(head, "#!", 2) == 0);
    if (!program && n >= 0 && unwritten && !cache->Find(*id))
        cache->Remember(file.Get(), *id, started, {0, id->size, {}, true});
    return program;
}

namespace {

// Deletes the file read as `id` only while its folder still holds it under
// its name, never following a link.
RemoveResult DeleteScannedFile(const Place& place, const FileIdentity& id)
{
    struct stat st {};
    if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? RemoveResult::AlreadyGone : RemoveResult::Refused;
    if (!id.SameFile(IdentityOfStat(st, 0)))
        return RemoveResult::Refused; // another file under that name now
    if (::unlinkat(place.dir, place.name.c_str(), 0) == 0)
        return RemoveResult::Deleted;
    return errno == ENOENT ? RemoveResult::AlreadyGone : RemoveResult::Refused;
}

} // namespace

Removal RemoveScannedFile(const ScanTarget& target, const FileIdentity& id, const QuarantineSettings& quarantine,
                          QuarantineRecord about)
{
    Removal out;
    Place place;
    if (!id.Known() || !Locate(target, place)) {
        out.why = "its folder is gone, or another took its place";
        return out;
    }
    if (!quarantine.on) {
        out.result = DeleteScannedFile(place, id);
        if (out.result == RemoveResult::Refused)
            out.why = "the system refused, or another file has taken its name";
        return out;
    }
    Quarantine q(quarantine.folder, quarantine.limit);
    const QuarantineResult r = q.Move(place.dir, place.name, target.path, id, std::move(about), &out.why, &out.entry);
    if (r != QuarantineResult::Moved) {
        out.result = r == QuarantineResult::AlreadyGone ? RemoveResult::AlreadyGone : RemoveResult::Refused;
        return out;
    }
    out.result = RemoveResult::Moved;
    out.trimmed = q.Trim();
    return out;
}

} // namespace qav::QScan_Module
