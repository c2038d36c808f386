#pragma once
// Collecting the files under a folder tree whose names match a list of
// patterns: depth first, pre-order, the matching files of a folder (grouped by
// pattern, each group sorted by name) before its subfolders (sorted by name).
// Links to folders are not followed, so a loop cannot trap the walk; every
// folder is entered relative to the one above it without following a link,
// so a folder swapped for a link while the walk runs is not entered either.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav::QScan_Module {

struct FindRecord {
    std::string name;
    bool directory = false;
};

// A folder the walk entered, as it was when entered. Its files are read and
// deleted within this very folder, whatever is done to the path meanwhile.
// Defined by the platform.
class WalkedFolder;
using FolderRef = std::shared_ptr<const WalkedFolder>;

// What a scan reads: a file by its path and, when a walk found it, the folder
// that holds it (its name is the last part of the path).
struct ScanTarget {
    ScanTarget() = default;
    ScanTarget(std::string p, FolderRef f = nullptr)
        : path(std::move(p))
        , folder(std::move(f))
    {
    }
    std::string path;
    FolderRef folder; // none: a path given by the user or a running process
};

// Reads one folder's entries one at a time, without "." and "..". A link to
// a folder is left out; a link to anything else counts as a file.
class DirectoryReader {
public:
    // The walk's starting folder, by its path.
    explicit DirectoryReader(const std::string& folder);
    // A subfolder of a folder read before: entered only if `name` is a folder
    // there, not a link to one.
    DirectoryReader(const FolderRef& parent, const std::string& name, const std::string& path);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;
    // The next entry; nothing at the end, or when the folder could not be read.
    std::optional<FindRecord> Next();
    // The system's error number when the folder could not be opened or read.
    int Error() const;
    // The filesystem the folder is on; 0 when it could not be opened.
    unsigned long long Device() const;
    unsigned long long Inode() const;
    // The folder being read; none when it could not be opened.
    FolderRef Folder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The entries of a folder except "." and "..", sorted by name. Nothing when
// the folder cannot be read.
std::vector<FindRecord> FindEntries(const std::string& folder);

// The names of the immediate subfolders.
void ListSubfolders(std::string folder, std::vector<std::string>& names);
// The names of the files matching any pattern, grouped by pattern in pattern
// order; a file matching two patterns is listed twice.
void ListFiles(std::string folder, std::string_view patterns, std::vector<std::string>& names);

// The walk, one directory entry per step, so that a caller can interleave it
// with other work and stop it at any point.
class FileWalker {
public:
    // `folder` gets a trailing "/" if it had none.
    FileWalker(std::string folder, std::string_view patterns);
    ~FileWalker();
    // Reads one directory entry, or finishes a folder by appending its
    // matching files to `files`. False once the walk is over.
    bool Step(std::vector<ScanTarget>& files);
    // Ends the walk: the next Step returns false.
    void Stop();
    // Called with each folder that could not be read and the system's error number.
    void OnUnreadable(std::function<void(const std::string&, int)> report) { onUnreadable_ = std::move(report); }
    // Stays on the filesystem of the starting folder: folders where another
    // filesystem is mounted are not entered.
    void StayOnOneFileSystem();
    // Also takes every file no pattern matches that is a program all the
    // same: a regular file with an execute bit, or one that starts as an ELF,
    // PE or script (#!) does. They follow the pattern groups, sorted by name.
    void AlsoExecutables() { executables_ = true; }
    // Never enters the folder of that identity (the quarantine: what lies
    // there is neither found again nor moved out of its entry).
    void Skip(unsigned long long device, unsigned long long inode) { skipped_.emplace_back(device, inode); }
    bool Done() const { return stack_.empty(); }
    const std::string& Folder() const { return root_; }

private:
    struct Frame;
    void Enter(std::unique_ptr<DirectoryReader> reader, std::string folder);

    std::string root_;
    std::vector<std::string> patterns_;
    std::vector<Frame> stack_;
    unsigned long long device_ = 0; // the one filesystem walked, or 0 for any
    bool executables_ = false;
    std::vector<std::pair<unsigned long long, unsigned long long>> skipped_;
    std::function<void(const std::string&, int)> onUnreadable_;
};

// Whether the file a target names is a program whatever its name: a regular
// file with an execute bit, or one starting as an ELF, PE (MZ) or script
// (#!) does. Defined by the platform.
bool LooksExecutable(const ScanTarget& target);

// Appends the full paths of all matching files in the folder and below it.
// `folder` gets a trailing "/" if it had none.
void CollectFiles(std::string& folder, std::string_view patterns, std::vector<std::string>& files);

} // namespace qav::QScan_Module
