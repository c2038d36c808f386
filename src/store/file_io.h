#pragma once
// Whole-file reads, crash-safe replacement of files, lengths and deletion.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// Files the program reads whole (options, versions, desktop entries) are
// small; anything larger is not read at all.
inline constexpr std::uint64_t kSmallFileMax = 1 << 20;

// The whole content, or nothing when the file cannot be opened or read or
// holds more than `maxBytes`. Only regular files are read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, std::uint64_t maxBytes = kSmallFileMax);

enum class ReadStatus { Ok, Unreadable, TooLarge };
// Whether a read goes through a link put in place of the file or of its
// folder: root reading what another account writes (the machine's database,
// written by the update's account) refuses.
enum class LinkRule { Follow, Refuse };
// Hands the content to `onPiece` in order, a bounded piece at a time, so memory
// does not grow with the file. Stops at TooLarge once the file is known to hold
// more than `maxBytes`. Only regular files are read.
ReadStatus ReadInPieces(const std::filesystem::path& path, std::uint64_t maxBytes,
                        const std::function<void(std::string_view)>& onPiece, LinkRule links = LinkRule::Follow);

// Writes all of `bytes` to an open descriptor, going on after interruptions;
// false, with errno, when the system refused.
bool WriteAllTo(int fd, std::string_view bytes);
// Hands what an open descriptor reads from its start to `onPiece`, a piece
// the size of `buffer` at a time; false when a read failed.
bool ReadDescriptor(int fd, std::vector<char>& buffer, const std::function<void(std::string_view)>& onPiece);

// Writes `content` to a new file beside `path` and renames it over `path`, so
// readers see either the old or the new file, never a half-written one. The
// new file keeps the old one's permissions. The folder must exist. On failure
// `error` says why and the old file is untouched. Its temporary file is named
// `path` + ".tmp-" + ten letters or digits.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr);

// Makes the renames and removals in the folder so far survive a power loss.
bool SyncFolder(const std::filesystem::path& folder);
// Creates one folder (not its parents); true when it exists afterwards.
bool MakeFolder(const std::filesystem::path& folder, std::string* error = nullptr);
// Makes `path` reachable by its owner only (mode 0700 for a folder).
bool KeepToOwner(const std::filesystem::path& path);
// Writes a new file readable by its owner only (mode 0600), never over an
// existing file or through a link, and makes it durable; nothing is left of
// it on failure, when `error` says why.
bool WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr);
// Renames `from` over `to` in one step.
bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error = nullptr);
// Swaps two folders in one step where the file system can; `a` then holds
// what `b` held.
bool ExchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b);
bool IsFolder(const std::filesystem::path& path);
// The names in a folder, without "." and ".."; nothing when it cannot be read.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder);

// Puts what `from` is at `to` (which must not exist) without copying content
// where the file system allows: a file as a second name of the same file, a
// link as a link to the same target, a folder as a folder of the same, all
// the way down; modes (and, for root, owners) kept. A file that cannot be
// given a second name is copied. False, with `error`, when anything failed.
bool CarryOver(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error = nullptr);
// Gives `path` the mode (and, for root, the owner) of `like`; false when
// `like` cannot be looked at or the change fails.
bool SameModeAs(const std::filesystem::path& path, const std::filesystem::path& like);

// Removes the file; true when it is gone afterwards (also when it never existed).
bool RemoveFile(const std::filesystem::path& path);

// Deletes the file; true only when this call removed it.
bool DeleteFile(const std::filesystem::path& path);

// The length of a regular file, or nothing (missing, no access, not a file).
std::optional<std::uint64_t> FileLength(const std::filesystem::path& path);

// A new file written in pieces and made durable at the end. Nothing is kept
// of a file whose writer is not finished.
class FileWriter {
public:
    // Creates (or empties) the file; Ok() tells whether that worked.
    explicit FileWriter(const std::filesystem::path& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    bool Ok() const { return fd_ >= 0 && error_.empty(); }
    // Why it is not Ok, with the system's reason.
    const std::string& Error() const { return error_; }
    bool Write(std::string_view data);
    // Gives the file the mode (and, for root, the owner) of `like`, when it exists.
    void KeepModeOf(const std::filesystem::path& like);
    // Writes the file's bytes to the end of this one; true for a missing file
    // when `missingIsEmpty`.
    bool Append(const std::filesystem::path& file, bool missingIsEmpty);
    // Flushes to the disk and closes; false, with `error`, when anything failed.
    bool Finish(std::string* error = nullptr);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string error_;
};

// An exclusive lock on a file (made if missing), held while the object lives
// and released by the system when the process ends, however it ends.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    // Why it is not held: EWOULDBLOCK when another holds it.
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace qav
