#include "execguard/linux/mount_table.h"

#include "execguard/linux/mount_info.h"

#include "process/proc_reading.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qav::execguard {
namespace {

// Mount namespaces followed at most: each costs a descriptor and a read of
// its table whenever it changes.
constexpr std::size_t kMaxNamespaces = 1024;
// What one read of another namespace's table may cost the loop that answers
// the kernel: its first bytes, its first filesystems (a user may make
// thousands in a namespace of their own; those past it are left to the tick).
constexpr std::size_t kMaxTableBytes = 4u << 20;
constexpr std::size_t kMaxMarksPerRead = 1024;

std::string ReadAll(int fd, std::size_t max)
{
    std::string table;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            break;
        table.append(buf, static_cast<std::size_t>(n));
        at += n;
        if (table.size() > max)
            break;
    }
    return table;
}

std::string NamespaceOf(const std::string& process)
{
    char target[64];
    const ssize_t n = ::readlink((process + "/ns/mnt").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The user who made the user namespaces that own the mount namespace `id`
// of `process` (nothing inside where ours does); nothing outside where the
// process is in that namespace no more.
std::optional<std::optional<uid_t>> MakerOfMounts(const std::string& process, const std::string& id)
{
    const UniqueFd ns(::open((process + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!ns.Valid() || ::fstat(ns.Get(), &st) != 0 || id != "mnt:[" + std::to_string(st.st_ino) + "]")
        return std::nullopt;
    const UniqueFd owner(::ioctl(ns.Get(), NS_GET_USERNS));
    if (!owner.Valid())
        return std::nullopt;
    return MakerOf(owner.Get());
}

// What an overlay's layer named `layer` may wait on, found without asking
// any filesystem: the folders on the way are walked only where the kernel
// holds them in memory, and each is looked at as it holds it.
struct Layer {
    std::optional<uid_t> server; // the owner of the first served filesystem on the way
    // Every folder from the root on is root's and nobody else may write it:
    // the name leads to what root put there, not to a user's folder put in
    // place of an unmounted or renamed one.
    bool local = false;
};
Layer LayerOf(const std::string& root, const std::string& layer, const std::map<dev_t, uid_t>& servedDevices)
{
    if (layer.empty() || layer.front() != '/')
        return {}; // named from the mounter's folder of then
    bool local = true;
    UniqueFd at(::open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t a = 1;;) {
        struct statx st {};
        if (!at.Valid() ||
            ::statx(at.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_UID, &st) != 0)
            return {};
        if (const auto it = servedDevices.find(makedev(st.stx_dev_major, st.stx_dev_minor));
            it != servedDevices.end())
            return {it->second, false}; // nothing on it is looked up
        local = local && st.stx_uid == 0 && !(st.stx_mode & (S_IWGRP | S_IWOTH));
        while (a < layer.size() && layer[a] == '/')
            ++a;
        if (a >= layer.size())
            return {std::nullopt, local};
        const std::size_t b = std::min(layer.find('/', a), layer.size());
        const std::string name = layer.substr(a, b - a);
        a = b;
        if (name == "..")
            return {};
        if (name == ".")
            continue;
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
        at.Reset(static_cast<int>(::syscall(SYS_openat2, at.Get(), name.c_str(), &how, sizeof how)));
    }
}

// Whose served group an overlay goes to: nothing (the loop's) where every
// layer is proved local; else the owner of the first served filesystem a
// layer lies on (its server decides what some of the overlay's files hold);
// else root's.
std::optional<uid_t> OverlayServedBy(const std::string& root, const std::vector<std::string>& layers,
                                     const std::map<dev_t, uid_t>& servedDevices)
{
    bool local = true;
    for (const std::string& layer : layers) {
        const Layer l = LayerOf(root, layer, servedDevices);
        if (l.server)
            return l.server;
        local = local && l.local;
    }
    return local ? std::nullopt : std::optional<uid_t>(0);
}

} // namespace

UniqueFd OpenMountPoint(const std::string& root, const std::string& point, std::uint64_t id)
{
    const UniqueFd base(::open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.Valid())
        return UniqueFd();
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    const std::string relative = point.size() > 1 ? point.substr(1) : std::string(".");
    UniqueFd at(static_cast<int>(::syscall(SYS_openat2, base.Get(), relative.c_str(), &how, sizeof how)));
    // Nothing asked of the filesystem (a FUSE one root may not look at
    // answers no more): the mount id is the kernel's own.
    struct statx st {};
    if (!at.Valid() || ::statx(at.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) != 0)
        return UniqueFd();
    if (!(st.stx_mask & STATX_MNT_ID) || st.stx_mnt_id != id) {
        errno = ESTALE; // another mount there now
        return UniqueFd();
    }
    return at;
}

MountTable::MountTable(const FanotifyGate& gate, std::string testRoot, Served served, OursServed ours)
    : gate_(gate)
    , testRoot_(std::move(testRoot))
    , served_(std::move(served))
    , ours_(std::move(ours))
{
    ownNamespace_ = NamespaceOf("/proc/self");
    Namespace own;
    own.mountinfo.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    own.seen = true;
    auto& ns = namespaces_[ownNamespace_] = std::move(own);
    Mark(ns);
}

std::vector<int> MountTable::Watched() const
{
    std::vector<int> fds;
    for (const auto& [id, ns] : namespaces_)
        if (ns.mountinfo.Valid())
            fds.push_back(ns.mountinfo.Get());
    return fds;
}

void MountTable::Changed(int fd)
{
    for (auto& [id, ns] : namespaces_) {
        if (ns.mountinfo.Get() != fd)
            continue;
        const bool ours = ns.root.empty();
        if (!ours && std::chrono::steady_clock::now() - ns.read < std::chrono::milliseconds(kRereadMs))
            ns.waiting = true;
        else
            Mark(ns);
        return;
    }
}

bool MountTable::MarkWaiting()
{
    bool still = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, ns] : namespaces_) {
        if (!ns.waiting)
            continue;
        if (now - ns.read >= std::chrono::milliseconds(kRereadMs))
            Mark(ns);
        else
            still = true;
    }
    return still;
}

void MountTable::Mark(Namespace& ns)
{
    ns.waiting = false;
    ns.read = std::chrono::steady_clock::now();
    if (!ns.mountinfo.Valid())
        return;
    const bool ours = ns.root.empty();
    // Marking a filesystem marked already changes nothing, so every one is
    // marked again: a filesystem mounted anew, whatever its device number,
    // is never taken for one marked before.
    std::size_t marked = 0;
    const auto mounts = ProgramMounts(ReadAll(ns.mountinfo.Get(), ours ? SIZE_MAX : kMaxTableBytes));
    // An overlay opens its layers' files for whoever opens its own (the
    // guard's group too, as it reads a start): one over a user's server is
    // that user's, like the server's own filesystem. In a namespace a user
    // made, every overlay is: its layers are wherever that user chose.
    std::map<dev_t, uid_t> servedHere = ourServed_;
    std::map<std::uint64_t, uid_t> overlayServed; // by mount id
    if (ours) {
        servedHere.clear();
        ourOverlays_.clear();
    }
    for (const auto& m : mounts) {
        if (m.served)
            servedHere[m.device] = ns.maker.value_or(*m.served);
        if (!m.layers || (!ours && ourOverlays_.count(m.device)))
            continue;
        if (ours)
            ourOverlays_.insert(m.device);
        // One on another overlay that is served is served too: in table order.
        const auto owner = ns.maker ? ns.maker : OverlayServedBy(ns.root, *m.layers, servedHere);
        if (owner) {
            overlayServed[m.id] = *owner;
            servedHere[m.device] = *owner;
        }
    }
    if (ours) {
        // Whose each served filesystem of ours is (FUSE, as its options say;
        // an overlay over one): a copy of it in a user's namespace is still
        // its owner's.
        ourServed_ = servedHere;
        if (ours_)
            ours_(ourServed_);
    }
    for (const auto& [point, served, id, device, layers] : mounts) {
        if (!testRoot_.empty() && point != testRoot_ && point.rfind(testRoot_ + "/", 0) != 0)
            continue;
        if (!ours && marked++ >= kMaxMarksPerRead)
            break;
        if (served) {
            // One of ours seen again in a user's namespace: marked through ours already.
            if (!ours && ourServed_.count(device))
                continue;
            served_(ns.maker.value_or(*served), ns.root, point, id);
            continue;
        }
        if (layers) {
            if (!ours && ourOverlays_.count(device))
                continue; // a copy of one of ours: marked through ours already
            if (const auto it = overlayServed.find(id); it != overlayServed.end()) {
                served_(it->second, ns.root, point, id);
                continue;
            }
        }
        // Never a lookup that can wait: the loop answers every start.
        if (const UniqueFd at = OpenMountPoint(ns.root, point, id); at.Valid())
            gate_.MarkFilesystemAt(at.Get());
    }
}

void MountTable::LookForNamespaces(std::size_t budget)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    std::vector<std::string> pids;
    while (const dirent* e = ::readdir(proc))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            pids.push_back(e->d_name);
    ::closedir(proc);
    if (scanFrom_ >= pids.size())
        scanFrom_ = 0;
    const bool fromStart = scanFrom_ == 0;
    if (fromStart)
        for (auto& [id, ns] : namespaces_)
            ns.seen = id == ownNamespace_;
    const std::size_t end = std::min(pids.size(), scanFrom_ + budget);
    for (std::size_t i = scanFrom_; i < end; ++i) {
        const std::string process = "/proc/" + pids[i];
        const std::string id = NamespaceOf(process);
        if (id.empty())
            continue;
        if (auto it = namespaces_.find(id); it != namespaces_.end()) {
            it->second.seen = true;
            // The process it was followed through has ended: followed through this one.
            if (!it->second.root.empty() && ::access(it->second.root.c_str(), F_OK) != 0) {
                it->second.root = process + "/root";
                it->second.mountinfo.Reset(::open((process + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
                if (const auto maker = MakerOfMounts(process, id))
                    it->second.maker = *maker;
                Mark(it->second);
            }
            continue;
        }
        if (namespaces_.size() >= kMaxNamespaces)
            continue;
        Namespace ns;
        ns.root = process + "/root";
        ns.mountinfo.Reset(::open((process + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
        ns.seen = true;
        const auto maker = MakerOfMounts(process, id);
        if (!ns.mountinfo.Valid() || !maker)
            continue;
        ns.maker = *maker;
        Mark(namespaces_[id] = std::move(ns));
    }
    scanFrom_ = end;
    if (end >= pids.size()) {
        // A whole pass made: namespaces no process lives in any more go.
        for (auto it = namespaces_.begin(); it != namespaces_.end();)
            it = it->second.seen ? std::next(it) : namespaces_.erase(it);
        scanFrom_ = 0;
    }
}

} // namespace qav::execguard
