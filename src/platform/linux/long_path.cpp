#include "platform/linux/long_path.h"

#include <climits>

namespace qav {

PathAt ResolvePath(const std::string& path)
{
    PathAt at;
    if (path.size() < PATH_MAX) {
        at.name = path;
        return at;
    }
    std::size_t pos = 0;
    if (path[0] == '/') {
        at.folder.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        pos = 1;
    }
    while (path.size() - pos >= PATH_MAX) {
        // The longest run of whole folders that the system takes at once.
        const std::size_t cut = path.rfind('/', pos + PATH_MAX - 2);
        if (cut == std::string::npos || cut < pos) {
            at.ok = false; // one name longer than any folder may have
            return at;
        }
        const std::string part = path.substr(pos, cut - pos);
        pos = cut + 1;
        if (part.empty())
            continue; // "//"
        UniqueFd next(::openat(at.Dir(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.Valid()) {
            at.ok = false;
            return at;
        }
        at.folder = std::move(next);
    }
    at.name = path.substr(pos);
    if (at.name.empty())
        at.name.push_back('.');
    return at;
}

} // namespace qav
