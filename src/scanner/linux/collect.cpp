/*
 * Lists folders and collects files on Linux with POSIX directory calls. FindEntries classifies
 * each entry by readdir's type, asking fstatat relative to the open directory when that type is a
 * link or unknown, and sorts by name. ListSubfolders and ListFiles filter one listing.
 * CollectFiles walks the tree depth first with an explicit stack. It appends a folder's matching
 * files when it enters that folder, before any of its subfolders.
 */
#include "scanner/collect.h"

#include "scanner/wildcard.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qav::QScan_Module {
namespace {

void EndWithSlash(std::string& folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
}

// Files of one folder's entries matching the patterns, in pattern order.
void MatchFiles(const std::vector<FindRecord>& entries, const std::vector<std::string>& patterns,
                const std::string& prefix, std::vector<std::string>& out)
{
    for (const auto& pattern : patterns)
        for (const auto& e : entries)
            if (!e.directory && MatchPattern(pattern, e.name))
                out.push_back(prefix + e.name);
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
    // An empty name means the current folder; a folder that cannot be opened gives an empty list.
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return records;
    // fstatat then resolves each name inside this open directory rather than through the path.
    const int dfd = ::dirfd(dir);
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = false;
        // readdir reports a link as DT_LNK, so DT_DIR is a real folder.
        if (d->d_type == DT_DIR) {
            isDir = true;
        } else if (d->d_type == DT_LNK) {
            struct stat st {};
            // Flag 0 follows the link; a link to a file, or one whose target cannot be stat'ed,
            // stays as a file entry.
            if (::fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                continue; // a link to a folder: neither a file nor entered
        } else if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            // Some filesystems give no type; the entry itself is stat'ed without following a link,
            // and if that fails it counts as a file.
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode))
                    isDir = true;
                else if (S_ISLNK(st.st_mode) && ::fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                    continue;
            }
        }
        records.push_back({std::string(name), isDir});
    }
    ::closedir(dir);
    std::sort(records.begin(), records.end(), [](const FindRecord& a, const FindRecord& b) { return a.name < b.name; });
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
    // An empty prefix gives bare names, where CollectFiles passes the folder path.
    MatchFiles(FindEntries(folder), SplitPatterns(patterns), std::string(), names);
}

void CollectFiles(std::string& folder, std::string_view patterns, std::vector<std::string>& files)
{
    // Written back, so the caller sees the trailing slash.
    EndWithSlash(folder);
    const auto parts = SplitPatterns(patterns);

    // An explicit stack instead of recursion: no depth limit.
    struct Frame {
        std::string folder;
        std::vector<std::string> subs;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::string path) {
        // Files are appended on entry, so a folder's files come before anything below it.
        const auto entries = FindEntries(path);
        MatchFiles(entries, parts, path, files);
        Frame f{std::move(path), {}, 0};
        Subfolders(entries, f.subs);
        stack.push_back(std::move(f));
    };
    enter(folder);
    while (!stack.empty()) {
        // top is not used after enter, whose push_back may move the stack's storage.
        Frame& top = stack.back();
        if (top.next == top.subs.size()) {
            stack.pop_back();
            continue;
        }
        // The child path is built before enter, so no reference into the frame is used after the
        // push.
        std::string child = top.folder + top.subs[top.next++] + '/';
        enter(std::move(child));
    }
}

} // namespace qav::QScan_Module
