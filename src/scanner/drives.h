#pragma once
// The drives a drive scan can cover: the mounted filesystems that hold
// files, read from the kernel's mount table. Kernel interfaces (proc, sysfs,
// cgroup, devpts, ...) and memory filesystems for the system's own use are
// left out.

#include <string>
#include <string_view>
#include <vector>

namespace qav::QScan_Module {

struct Drive {
    std::string mountPoint;
    std::string type;   // filesystem type, as the mount table gives it
    std::string source; // device or share
    std::string label;  // the filesystem's label, when it has one
};

// The mounts of a /proc/PID/mountinfo text, in its order; malformed lines
// are passed over. Escaped characters ("\040" for a space) are decoded.
std::vector<Drive> ParseMountTable(std::string_view mountinfo);

// The mounts worth scanning, in mount-table order; of a mount point mounted
// over, only the last (the one seen) is kept.
std::vector<Drive> ScannableDrives(const std::vector<Drive>& mounts);

// The drive list's text for a drive: its mount point with its label or type
// in brackets, for example "/home [ext4]".
std::string DriveEntry(const Drive& d);

// The scannable drives of this machine, labels included.
std::vector<Drive> ListDrives();

} // namespace qav::QScan_Module
