#include "scanner/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qav::QScan_Module {

struct DirectoryReader::Impl {
    DIR* dir = nullptr;
};

DirectoryReader::DirectoryReader(const std::string& folder)
    : impl_(std::make_unique<Impl>())
{
    impl_->dir = ::opendir(folder.empty() ? "." : folder.c_str());
}

DirectoryReader::~DirectoryReader()
{
    if (impl_->dir)
        ::closedir(impl_->dir);
}

std::optional<FindRecord> DirectoryReader::Next()
{
    if (!impl_->dir)
        return std::nullopt;
    const int dfd = ::dirfd(impl_->dir);
    while (const dirent* d = ::readdir(impl_->dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = false;
        if (d->d_type == DT_DIR) {
            isDir = true;
        } else if (d->d_type == DT_LNK) {
            struct stat st {};
            if (::fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                continue; // a link to a folder: neither a file nor entered
        } else if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode))
                    isDir = true;
                else if (S_ISLNK(st.st_mode) && ::fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                    continue;
            }
        }
        return FindRecord{std::string(name), isDir};
    }
    return std::nullopt;
}

} // namespace qav::QScan_Module
