#include "scanner/collect.h"

#include "platform/linux/long_path.h"
#include "scanner/linux/walked_folder.h"
#include "store/signature_cache.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qav::QScan_Module {
namespace {

// Folders held open at once, across all walks; beyond it they are opened
// again when needed. Enough for the folders a scan has files pending in.
constexpr int kMaxHeld = 1024;
std::atomic<int> held{0};

} // namespace

WalkedFolder::WalkedFolder(FolderRef parent, std::string name, UniqueFd fd, dev_t dev, ino_t ino)
    : parent_(std::move(parent))
    , name_(std::move(name))
    , dev_(dev)
    , ino_(ino)
{
    if (held.fetch_add(1) < kMaxHeld)
        fd_ = std::move(fd);
    else
        held.fetch_sub(1);
}

WalkedFolder::~WalkedFolder()
{
    if (fd_.Valid())
        held.fetch_sub(1);
}

std::optional<std::uint64_t> WalkedFolder::TrustedFilesystem() const
{
    std::call_once(filesystemOnce_, [this] {
        UniqueFd owned;
        const int fd = Descriptor(owned);
        if (fd >= 0) {
            filesystem_ = TrustedFilesystemId(fd);
            noTrace_ = qav::MappedWritesLeaveNoTrace(fd);
        }
    });
    return filesystem_;
}

bool WalkedFolder::MappedWritesLeaveNoTrace() const
{
    TrustedFilesystem();
    return noTrace_;
}

int WalkedFolder::Descriptor(UniqueFd& owned) const
{
    if (fd_.Valid())
        return fd_.Get();
    if (!parent_)
        return -1; // the start of a walk is always held
    UniqueFd above;
    const int parentFd = parent_->Descriptor(above);
    if (parentFd < 0)
        return -1;
    UniqueFd fd(::openat(parentFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
        return -1;
    owned = std::move(fd);
    return owned.Get();
}

struct DirectoryReader::Impl {
    DIR* dir = nullptr;
    int error = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    FolderRef folder;

    // Takes the opened folder: reads it through a second descriptor, so the
    // folder's own stays for reading and deleting its files later.
    void Take(UniqueFd fd, FolderRef parent, std::string name)
    {
        struct stat st {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
            error = errno;
            return;
        }
        device = st.st_dev;
        inode = st.st_ino;
        UniqueFd reading(::openat(fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!reading.Valid() || !(dir = ::fdopendir(reading.Get()))) {
            error = errno;
            return;
        }
        reading.Release(); // the stream owns it now
        folder = std::make_shared<WalkedFolder>(std::move(parent), std::move(name), std::move(fd), st.st_dev,
                                                st.st_ino);
    }
};

DirectoryReader::DirectoryReader(const std::string& folder)
    : impl_(std::make_unique<Impl>())
{
    // The starting folder is the one asked for, links in its path included.
    const PathAt at = ResolvePath(folder.empty() ? "." : folder);
    if (!at.ok) {
        impl_->error = errno ? errno : ENAMETOOLONG;
        return;
    }
    impl_->Take(UniqueFd(::openat(at.Dir(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), nullptr, {});
}

DirectoryReader::DirectoryReader(const FolderRef& parent, const std::string& name, const std::string&)
    : impl_(std::make_unique<Impl>())
{
    UniqueFd above;
    const int parentFd = parent ? parent->Descriptor(above) : -1;
    if (parentFd < 0) {
        impl_->error = ENOENT;
        return;
    }
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid() && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT))
        return; // no folder there any more (a link now, or gone): nothing to read, nothing to report
    impl_->Take(std::move(fd), parent, name);
}

unsigned long long DirectoryReader::Device() const
{
    return impl_->device;
}

unsigned long long DirectoryReader::Inode() const
{
    return impl_->inode;
}

int DirectoryReader::Error() const
{
    return impl_->error;
}

FolderRef DirectoryReader::Folder() const
{
    return impl_->folder;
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
