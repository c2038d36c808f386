#pragma once
// What the exec guard reads of a mount table (/proc/PID/mountinfo): the
// filesystems that may hold programs. The table is the kernel's, but its
// mount points are names any user chooses (in a namespace of their own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qav::execguard {

// A mount that may hold programs: where, and the owner of a FUSE one.
struct ProgramMount {
    std::string point;           // the kernel's escapes ("\040") undone
    std::optional<uid_t> served; // FUSE: its owner (uid_t(-1) where none can be trusted)
    std::uint64_t id = 0;        // the kernel's mount id
    dev_t device = 0;
    // An overlay: the folders its layers were named by when it was mounted
    // (lower, data, upper and work), as given: absolute or not, and not
    // necessarily what those names lead to now.
    std::optional<std::vector<std::string>> layers;
    bool operator==(const ProgramMount&) const = default;
};

// The owner of a FUSE filesystem, from its type and superblock options
// ("rw,user_id=1000,group_id=1000"); nothing for any other filesystem.
std::optional<uid_t> ServedBy(std::string_view type, std::string_view options);
// The layers of an overlay, from its type and superblock options
// ("lowerdir=/a:/b::/data,upperdir=/u,workdir=/w", or one "lowerdir+=",
// "datadir+=" for each); nothing for any other filesystem.
std::optional<std::vector<std::string>> OverlayLayers(std::string_view type, std::string_view options);
// The mounts in a table that may hold programs, in its order: noexec mounts
// and pseudo filesystems left out, and any row not formed as the kernel
// forms one.
std::vector<ProgramMount> ProgramMounts(std::string_view table);

} // namespace qav::execguard
