#pragma once
// Which filesystems the exec guard marks: every mounted filesystem that may
// hold programs, in the guard's own mount namespace and in every other one
// that a process lives in (a user's `unshare -Urm`, a container). Marks
// follow the mount tables both ways: each table is read again whenever it
// changes, and every filesystem mounted then is marked; a filesystem that
// goes takes its mark with it (the kernel's), and nothing of it is kept
// here, so one mounted later with the same device number is marked anew.

#include "execguard/linux/fanotify_gate.h"
#include "platform/linux/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qav::execguard {

// The mount point `point` of the namespace whose root is `root` ("" for
// ours), opened O_PATH without waiting on any filesystem on the way: only
// what the kernel holds in memory is walked (a mount point's folders always
// are, unless a filesystem on the way must be asked again: a user's FUSE
// server over them, a network share), no link is followed, and it must be
// the mount `id` itself. Invalid where it cannot be had so.
UniqueFd OpenMountPoint(const std::string& root, const std::string& point, std::uint64_t id);

class MountTable {
public:
    // A filesystem whose server a user runs (FUSE): its owner (the user who
    // mounted it, root included) and where it is; marked by `served`, never
    // by the loop, since looking at it at all waits for its server.
    // `root`: where the namespace's paths start ("" for ours); `point`: the
    // mount point in it; `id`: the kernel's mount id.
    using Served =
        std::function<void(uid_t owner, const std::string& root, const std::string& point, std::uint64_t id)>;
    // Every FUSE filesystem mounted in our own namespace, by device, and its
    // owner: told whenever our table is read.
    using OursServed = std::function<void(const std::map<dev_t, uid_t>&)>;
    // With a test root, only what is mounted at it or below it is marked.
    MountTable(const FanotifyGate& gate, std::string testRoot, Served served, OursServed ours = {});

    // The tables to watch (POLLPRI when one changes).
    std::vector<int> Watched() const;
    // The table behind `fd` changed: marks what it holds now. Another
    // namespace's table, which any user can make change without end, is
    // read again at most every kRereadMs; a change in between waits for
    // MarkWaiting.
    void Changed(int fd);
    // Marks the tables whose changes waited; true while some still wait.
    bool MarkWaiting();
    static constexpr int kRereadMs = 50;
    // Looks for mount namespaces not seen yet among the running processes
    // (at most `budget` processes looked at) and marks what they mount; one
    // whose processes have all gone is forgotten.
    void LookForNamespaces(std::size_t budget);
    std::size_t Namespaces() const { return namespaces_.size(); }

private:
    struct Namespace {
        std::string root;   // where this namespace's paths start: "" for ours, "/proc/PID/root"
        UniqueFd mountinfo; // its mount table
        bool seen = false;
        bool waiting = false; // changed since it was last read
        // Of a namespace a user's user namespace owns: that user (MakerOf),
        // whose are the FUSE filesystems mounted in it, whatever id their
        // options name (an id of that namespace's own).
        std::optional<uid_t> maker;
        std::chrono::steady_clock::time_point read;
    };
    void Mark(Namespace& ns);

    const FanotifyGate& gate_;
    std::string testRoot_;
    Served served_;
    OursServed ours_;
    std::map<dev_t, uid_t> ourServed_; // FUSE filesystems of ours and overlays over them
    std::set<dev_t> ourOverlays_;
    std::map<std::string, Namespace> namespaces_; // by "mnt:[inode]"
    std::string ownNamespace_;
    std::size_t scanFrom_ = 0; // where the next look through the processes goes on
};

} // namespace qav::execguard
