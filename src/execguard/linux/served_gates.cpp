#include "execguard/linux/served_gates.h"

#include "execguard/linux/mount_table.h"

#include "process/proc_reading.h"
#include "store/shown_text.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace qav::execguard {
namespace {

// The group of the owners past the bound.
constexpr uid_t kShared = static_cast<uid_t>(-2);
// Lines of the journal a group may write a second about refused starts.
constexpr auto kToldEvery = std::chrono::seconds(1);
// Filesystems a group tells of once that it cannot watch, at most; and
// that wait to be marked.
constexpr std::size_t kToldMounts = 1024;
constexpr std::size_t kMaxMarksWaiting = 1024;
// Filesystems of the shared group whose owner is remembered, at most.
constexpr std::size_t kMaxSharedOwners = 4096;

void Wake(const UniqueFd& fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd.Get(), &one, sizeof one);
}

void Drain(const UniqueFd& fd)
{
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t r = ::read(fd.Get(), &n, sizeof n);
}

// Whether a fanotify group has any mark left, as the kernel tells of it (a
// filesystem's mark goes with the filesystem).
bool HasMarks(int fan)
{
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fan);
    const UniqueFd fd(::open(info.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return true;
    char buf[4096];
    std::string text;
    for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0 && text.size() < (1u << 20);)
        text.append(buf, static_cast<std::size_t>(n));
    for (const char* mark : {"\nfanotify sdev:", "\nfanotify mnt_id:", "\nfanotify ino:"})
        if (text.find(mark) != std::string::npos)
            return true;
    return false;
}

// A group with no filesystem left ends after this long.
constexpr int kIdleMs = 10000;

} // namespace

struct ServedGates::Group {
    uid_t owner = 0;
    FanotifyGate gate;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Under ServedGates::m_; each mount once, however often its table
    // changes while the thread waits for a server.
    struct Place {
        std::string root, point;
        std::uint64_t id = 0;
        uid_t owner = 0;
    };
    std::map<std::string, Place> toMark;
    bool stop = false;               // under ServedGates::m_
    bool ended = false;              // under ServedGates::m_
    bool idle = false;               // ended with no filesystem marked: its place is free
    std::atomic<std::size_t> waiting{0}; // its starts the loop has not taken
    std::set<std::string> told;      // filesystems it could not watch
    std::size_t refused = 0;         // starts refused since the last line of them
    std::chrono::steady_clock::time_point toldRefused{};
    std::thread thread;
};

ServedGates::ServedGates(std::function<void(const std::string&)> log)
    : log_(std::move(log))
    , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ServedGates::~ServedGates()
{
    Stop(std::chrono::milliseconds::max());
}

bool ServedGates::Stop(std::chrono::milliseconds within)
{
    std::unique_lock lock(m_);
    for (auto& [owner, g] : groups_) {
        g->stop = true;
        Wake(g->wake);
    }
    const auto allEnded = [this] {
        for (const auto& [owner, g] : groups_)
            if (!g->ended)
                return false;
        return true;
    };
    if (within == std::chrono::milliseconds::max())
        ended_.wait(lock, allEnded);
    else if (!ended_.wait_for(lock, within, allEnded))
        return false;
    for (auto& [owner, g] : groups_) {
        if (g->thread.joinable())
            g->thread.join();
        g->gate.Close(); // its starts the loop does not hold go on
    }
    waiting_.clear();
    return true;
}

std::size_t ServedGates::MostDescriptors()
{
    std::lock_guard lock(m_);
    return groups_.size() * (2 + kMaxWaiting * FanotifyGate::kDescriptorsPerEvent);
}

ServedGates::Group* ServedGates::GroupOf(uid_t owner)
{
    // Groups that ended idle go: their owners' filesystems are gone.
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (!it->second->idle || it->second->waiting > 0) {
            ++it;
            continue;
        }
        if (it->second->thread.joinable())
            it->second->thread.join();
        it = groups_.erase(it);
    }
    if (groups_.size() >= kMaxGroups && !groups_.count(owner))
        owner = kShared;
    auto& g = groups_[owner];
    if (g)
        return g.get();
    g = std::make_unique<Group>();
    g->owner = owner;
    std::string why;
    if (!g->wake.Valid() || !g->gate.Open(&why, true)) {
        log_("cannot watch the filesystems user " + std::to_string(owner) + " serves: " + why);
        g->ended = true;
        return g.get();
    }
    Group& group = *g;
    group.thread = std::thread([this, &group] { Work(group); });
    return g.get();
}

void ServedGates::Mark(uid_t owner, const std::string& root, const std::string& point, std::uint64_t id)
{
    std::lock_guard lock(m_);
    Group* g = GroupOf(owner);
    if (g->ended || g->stop)
        return;
    const std::string path = root + point;
    if (g->toMark.size() < kMaxMarksWaiting || g->toMark.count(path))
        g->toMark[path] = {root, point, id, owner};
    Wake(g->wake);
}

void ServedGates::Ours(const std::map<dev_t, uid_t>& owners)
{
    std::lock_guard lock(m_);
    ours_ = owners;
}

std::vector<ServedGates::Start> ServedGates::StartsForTheLoop()
{
    Drain(wake_);
    std::lock_guard lock(m_);
    std::vector<Start> out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    for (const Start& s : out)
        if (const auto it = groups_.find(s.group); it != groups_.end()) {
            --it->second->waiting;
            Wake(it->second->wake); // it reads the kernel's queue again
        }
    return out;
}

void ServedGates::Work(Group& g)
{
    for (;;) {
        // While the loop has not taken enough of its starts, the rest wait
        // in the kernel's queue.
        pollfd fds[2] = {{g.wake.Get(), POLLIN, 0}, {g.waiting < kMaxWaiting ? g.gate.Fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, g.refused > 0 ? 1000 : kIdleMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && g.refused == 0 && g.waiting == 0 && !HasMarks(g.gate.Fd())) {
            std::lock_guard lock(m_);
            if (g.toMark.empty() && !g.stop) {
                g.idle = g.ended = true; // at once: the loop may wait for this thread under m_
                ended_.notify_all();
                return;
            }
        }
        if (g.refused > 0 && std::chrono::steady_clock::now() - g.toldRefused >= kToldEvery) {
            g.toldRefused = std::chrono::steady_clock::now(); // the rest of a burst, told a second after
            log_("refused " + std::to_string(std::exchange(g.refused, 0)) +
                 " more start(s) on a filesystem another user serves");
        }
        Drain(g.wake);
        std::map<std::string, Group::Place> marks;
        {
            std::lock_guard lock(m_);
            if (g.stop)
                break;
            marks.swap(g.toMark);
        }
        // Marking looks at the filesystem: this thread waits for its server.
        // Only the filesystem the table named is marked: one unmounted since
        // leaves the folder beneath, on a filesystem of its own, in its place.
        for (const auto& [path, place] : marks) {
            const UniqueFd at = OpenMountPoint(place.root, place.point, place.id);
            int error = errno;
            struct statx st {};
            if (at.Valid()) {
                // A group's own marks are its owner's filesystems; only the
                // shared one must tell whose each is (a device number may
                // be used again: the latest marking says).
                if (g.owner == kShared && ::statx(at.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) == 0) {
                    std::lock_guard lock(m_);
                    if (owners_.size() >= kMaxSharedOwners)
                        owners_.erase(owners_.begin());
                    owners_[makedev(st.stx_dev_major, st.stx_dev_minor)] = place.owner;
                }
                if (g.gate.MarkFilesystemAt(at.Get()))
                    continue;
                error = errno;
            } else if (error == ENOENT || error == ENOTDIR || error == ESTALE) {
                continue; // gone, or another filesystem there now
            }
            if (g.told.size() < kToldMounts && g.told.insert(path).second)
                log_("cannot watch " + ShownName(path) + ", a filesystem user " + std::to_string(g.owner) +
                     " serves: " +
                     (error == EAGAIN ? std::string("only a server on the way could say where it is")
                                      : std::string(std::strerror(error))) +
                     "; programs there are not held");
        }
        if (fds[1].revents & POLLIN)
            g.gate.Read(kMaxWaiting - g.waiting, [&](HeldStart start) { OnStart(g, std::move(start)); });
    }
    std::lock_guard lock(m_);
    g.ended = true;
    ended_.notify_all();
}

void ServedGates::OnStart(Group& g, HeldStart held)
{
    // Looked at here: the file's stat and what it names next wait for its server.
    ProgramStart start(std::move(held));
    const auto uid = start.Uid();
    // The ids of the owner's own user namespaces count as the owner.
    const auto account = start.AccountOf();
    const auto& file = start.File();
    std::optional<uid_t> owner;
    if (file) {
        std::lock_guard lock(m_);
        const auto device = static_cast<dev_t>(file->key.file.device);
        if (const auto it = ours_.find(device); it != ours_.end())
            owner = it->second;
        else if (g.owner != kShared)
            owner = g.owner;
        else if (const auto shared = owners_.find(device); shared != owners_.end())
            owner = shared->second;
    } else if (g.owner != kShared) {
        owner = g.owner;
    }
    // Only the owner's own starts, or anyone's on root's: the server
    // decides what each reader sees, so nobody else runs what it serves.
    if (!uid || !account || !owner || (*owner != 0 && *account != *owner) || start.held.pid == ::getpid()) {
        const bool own = start.held.pid == ::getpid();
        g.gate.Respond(start.held, own);
        if (own)
            return;
        ++g.refused;
        const auto now = std::chrono::steady_clock::now();
        if (now - g.toldRefused >= kToldEvery) {
            g.toldRefused = now;
            log_("refused " + std::to_string(std::exchange(g.refused, 0)) + " start(s) (the last: " +
                 (file ? ShownName(file->path.empty() ? file->key.name : file->path) : std::string("?")) +
                 "): a filesystem another user serves");
        }
        return;
    }
    // Not a byte of it is read, not even what it brings in next: a read
    // the server holds can keep this thread in the kernel for good.
    {
        std::lock_guard lock(m_);
        waiting_.push_back(Start{std::move(start), g.owner});
    }
    ++g.waiting;
    Wake(wake_);
}

} // namespace qav::execguard
