#pragma once
// The platform's side of a folder the walk entered: its descriptor, held
// while the budget of open files allows; otherwise it is opened again when
// needed, through its parents and without following a link, and only while
// it is still the same folder (device and inode).

#include "platform/linux/unique_fd.h"
#include "scanner/collect.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace qav::QScan_Module {

class WalkedFolder {
public:
    // Takes `fd` (a folder opened by the walk); `parent` is none for the walk's start.
    WalkedFolder(FolderRef parent, std::string name, UniqueFd fd, dev_t dev, ino_t ino);
    ~WalkedFolder();
    WalkedFolder(const WalkedFolder&) = delete;
    WalkedFolder& operator=(const WalkedFolder&) = delete;

    // A descriptor of this very folder, or -1 when it is gone or another
    // folder took its place. `owned` keeps one that had to be opened again.
    int Descriptor(UniqueFd& owned) const;
    dev_t Device() const { return dev_; }
    // The id of the filesystem the folder is on where the signature cache
    // trusts its files' times (asked once): its files on the same device
    // have an identity from their stat alone.
    std::optional<std::uint64_t> TrustedFilesystem() const;
    // Whether its filesystem misses writes through a mapping in its files'
    // times (asked with TrustedFilesystem).
    bool MappedWritesLeaveNoTrace() const;

private:
    FolderRef parent_;
    std::string name_;
    UniqueFd fd_;
    dev_t dev_;
    ino_t ino_;
    mutable std::once_flag filesystemOnce_;
    mutable std::optional<std::uint64_t> filesystem_;
    mutable bool noTrace_ = true;
};

} // namespace qav::QScan_Module
