/*
 * Keeps suspect files in a private folder, one entry folder each, named by a UTC time stamp and
 * random hex, that holds the file as "content" (mode 0400) and a "record" of key=value lines about
 * where it came from. Move builds an entry under ".new-<id>", moves the file in by rename on the
 * same filesystem or by a checked copy otherwise, and gives the entry its id only after syncing;
 * Recover finishes or removes entries a crash left half made. List, Find, Restore, Delete and Trim
 * read entries back through their records. Every call reaches the folder through Open and names
 * entries relative to folder descriptors with O_NOFOLLOW.
 */
#include "store/quarantine.h"

#include "platform/linux/long_path.h"
#include "platform/linux/unique_fd.h"
#include "store/digest.h"
#include "store/file_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qav {
namespace {

constexpr const char* kContent = "content";
// The name a copy is written under before it is renamed to kContent, so the content name only ever
// holds a whole file.
constexpr const char* kPart = "content.part";
constexpr const char* kRecord = "record";
// Records larger than 1 MiB are refused when read back.
constexpr std::size_t kRecordMax = 1 << 20;

// Reads errno, so it must be called before anything else can change it.
std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Bytes a line can hold as they are; the others (and '%') as %XX.
std::string Encode(const std::string& s)
{
    // Example: "a b%" followed by a newline becomes "a b%25%0A": the space stays, '%' and the
    // newline are escaped. A value thus never holds a newline, keeping one line per key; '='
    // stays, since parsing splits at the first '='.
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Example: "%0A" gives a newline. A '%' followed by fewer than two characters, or by anything that
// is not two hex digits ("%0Z"), makes the whole value fail.
std::optional<std::string> Decode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        unsigned v = 0;
        if (i + 2 >= s.size() || std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr != s.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

template <class T>
bool Number(std::string_view s, T& out)
{
    // The whole text must be the number: an empty string or trailing characters fail.
    return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), out).ptr == s.data() + s.size();
}

// Opens without following a link and refuses anything but a regular file of at most max bytes.
// Exactly st_size bytes are read; reaching end of file sooner, because the file shrank, gives
// nothing.
std::optional<std::string> ReadSmall(int dir, const char* name, std::size_t max)
{
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

// Copies the open regular file `from` into the new file `name` of `dir`
// (mode 0400), synced, and reads the copy back: it must hash as what was
// read, and `from` must not have changed meanwhile (size, modification and
// change times). The SHA-256 of the content, with the copy open in `copy`;
// or nothing, no copy left, and the fault (`reason` says why a write failed).
enum class CopyFault { None, Write, ReadBack, Changed };
// The hash is taken over the bytes as read from `from` and keeps being updated after a failed
// write, so the read still runs to its end; `reason` is set only for Write faults, and callers
// word ReadBack and Changed themselves.
std::optional<std::string> CheckedCopy(int from, int dir, const char* name, UniqueFd& copy, CopyFault* fault,
                                       std::string* reason)
{
    struct stat before {};
    if (::fstat(from, &before) != 0) {
        *fault = CopyFault::Write;
        *reason = Errno("cannot read the file");
        return std::nullopt;
    }
    auto fail = [&](CopyFault f) -> std::optional<std::string> {
        *fault = f;
        // The copy's descriptor is dropped before its name is removed, so no failed copy stays
        // open or named.
        copy = UniqueFd();
        ::unlinkat(dir, name, 0);
        return std::nullopt;
    };
    // O_EXCL with O_NOFOLLOW makes any name already in use, a leftover copy included, fail the
    // copy. Creating with mode 0400 still yields a writable descriptor, since the mode is checked
    // only when an existing file is opened.
    UniqueFd to(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!to.Valid()) {
        *fault = CopyFault::Write;
        *reason = Errno("cannot make the copy");
        return std::nullopt;
    }
    Sha256 hash;
    std::vector<char> buf(1 << 20);
    bool written = true;
    const bool read = ReadDescriptor(from, buf, [&](std::string_view piece) {
        if (written && !(written = WriteAllTo(to.Get(), piece)))
            *reason = Errno("cannot write the copy");
        hash.Update(piece);
    });
    if (!read)
        *reason = Errno("cannot read the file");
    if (read && written && ::fsync(to.Get()) != 0) {
        *reason = Errno("cannot write the copy to the disk");
        written = false;
    }
    if (!read || !written)
        return fail(CopyFault::Write);
    const std::string hex = hash.Hex();
    // The copy is read back through a new descriptor, so the check hashes what the filesystem
    // returns for the name, not what was in memory.
    copy = UniqueFd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const auto back = copy.Valid() ? Sha256OfDescriptor(copy.Get(), buf) : std::nullopt;
    if (!back || *back != hex)
        return fail(CopyFault::ReadBack);
    struct stat after {};
    // Example: a writer that appends during the copy changes st_size; one that rewrites bytes at
    // the same size still changes mtime and ctime. Either way the copy goes and Changed comes
    // back.
    if (::fstat(from, &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
        return fail(CopyFault::Changed);
    *fault = CopyFault::None;
    return hex;
}

// Returns YYYYMMDD-HHMMSS in UTC followed by 8 hex digits from 4 random bytes: 24 characters, the
// form IsEntryName accepts. Should getrandom fail, the pid XORed with std::clock fills those
// bytes. Two moves in the same second differ only in the random part, and mkdirat of the staging
// name fails on a collision.
std::string NewId()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    unsigned char r[4] = {};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        const auto t = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::clock());
        std::memcpy(r, &t, sizeof r);
    }
    char id[48];
    std::snprintf(id, sizeof id, "%s-%02x%02x%02x%02x", stamp, r[0], r[1], r[2], r[3]);
    return id;
}

// Removes the entry folder `name` of `q`: its own files only.
void RemoveEntry(int q, const std::string& name)
{
    // Only the three known names are unlinked; any other file in the entry makes the final rmdir
    // fail, and the folder then stays.
    const UniqueFd e(::openat(q, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (e.Valid())
        for (const char* f : {kContent, kPart, kRecord})
            ::unlinkat(e.Get(), f, 0);
    ::unlinkat(q, name.c_str(), AT_REMOVEDIR);
}

// closedir also closes the descriptor fdopendir takes, so a duplicate is handed over to keep q
// open. The duplicate shares q's read position, hence rewinddir. "." and ".." are included;
// callers drop them through IsEntryName.
std::vector<std::string> Names(int q)
{
    std::vector<std::string> out;
    const int fd = ::dup(q);
    if (fd < 0)
        return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
        out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

// Opens every folder of `path` but the last name without following a link.
bool WalkNoLinks(const std::string& path, UniqueFd& dir, std::string& name, std::string* why)
{
    if (path.empty() || path[0] != '/') {
        *why = "not a full path: " + path;
        return false;
    }
    dir = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t at = 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (slash == std::string::npos) {
            name = part;
            if (name.empty() || name == "." || name == "..") {
                *why = "not a file's path: " + path;
                return false;
            }
            return true;
        }
        at = slash + 1;
        if (part.empty() || part == ".")
            continue;
        UniqueFd next(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            *why = errno == ELOOP || errno == ENOTDIR
                       ? "the folder " + path.substr(0, slash) + " is not a folder (a link is not followed)"
                       : Errno("the folder " + path.substr(0, slash));
            return false;
        }
        dir = std::move(next);
    }
}

} // namespace

// Fields go out in a fixed order, each one even when empty ("key="). Nanoseconds are not
// zero-padded: 12 s and 5 ns gives "12.5", which the parser reads back as 5 ns because each side
// of the dot is parsed as its own integer.
std::string FormatQuarantineRecord(const QuarantineRecord& r)
{
    std::string s;
    auto line = [&](const char* key, const std::string& value) { s += std::string(key) + "=" + Encode(value) + "\n"; };
    line("path", r.originalPath);
    line("uid", std::to_string(r.uid));
    line("gid", std::to_string(r.gid));
    line("mode", std::to_string(r.mode));
    line("mtime", std::to_string(r.mtimeSec) + "." + std::to_string(r.mtimeNsec));
    line("size", std::to_string(r.size));
    line("signature", r.signature);
    line("sha256", r.sha256);
    line("virus", r.virus);
    line("when", std::to_string(r.when) + "." + std::to_string(r.whenNsec));
    line("by", r.by);
    return s;
}

// Every line must end in a newline and contain '='. Unknown keys are skipped, a repeated key
// overwrites the earlier value, and fields absent from the text keep what r held. Success needs a
// non-empty path and a valid size. mtime requires a dot; when also accepts a bare number, leaving
// whenNsec as it was. The id is not part of the text.
bool ParseQuarantineRecord(const std::string& text, QuarantineRecord& r)
{
    bool path = false, size = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false; // cut short
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return false;
        const std::string_view key = line.substr(0, eq);
        const auto value = Decode(line.substr(eq + 1));
        if (!value)
            return false;
        bool ok = true;
        if (key == "path") {
            r.originalPath = *value;
            path = !value->empty();
        } else if (key == "uid") {
            ok = Number(*value, r.uid);
        } else if (key == "gid") {
            ok = Number(*value, r.gid);
        } else if (key == "mode") {
            ok = Number(*value, r.mode);
        } else if (key == "mtime") {
            const std::size_t dot = value->find('.');
            ok = dot != std::string::npos && Number(std::string_view(*value).substr(0, dot), r.mtimeSec) &&
                 Number(std::string_view(*value).substr(dot + 1), r.mtimeNsec);
        } else if (key == "size") {
            ok = size = Number(*value, r.size);
        } else if (key == "signature") {
            r.signature = *value;
        } else if (key == "sha256") {
            r.sha256 = *value;
        } else if (key == "virus") {
            r.virus = *value;
        } else if (key == "when") {
            const std::size_t dot = value->find('.');
            ok = Number(std::string_view(*value).substr(0, dot), r.when) &&
                 (dot == std::string::npos || Number(std::string_view(*value).substr(dot + 1), r.whenNsec));
        } else if (key == "by") {
            r.by = *value;
        }
        if (!ok)
            return false;
    }
    return path && size;
}

// Digits at every position before 15, dashes at 8 and 15, lower-case hex after: exactly what NewId
// makes. ".", "..", ".new-" names and upper-case hex are refused; the date is not checked for
// sense.
bool Quarantine::IsEntryName(const std::string& id)
{
    // YYYYMMDD-HHMMSS-xxxxxxxx
    if (id.size() != 24 || id[8] != '-' || id[15] != '-')
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 15)
            continue;
        if (i < 15 ? !(c >= '0' && c <= '9') : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool Quarantine::Identity(std::uint64_t* device, std::uint64_t* inode) const
{
    struct stat st {};
    // lstat, so a link standing at folder_ counts as no quarantine.
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

Quarantine::Quarantine(std::filesystem::path folder, std::uint64_t limitBytes)
    : folder_(std::move(folder))
    , limit_(limitBytes)
{
}

// Creates the parent folders and the folder itself with 0700, ignoring failures, since the open
// that follows reports them. O_NOFOLLOW refuses a link at folder_; the owner must be the effective
// user; a folder of its own with another mode is set back to 0700 silently. The caller owns the
// returned descriptor.
int Quarantine::Open(std::string* why) const
{
    std::error_code ec;
    std::filesystem::create_directories(folder_.parent_path(), ec);
    ::mkdir(folder_.c_str(), 0700);
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (why)
            *why = Errno("cannot open the quarantine " + folder_.string());
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Only a folder of this user's, which nobody else may enter.
    if (st.st_uid != ::geteuid()) {
        if (why)
            *why = "the quarantine " + folder_.string() + " is not yours";
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
    return fd;
}

QuarantineResult Quarantine::MovePath(const std::string& path, QuarantineRecord about, std::string* why,
                                      QuarantineRecord* moved)
{
    // The folder is opened itself: the move syncs it once the name is gone.
    const std::size_t slash = path.rfind('/');
    // Example: "x" splits into "." and "x", "/x" into "/" and "x", "/a/b" into "/a" and "b"; a
    // path ending in '/' leaves an empty name and is refused. With no identity to compare,
    // whatever file the name holds when Move looks is taken.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const PathAt at = ResolvePath(parent);
    const UniqueFd dir(at.ok ? ::openat(at.Dir(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!dir.Valid() || name.empty()) {
        *why = Errno("cannot reach " + path);
        return errno == ENOENT ? QuarantineResult::AlreadyGone : QuarantineResult::Refused;
    }
    return Move(dir.Get(), name, path, {}, std::move(about), why, moved);
}

QuarantineResult Quarantine::Move(int dir, const std::string& name, const std::string& shownPath,
                                  const FileIdentity& expected, QuarantineRecord about, std::string* why,
                                  QuarantineRecord* moved)
{
    // why may be null; messages then go to a local string, so the code below can always write
    // *why.
    std::string ignored;
    if (!why)
        why = &ignored;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = Errno(shownPath);
        return errno == ENOENT ? QuarantineResult::AlreadyGone : QuarantineResult::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = shownPath + " is not a file";
        return QuarantineResult::Refused;
    }
    // Filesystem 0 is passed because SameFile is given only what stat holds here.
    if (expected.Known() && !expected.SameFile(IdentityOfStat(st, 0))) {
        *why = "another file has taken the name " + shownPath;
        return QuarantineResult::Refused;
    }
    const UniqueFd q(Open(why));
    if (!q.Valid())
        return QuarantineResult::Refused;
    // What is in the quarantine already stays in its entry.
    struct stat qs {
    }, ds{}, above{};
    // Refused when the file's folder is the quarantine itself or one of its entries (its parent is
    // the quarantine), so quarantined content is never moved into a new entry.
    if (::fstat(q.Get(), &qs) == 0 && ::fstat(dir, &ds) == 0 &&
        ((ds.st_dev == qs.st_dev && ds.st_ino == qs.st_ino) ||
         (::fstatat(dir, "..", &above, 0) == 0 && above.st_dev == qs.st_dev && above.st_ino == qs.st_ino))) {
        *why = shownPath + " is in the quarantine already";
        return QuarantineResult::Refused;
    }

    // The fields taken from the stat overwrite those of `about`; its signature, virus, by and
    // sha256 carry through, and sha256 is replaced only on the copy path.
    QuarantineRecord r = std::move(about);
    r.id = NewId();
    r.originalPath = shownPath;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    r.mode = st.st_mode & 07777;
    r.mtimeSec = st.st_mtim.tv_sec;
    r.mtimeNsec = st.st_mtim.tv_nsec;
    r.size = static_cast<std::uint64_t>(st.st_size);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    r.when = now.tv_sec;
    r.whenNsec = now.tv_nsec;

    // The entry is built under a name of its own and takes its final name in
    // one step once the file is in it.
    const std::string staging = ".new-" + r.id;
    if (::mkdirat(q.Get(), staging.c_str(), 0700) != 0) {
        *why = Errno("cannot write the quarantine " + folder_.string());
        return QuarantineResult::Refused;
    }
    const UniqueFd e(::openat(q.Get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto fail = [&](const std::string& reason) {
        *why = reason;
        RemoveEntry(q.Get(), staging);
        return QuarantineResult::Refused;
    };
    if (!e.Valid())
        return fail(Errno("cannot write the quarantine " + folder_.string()));

    // The record is written before the file arrives: an entry holding a
    // file always says where it came from.
    auto record = [&] {
        const std::string text = FormatQuarantineRecord(r);
        const UniqueFd rec(::openat(e.Get(), kRecord, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        return rec.Valid() && WriteAllTo(rec.Get(), text) && ::fsync(rec.Get()) == 0;
    };
    // A rename is possible only when the entry and the file share a device; otherwise the copy
    // path is taken without trying.
    const bool sameFilesystem = [&] {
        struct stat qs {};
        return ::fstat(e.Get(), &qs) == 0 && qs.st_dev == st.st_dev;
    }();
    // On the rename path the record is written before the file arrives; on the copy path it is
    // written after the copy, once sha256 and size are known, and before kPart takes the content
    // name.
    if (sameFilesystem && !record())
        return fail(Errno("cannot write the quarantine " + folder_.string()));
    bool renamed = false;
    // renameat2 moves whatever holds the name at that moment, so the identity is checked right
    // after; RENAME_NOREPLACE never overwrites a content already there.
    if (sameFilesystem && ::renameat2(dir, name.c_str(), e.Get(), kContent, RENAME_NOREPLACE) == 0) {
        // The very file judged, or it goes back where it was.
        struct stat now {};
        if (::fstatat(e.Get(), kContent, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            ::renameat2(e.Get(), kContent, dir, name.c_str(), RENAME_NOREPLACE);
            return fail("another file took the name " + shownPath + " meanwhile");
        }
        renamed = true;
        // Not runnable where it lies (its folders are the user's alone as well).
        [[maybe_unused]] const int kept = ::fchmodat(e.Get(), kContent, 0400, 0);
    } else if (!sameFilesystem || errno == EXDEV) {
        // Another filesystem: a copy, synced and checked, before the
        // original goes.
        const UniqueFd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!in.Valid() || ::fstat(in.Get(), &opened) != 0)
            return fail(Errno("cannot read " + shownPath));
        // The file opened must be the one lstat saw; a name swapped since then is refused before
        // anything is copied.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return fail("another file took the name " + shownPath + " meanwhile");
        std::string reason;
        CopyFault fault = CopyFault::None;
        UniqueFd copy;
        const auto written = CheckedCopy(in.Get(), e.Get(), kPart, copy, &fault, &reason);
        if (fault == CopyFault::Write)
            return fail(reason + " (into " + folder_.string() + ")");
        if (fault == CopyFault::ReadBack)
            return fail("the copy in " + folder_.string() + " does not read back as the file");
        if (!written)
            return fail(shownPath + " changed while it was copied");
        r.sha256 = *written;
        // The size is taken from the stat of the opened file, the one actually copied.
        r.size = static_cast<std::uint64_t>(opened.st_size);
        if (!record() || ::renameat(e.Get(), kPart, e.Get(), kContent) != 0)
            return fail(Errno("cannot write the quarantine " + folder_.string()));
    } else {
        return fail(Errno("cannot move " + shownPath));
    }

    // The entry's folder is synced, then renamed to its id, then the quarantine is synced; only
    // after all three is the entry whole under its final name. On failure it is not known whether
    // the rename took place, so both names are removed.
    if (::fsync(e.Get()) != 0 || ::renameat(q.Get(), staging.c_str(), q.Get(), r.id.c_str()) != 0 ||
        ::fsync(q.Get()) != 0) {
        const std::string reason = Errno("cannot write the quarantine " + folder_.string());
        if (renamed && ::renameat2(e.Get(), kContent, dir, name.c_str(), RENAME_NOREPLACE) != 0) {
            // The file cannot go back: it stays in the quarantine, whole,
            // without its record until the next look finishes the entry.
            *why = reason;
            return QuarantineResult::Refused;
        }
        RemoveEntry(q.Get(), staging);
        RemoveEntry(q.Get(), r.id);
        *why = reason;
        return QuarantineResult::Refused;
    }
    if (renamed) {
        ::fsync(dir);
    } else {
        // The copy is whole in the quarantine; the original goes only while
        // its name still holds it.
        struct stat now {};
        // The original is unlinked only while its name still holds the same inode; otherwise the
        // finished entry is removed again, leaving the file where it is and no copy behind.
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino || ::unlinkat(dir, name.c_str(), 0) != 0) {
            const std::string reason = errno ? Errno("cannot remove " + shownPath) : "cannot remove " + shownPath;
            RemoveEntry(q.Get(), r.id);
            ::fsync(q.Get());
            *why = reason;
            return QuarantineResult::Refused;
        }
        ::fsync(dir);
    }
    if (moved)
        *moved = r;
    return QuarantineResult::Moved;
}

// For each staging or final entry: with no content it is removed; with content but no readable
// record a record marking an unknown origin is written. Any leftover kPart goes, content is set to
// 0400, and a staging entry takes its final name without replacing one. An entry whose substitute
// record cannot be written is left for the next run.
void Quarantine::Recover()
{
    const UniqueFd q(Open(nullptr));
    if (!q.Valid())
        return;
    for (const std::string& name : Names(q.Get())) {
        const bool staging = name.rfind(".new-", 0) == 0 && IsEntryName(name.substr(5));
        if (!staging && !IsEntryName(name))
            continue;
        const UniqueFd e(::openat(q.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!e.Valid())
            continue;
        struct stat st {};
        const bool hasContent = ::fstatat(e.Get(), kContent, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        QuarantineRecord r;
        const auto text = ReadSmall(e.Get(), kRecord, kRecordMax);
        const bool recorded = text && ParseQuarantineRecord(*text, r);
        if (!hasContent) {
            // Never got its file (it is still where it was), or was restored.
            RemoveEntry(q.Get(), name);
            continue;
        }
        if (!recorded) {
            // The file arrived, its record did not: what the file itself says.
            r.originalPath = "(unknown)";
            r.size = static_cast<std::uint64_t>(st.st_size);
            r.mode = 0600;
            // The content's mtime is the original file's, since a rename keeps it; whenNsec stays
            // 0.
            r.when = st.st_mtim.tv_sec;
            r.by = "recovered";
            ::unlinkat(e.Get(), kRecord, 0);
            const std::string t = FormatQuarantineRecord(r);
            const UniqueFd rec(::openat(e.Get(), kRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!rec.Valid() || !WriteAllTo(rec.Get(), t) || ::fsync(rec.Get()) != 0)
                continue;
        }
        ::unlinkat(e.Get(), kPart, 0);
        [[maybe_unused]] const int kept = ::fchmodat(e.Get(), kContent, 0400, 0);
        if (staging)
            ::renameat2(q.Get(), name.c_str(), q.Get(), name.substr(5).c_str(), RENAME_NOREPLACE);
    }
    ::fsync(q.Get());
}

// Only final entry names with content and a record that parses; staging and broken entries are
// left out. Sorting by when, then whenNsec, then id puts the oldest first, the order Trim deletes
// in.
std::vector<QuarantineRecord> Quarantine::List() const
{
    std::vector<QuarantineRecord> out;
    const UniqueFd q(Open(nullptr));
    if (!q.Valid())
        return out;
    for (const std::string& name : Names(q.Get())) {
        if (!IsEntryName(name))
            continue;
        const UniqueFd e(::openat(q.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!e.Valid() || ::fstatat(e.Get(), kContent, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        QuarantineRecord r;
        const auto text = ReadSmall(e.Get(), kRecord, kRecordMax);
        if (!text || !ParseQuarantineRecord(*text, r))
            continue;
        r.id = name;
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const QuarantineRecord& a, const QuarantineRecord& b) {
        return a.when != b.when ? a.when < b.when : a.whenNsec != b.whenNsec ? a.whenNsec < b.whenNsec : a.id < b.id;
    });
    return out;
}

std::optional<QuarantineRecord> Quarantine::Find(const std::string& id) const
{
    // Each call lists and parses every entry again.
    for (QuarantineRecord& r : List())
        if (r.id == id)
            return r;
    return std::nullopt;
}

std::filesystem::path Quarantine::ContentOf(const std::string& id) const
{
    // The path is built without checking that the id has an entry's form or that the entry exists.
    return folder_ / id / kContent;
}

// Goes to the given path or, when it is empty, the recorded one, refusing anything already at that
// name. On one filesystem the content is renamed there; otherwise a checked copy is made under a
// temporary name in the target folder and renamed. Owner (for root), mode and mtime come from the
// record; the entry is removed only after the target folder is synced, so a crash leaves the file
// in at least one place.
bool Quarantine::Restore(const std::string& id, const std::string& to, std::string* why, std::string* restoredTo)
{
    // IsEntryName runs before Find, so an id such as "../x" never reaches a path.
    const auto r = IsEntryName(id) ? Find(id) : std::nullopt;
    if (!r) {
        *why = "no entry " + id + " in the quarantine";
        return false;
    }
    const std::string target = to.empty() ? r->originalPath : to;
    UniqueFd dir;
    std::string name;
    if (!WalkNoLinks(target, dir, name, why))
        return false;
    const UniqueFd q(Open(why));
    if (!q.Valid())
        return false;
    const UniqueFd e(::openat(q.Get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!e.Valid()) {
        *why = Errno("cannot open the entry " + id);
        return false;
    }
    struct stat there {};
    // This check gives a plain message; the RENAME_NOREPLACE below still refuses a file that
    // appears after it.
    if (::fstatat(dir.Get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        *why = target + " is there already: it is not replaced (restore to another path)";
        return false;
    }
    auto finish = [&](int fd) {
        // The owner first: changing it clears setuid and setgid, which the mode then sets again.
        if (::geteuid() == 0) [[maybe_unused]]
            const int ignored = ::fchown(fd, r->uid, r->gid);
        ::fchmod(fd, static_cast<mode_t>(r->mode & 07777));
        // UTIME_OMIT leaves the access time as it is; only the recorded mtime is set. Failures of
        // these calls are ignored.
        const timespec times[2] = {{0, UTIME_OMIT}, {r->mtimeSec, r->mtimeNsec}};
        ::futimens(fd, times);
    };
    if (::renameat2(e.Get(), kContent, dir.Get(), name.c_str(), RENAME_NOREPLACE) == 0) {
        const UniqueFd fd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.Valid())
            finish(fd.Get());
    } else if (errno == EXDEV) {
        const UniqueFd in(::openat(e.Get(), kContent, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.Valid()) {
            *why = Errno("cannot read the entry " + id);
            return false;
        }
        // Written under a name of its own, then given the file's in one
        // step that never replaces another.
        const std::string temp = ".quarlin-restore-" + id;
        std::string reason;
        CopyFault fault = CopyFault::None;
        UniqueFd out;
        // The temporary is in the target folder so its final rename stays on one filesystem.
        const auto written = CheckedCopy(in.Get(), dir.Get(), temp.c_str(), out, &fault, &reason);
        if (!written) {
            *why = fault == CopyFault::Write    ? reason + " (" + target + ")"
                   : fault == CopyFault::ReadBack ? "the restored copy does not read back as the file"
                                                  : "the entry " + id + " changed while it was copied";
            return false;
        }
        finish(out.Get());
        // If the final name was taken meanwhile, the temporary is removed and the entry keeps its
        // content.
        if (::renameat2(dir.Get(), temp.c_str(), dir.Get(), name.c_str(), RENAME_NOREPLACE) != 0) {
            *why = Errno("cannot restore " + target);
            ::unlinkat(dir.Get(), temp.c_str(), 0);
            return false;
        }
    } else {
        *why = Errno("cannot restore " + target);
        return false;
    }
    ::fsync(dir.Get());
    RemoveEntry(q.Get(), id);
    ::fsync(q.Get());
    if (restoredTo)
        *restoredTo = target;
    return true;
}

bool Quarantine::Delete(const std::string& id, std::string* why)
{
    const UniqueFd q(Open(why));
    if (!q.Valid())
        return false;
    struct stat st {};
    // The id must name a real folder in the quarantine (lstat, no link); its record is not read,
    // so an entry with a broken record can still be deleted.
    if (!IsEntryName(id) || ::fstatat(q.Get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "no entry " + id + " in the quarantine";
        return false;
    }
    RemoveEntry(q.Get(), id);
    ::fsync(q.Get());
    return true;
}

// Sums the recorded sizes and deletes the oldest entries while the total is over limit_, never the
// newest. Example: limit 100 and sizes 60, 50, 40 oldest first: 150 is over, the 60 goes, 90 is
// not over, so Trim stops. A failed Delete leaves the total as it was and the next entry is tried.
// Returns the records deleted.
std::vector<QuarantineRecord> Quarantine::Trim()
{
    std::vector<QuarantineRecord> gone;
    std::vector<QuarantineRecord> all = List();
    std::uint64_t total = 0;
    for (const QuarantineRecord& r : all)
        total += r.size;
    std::string ignored;
    // Oldest first; the newest always stays.
    for (std::size_t i = 0; i + 1 < all.size() && total > limit_; ++i) {
        if (Delete(all[i].id, &ignored)) {
            total -= all[i].size;
            gone.push_back(all[i]);
        }
    }
    return gone;
}

} // namespace qav
