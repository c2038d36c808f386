#pragma once
// Collecting the paths of the files under a folder tree whose names match a
// list of patterns: depth first, pre-order, entries of each folder sorted by
// name. Links to folders are not followed, so a loop cannot trap the walk.

#include <string>
#include <string_view>
#include <vector>

namespace qav::QScan_Module {

struct FindRecord {
    std::string name;
    bool directory = false;
};

// The entries of a folder except "." and "..", sorted by name. A link to a
// folder is left out; a link to anything else counts as a file. Nothing when
// the folder cannot be read.
std::vector<FindRecord> FindEntries(const std::string& folder);

// The names of the immediate subfolders.
void ListSubfolders(std::string folder, std::vector<std::string>& names);
// The names of the files matching any pattern, grouped by pattern in pattern
// order; a file matching two patterns is listed twice.
void ListFiles(std::string folder, std::string_view patterns, std::vector<std::string>& names);
// Appends the full paths of all matching files in the folder and below it.
// `folder` gets a trailing "/" if it had none.
void CollectFiles(std::string& folder, std::string_view patterns, std::vector<std::string>& files);

} // namespace qav::QScan_Module
