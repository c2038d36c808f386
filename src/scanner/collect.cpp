/*
 * Builds folder listings and a step-by-step tree walk on top of the platform's DirectoryReader.
 * FindEntries reads a whole folder and sorts it by name, and ListSubfolders and ListFiles filter
 * that one listing. FileWalker keeps a stack of frames, and each frame has two phases. While its
 * reader is set, each Step reads one entry; the Step that finds no more emits the folder's files
 * and lists its subfolders. After that, each Step enters one subfolder, relative to the held
 * folder, until the frame is popped. CollectFiles runs a walker to the end and keeps only the
 * paths.
 */
#include "scanner/collect.h"

#include "scanner/wildcard.h"

#include <algorithm>

namespace qav::QScan_Module {
namespace {

void EndWithSlash(std::string& folder)
{
    // An empty folder becomes "/", the root.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
}

void SortByName(std::vector<FindRecord>& entries)
{
    // Byte-wise string order, so "B" sorts before "a".
    std::sort(entries.begin(), entries.end(), [](const FindRecord& a, const FindRecord& b) { return a.name < b.name; });
}

// Files of one folder's entries matching the patterns, in pattern order.
template <typename Out, typename Make>
void MatchFiles(const std::vector<FindRecord>& entries, const std::vector<std::string>& patterns, Out& out,
                const Make& make)
{
    // The pattern loop is outside, so a file matching two patterns is pushed once per group.
    for (const auto& pattern : patterns)
        for (const auto& e : entries)
            if (!e.directory && MatchPattern(pattern, e.name))
                out.push_back(make(e.name));
}

void Subfolders(const std::vector<FindRecord>& entries, std::vector<std::string>& out)
{
    for (const auto& e : entries)
        if (e.directory)
            out.push_back(e.name);
}

} // namespace

std::vector<FindRecord> FindEntries(const std::string& folder)
{
    std::vector<FindRecord> records;
    // A folder that cannot be opened yields no entries, so the result is then empty.
    DirectoryReader reader(folder);
    while (auto e = reader.Next())
        records.push_back(std::move(*e));
    SortByName(records);
    return records;
}

void ListSubfolders(std::string folder, std::vector<std::string>& names)
{
    names.clear();
    EndWithSlash(folder);
    Subfolders(FindEntries(folder), names);
}

void ListFiles(std::string folder, std::string_view patterns, std::vector<std::string>& names)
{
    names.clear();
    EndWithSlash(folder);
    MatchFiles(FindEntries(folder), SplitPatterns(patterns), names, [](const std::string& n) { return n; });
}

// While reader is set, entries fill up; once it is reset, subs holds the subfolders and next is
// the index of the one to enter.
struct FileWalker::Frame {
    std::string folder;                      // ends with "/"
    // Null when the folder could not be opened; no subfolder or executable check happens without
    // it.
    FolderRef held;                          // the folder itself
    std::unique_ptr<DirectoryReader> reader; // while the entries are read
    std::vector<FindRecord> entries;
    std::vector<std::string> subs; // once the entries are read
    std::size_t next = 0;
};

FileWalker::FileWalker(std::string folder, std::string_view patterns)
    : root_(std::move(folder))
    , patterns_(SplitPatterns(patterns))
{
    EndWithSlash(root_);
    // device_ is 0 and skipped_ is empty here, so the root always gets a frame, even an unreadable
    // one, and Skip can never drop it.
    Enter(std::make_unique<DirectoryReader>(root_), root_);
}

FileWalker::~FileWalker() = default;

void FileWalker::StayOnOneFileSystem()
{
    // Only before the walk has gone below its starting folder.
    if (stack_.size() == 1 && stack_.front().reader)
        device_ = stack_.front().reader->Device();
}

void FileWalker::Enter(std::unique_ptr<DirectoryReader> reader, std::string folder)
{
    Frame f;
    f.reader = std::move(reader);
    // A reader reporting device 0 passes, so an unopened folder still gets a frame and its error
    // is reported.
    if (device_ != 0 && f.reader->Device() != 0 && f.reader->Device() != device_)
        return; // another filesystem mounted here
    // A skipped folder is dropped before it gets a frame, so it is neither read nor reported.
    for (const auto& [device, inode] : skipped_)
        if (f.reader->Device() == device && f.reader->Inode() == inode)
            return;
    f.held = f.reader->Folder();
    f.folder = std::move(folder);
    stack_.push_back(std::move(f));
}

bool FileWalker::Step(std::vector<ScanTarget>& files)
{
    if (stack_.empty())
        return false;
    Frame& top = stack_.back();
    if (top.reader) {
        if (auto e = top.reader->Next()) {
            top.entries.push_back(std::move(*e));
            return true;
        }
        // The error is reported once, when reading ends.
        if (top.reader->Error() && onUnreadable_)
            onUnreadable_(top.folder, top.reader->Error());
        top.reader.reset();
        SortByName(top.entries);
        // Capturing top by reference holds, since nothing is pushed onto stack_ during these
        // calls.
        MatchFiles(top.entries, patterns_, files,
                   [&](const std::string& n) { return ScanTarget(top.folder + n, top.held); });
        if (executables_)
            for (const auto& e : top.entries) {
                // Directories, and files a pattern already took, are passed over, so no file is
                // listed twice.
                if (e.directory || std::any_of(patterns_.begin(), patterns_.end(),
                                               [&](const std::string& p) { return MatchPattern(p, e.name); }))
                    continue;
                ScanTarget t(top.folder + e.name, top.held);
                if (top.held && LooksExecutable(t))
                    files.push_back(std::move(t));
            }
        Subfolders(top.entries, top.subs);
        // Only subs are needed from here on.
        top.entries = {};
        return true;
    }
    if (top.next == top.subs.size()) {
        stack_.pop_back();
        // The Step that pops the root returns false.
        return !stack_.empty();
    }
    const std::string& name = top.subs[top.next++];
    // With no folder to open it relative to, each name is passed over, one per Step.
    if (!top.held)
        return true; // the folder could not be opened: nothing below it either
    std::string path = top.folder + name + '/';
    auto reader = std::make_unique<DirectoryReader>(top.held, name, path);
    // Enter may drop the frame (another filesystem, a skipped folder); the next Step then goes on
    // with this frame's next subfolder.
    Enter(std::move(reader), std::move(path));
    return true;
}

void FileWalker::Stop()
{
    // Files already appended stay in the caller's vector.
    stack_.clear();
}

void CollectFiles(std::string& folder, std::string_view patterns, std::vector<std::string>& files)
{
    FileWalker walker(folder, patterns);
    // The caller gets the folder back with its trailing slash.
    folder = walker.Folder();
    std::vector<ScanTarget> found;
    // Each Step does the work; the loop only repeats it.
    while (walker.Step(found)) {
    }
    for (auto& t : found)
        files.push_back(std::move(t.path));
}

} // namespace qav::QScan_Module
