#include "scanner/collect.h"

#include "platform/linux/long_path.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qav::QScan_Module {

struct DirectoryReader::Impl {
    DIR* dir = nullptr;
    int error = 0;
    unsigned long long device = 0;
};

DirectoryReader::DirectoryReader(const std::string& folder)
    : impl_(std::make_unique<Impl>())
{
    const PathAt at = ResolvePath(folder.empty() ? "." : folder);
    if (!at.ok) {
        impl_->error = errno ? errno : ENAMETOOLONG;
        return;
    }
    UniqueFd fd(::openat(at.Dir(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0)
        impl_->device = st.st_dev;
    if (fd.Valid() && (impl_->dir = ::fdopendir(fd.Get())))
        fd.Release(); // the stream owns it now
    else
        impl_->error = errno;
}

unsigned long long DirectoryReader::Device() const
{
    return impl_->device;
}

int DirectoryReader::Error() const
{
    return impl_->error;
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
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(impl_->dir);
        if (!d)
            break;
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
    impl_->error = errno; // 0 at the plain end of the folder
    return std::nullopt;
}

} // namespace qav::QScan_Module
