#pragma once
// Paths of any length. The system refuses a path of PATH_MAX bytes or more;
// such a path is walked a part at a time, each part opened relative to the
// folder before it, and the caller acts on the last name relative to the
// folder that holds it (openat, fstatat, unlinkat).

#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <string>

namespace qav {

struct PathAt {
    UniqueFd folder;  // empty: relative to the working folder
    std::string name; // what to act on within `folder`
    bool ok = true;   // false when a folder on the way could not be opened
    int Dir() const { return folder.Valid() ? folder.Get() : AT_FDCWD; }
};

PathAt ResolvePath(const std::string& path);

} // namespace qav
