#include "process/process_control.h"

#include "platform/linux/unique_fd.h"
#include "store/file_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace qav {
namespace {

constexpr unsigned long kPfKthread = 0x00200000; // PF_KTHREAD in the stat flags
constexpr std::size_t kCommCut = 15;             // the kernel keeps 15 characters of a name
constexpr int kKillWaitMs = 1000;                // how long a killed process may take to end

struct StatFields {
    std::string_view comm;
    char state = '?';
    unsigned long flags = 0;
    unsigned long long startTime = 0;
};

// Parses "pid (comm) state ppid ... flags ... starttime ...". The name may
// hold spaces and parentheses, so it runs to the last ")".
bool ParseStat(std::string_view s, StatFields& f)
{
    const std::size_t open = s.find('(');
    const std::size_t close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    f.comm = s.substr(open + 1, close - open - 1);
    // Fields after ")": 3 state, 4 ppid, ... 9 flags, ... 22 starttime.
    std::size_t p = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (p < s.size() && s[p] == ' ')
            ++p;
        const std::size_t e = s.find(' ', p);
        const std::string_view tok = s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
        if (tok.empty())
            return false;
        if (field == 3)
            f.state = tok[0];
        else if (field == 9)
            std::from_chars(tok.data(), tok.data() + tok.size(), f.flags);
        else if (field == 22)
            std::from_chars(tok.data(), tok.data() + tok.size(), f.startTime);
        if (e == std::string_view::npos)
            return field == 22;
        p = e + 1;
    }
    return true;
}

std::string_view BaseName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The /proc link to the executable of `pid`; 0 is this process.
void ExeLink(int pid, char* buf, std::size_t size)
{
    if (pid == 0)
        std::snprintf(buf, size, "/proc/self/exe");
    else
        std::snprintf(buf, size, "/proc/%d/exe", pid);
}

std::string ExeLinkTarget(int pid)
{
    if (pid < 0)
        return {};
    char link[48];
    ExeLink(pid, link, sizeof link);
    char target[4096];
    const ssize_t len = ::readlink(link, target, sizeof target);
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof target)
        return {};
    return std::string(target, static_cast<std::size_t>(len));
}

bool Hidden(const StatFields& f)
{
    // Kernel threads are not programs; a zombie or dead process has ended.
    return (f.flags & kPfKthread) || f.state == 'Z' || f.state == 'X';
}

// Reads and parses the process's stat afresh; `buf` holds what `f` points into.
bool ReadStatOf(int pid, char (&buf)[1024], StatFields& f)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    const ssize_t len = fd.Valid() ? ::read(fd.Get(), buf, sizeof buf - 1) : -1;
    return len > 0 && ParseStat(std::string_view(buf, static_cast<std::size_t>(len)), f);
}

// True while the process referred to is a program that has not ended (and,
// with a start time, still the one that started then).
bool Runs(ProcessRef process)
{
    char buf[1024];
    StatFields f;
    return process.pid > 0 && ReadStatOf(process.pid, buf, f) && !Hidden(f) &&
           (!process.startTime || f.startTime == *process.startTime);
}

// The whole name of a process whose kernel name `comm` may have been cut:
// the executable's name (`exe`, its link target), or the name it was started
// by (a link), when that begins with the kernel's name. Nothing while the
// process is between starting a program and having its arguments: asked
// again next time.
std::optional<std::string> CompleteName(int pid, std::string_view comm, const std::string& exe)
{
    std::string_view exeName = BaseName(exe);
    if (exeName.size() > 10 && exeName.substr(exeName.size() - 10) == " (deleted)")
        exeName.remove_suffix(10);
    if (StartsWith(exeName, comm))
        return std::string(exeName);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t len = fd.Valid() ? ::read(fd.Get(), buf, sizeof buf) : -1;
    if (len <= 0)
        return std::nullopt;
    const std::string_view arg0 = BaseName(std::string_view(buf, ::strnlen(buf, static_cast<std::size_t>(len))));
    return std::string(StartsWith(arg0, comm) ? arg0 : comm);
}

// How many /proc files each of the two process sources may keep open: a
// quarter of what is left after a margin for the rest of the program.
std::size_t MaxOpenFiles()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 4096;
    return rl.rlim_cur > 512 ? std::min<std::size_t>((rl.rlim_cur - 256) / 4, 16384) : 0;
}

class ProcSource final {
public:
    ProcSource() { dir_ = ::opendir("/proc"); }
    ~ProcSource()
    {
        for (auto& [pid, open] : statFds_)
            ::close(open.fd);
        if (dir_)
            ::closedir(dir_);
    }

    bool Snapshot(std::vector<ProcessEntry>& out)
    {
        out.clear();
        if (!dir_)
            return false;
        ::rewinddir(dir_);
        const int dfd = ::dirfd(dir_);
        ++generation_;
        char buf[1024];
        while (const dirent* d = ::readdir(dir_)) {
            const std::string_view n = d->d_name;
            const auto pid = ParsePid(n);
            if (!pid)
                continue;
            const ssize_t len = ReadStat(dfd, *pid, n, buf, sizeof buf - 1);
            StatFields f;
            if (len <= 0 || !ParseStat(std::string_view(buf, static_cast<std::size_t>(len)), f) || Hidden(f))
                continue;
            out.push_back({f.comm.size() >= kCommCut ? FullName(*pid, f) : std::string(f.comm), *pid, f.startTime});
        }
        // Forget processes that were not seen this time.
        for (auto it = cache_.begin(); it != cache_.end();)
            it = it->second.generation == generation_ ? std::next(it) : cache_.erase(it);
        for (auto it = statFds_.begin(); it != statFds_.end();) {
            if (it->second.generation != generation_) {
                ::close(it->second.fd);
                it = statFds_.erase(it);
            } else {
                ++it;
            }
        }
        return true;
    }

private:
    struct Cached {
        unsigned long long startTime;
        std::string comm;
        std::string exe;
        std::string name;
        unsigned generation;
    };

    std::string FullName(int pid, const StatFields& f)
    {
        // A program started by another of the same 15 first characters keeps
        // the name and start time: only the executable tells them apart.
        const std::string exe = ExeLinkTarget(pid);
        auto it = cache_.find(pid);
        if (it != cache_.end() && it->second.startTime == f.startTime && it->second.comm == f.comm &&
            it->second.exe == exe) {
            it->second.generation = generation_;
            return it->second.name;
        }
        auto name = CompleteName(pid, f.comm, exe);
        if (!name)
            return std::string(f.comm);
        cache_[pid] = {f.startTime, std::string(f.comm), exe, *name, generation_};
        return *name;
    }

    // Reads the process's stat. Its file stays open between snapshots: a read
    // of an open file skips the path walk, and it fails once that process has
    // ended, even when a new process got the same identifier.
    ssize_t ReadStat(int dfd, int pid, std::string_view name, char* buf, std::size_t size)
    {
        auto it = statFds_.find(pid);
        if (it != statFds_.end()) {
            const ssize_t len = ::pread(it->second.fd, buf, size, 0);
            if (len > 0) {
                it->second.generation = generation_;
                return len;
            }
            ::close(it->second.fd);
            statFds_.erase(it);
        }
        char path[32];
        if (name.size() > sizeof path - 6)
            return -1;
        std::memcpy(path, name.data(), name.size());
        std::memcpy(path + name.size(), "/stat", 6);
        const int fd = ::openat(dfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1; // ended meanwhile
        const ssize_t len = ::read(fd, buf, size);
        if (len > 0 && statFds_.size() < maxOpen_)
            statFds_.emplace(pid, OpenStat{fd, generation_});
        else
            ::close(fd);
        return len;
    }

    struct OpenStat {
        int fd;
        unsigned generation;
    };

    DIR* dir_ = nullptr;
    unsigned generation_ = 0;
    std::size_t maxOpen_ = MaxOpenFiles();
    std::unordered_map<int, OpenStat> statFds_;
    std::unordered_map<int, Cached> cache_;
};

// The running processes, followed from call to call at the least cost:
// /proc is listed again only when a process has been created since (the
// system's last given identifier moved), and every tenth call whatever
// happens. A process seen before is checked by its kernel name alone (a new
// program in it changes the name): on every call while it is new or has just
// started a program - when programs are started - and on every second call
// later on. A process that has ended but not yet been reaped stays listed
// until `Ended` is told about it.
class ProcFollower final {
public:
    ProcFollower()
        : loadavg_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC))
    {
        dir_ = ::opendir("/proc");
    }
    ~ProcFollower()
    {
        if (dir_)
            ::closedir(dir_);
    }

    bool Follow(std::vector<ProcessEntry>& out)
    {
        out.clear();
        if (!dir_)
            return false;
        ++calls_;
        if (LastPidMoved() || calls_ % kListEvery == 0)
            ListAgain();
        for (auto it = known_.begin(); it != known_.end();) {
            Known& k = it->second;
            if (k.hidden) {
                ++it;
                continue;
            }
            if (calls_ - k.seen >= kNewCalls && (static_cast<unsigned>(it->first) + calls_) % kSettledEvery != 0) {
                out.push_back(k.entry);
                ++it;
                continue;
            }
            char comm[64];
            const ssize_t len = k.comm.Valid() ? ::pread(k.comm.Get(), comm, sizeof comm, 0) : 0;
            if (len <= 0 && k.comm.Valid()) {
                it = Forget(it); // ended and reaped
                continue;
            }
            // Without a file kept open (too many processes) it is read in full.
            const std::string_view now(comm,
                                       len > 0 ? static_cast<std::size_t>(len) - (comm[len - 1] == '\n' ? 1 : 0) : 0);
            if (len <= 0 || now != k.commText || !k.named ||
                (now.size() >= kCommCut && ExeLinkTarget(it->first) != k.exe)) {
                if (!Read(it->first, k)) {
                    it = Forget(it);
                    continue;
                }
                k.seen = calls_;
                if (k.hidden) {
                    ++it;
                    continue;
                }
            }
            out.push_back(k.entry);
            ++it;
        }
        return true;
    }

    // The process has ended or is not the one listed: it leaves the list.
    void Ended(ProcessRef process)
    {
        auto it = known_.find(process.pid);
        if (it != known_.end() && (!process.startTime || it->second.entry.startTime == *process.startTime))
            it->second.hidden = true;
    }

private:
    static constexpr unsigned kListEvery = 10;
    static constexpr unsigned kNewCalls = 50;    // how long a process counts as new
    static constexpr unsigned kSettledEvery = 2; // how often a settled one is checked

    struct Known {
        UniqueFd comm; // open while the process lives; reads fail once it is reaped
        std::string commText;
        std::string exe; // for names that may have been cut
        ProcessEntry entry;
        bool hidden = false; // kernel thread, or ended
        bool named = true;   // false while between starting a program and having its arguments
        unsigned generation = 0;
        unsigned seen = 0; // the call that found it, or found it running a new program
    };

    bool LastPidMoved()
    {
        char buf[128];
        const ssize_t len = loadavg_.Valid() ? ::pread(loadavg_.Get(), buf, sizeof buf - 1, 0) : -1;
        if (len <= 0)
            return true;
        // "0.00 0.01 0.05 1/123 4567": the last field is the last identifier given.
        std::string_view s(buf, static_cast<std::size_t>(len));
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.remove_suffix(1);
        const std::string last(s.substr(s.rfind(' ') + 1));
        const bool moved = last != lastPid_;
        lastPid_ = last;
        return moved;
    }

    void ListAgain()
    {
        ::rewinddir(dir_);
        ++generation_;
        while (const dirent* d = ::readdir(dir_)) {
            const auto pid = ParsePid(d->d_name);
            if (!pid)
                continue;
            auto it = known_.find(*pid);
            if (it != known_.end()) {
                // Still that process? Its name file is readable until it is
                // reaped; without one, its start time tells.
                char c;
                if (it->second.comm.Valid() ? ::pread(it->second.comm.Get(), &c, 1, 0) == 1 : Read(*pid, it->second)) {
                    it->second.generation = generation_;
                    continue;
                }
                if (it->second.comm.Valid())
                    --held_;
                known_.erase(it);
            }
            Known k;
            if (held_ < maxOpen_) {
                char path[48];
                std::snprintf(path, sizeof path, "/proc/%d/comm", *pid);
                k.comm = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
                if (!k.comm.Valid())
                    continue; // ended meanwhile
            }
            if (!Read(*pid, k))
                continue;
            held_ += k.comm.Valid() ? 1 : 0;
            k.generation = generation_;
            // What runs before the first call is settled already.
            k.seen = generation_ == 1 ? calls_ - kNewCalls : calls_;
            known_.emplace(*pid, std::move(k));
        }
        for (auto it = known_.begin(); it != known_.end();)
            it = it->second.generation == generation_ ? std::next(it) : Forget(it);
    }

    std::map<int, Known>::iterator Forget(std::map<int, Known>::iterator it)
    {
        if (it->second.comm.Valid())
            --held_;
        return known_.erase(it);
    }

    // Reads the process's state and name afresh; false once it has ended.
    bool Read(int pid, Known& k)
    {
        char buf[1024];
        StatFields f;
        if (!ReadStatOf(pid, buf, f))
            return false;
        // The name file opened first belongs to this process only if it started
        // as the stat read saw it and has not been reaped since.
        if (k.entry.pid == pid && k.entry.startTime != f.startTime)
            return false;
        k.commText = f.comm;
        k.entry.pid = pid;
        k.entry.startTime = f.startTime;
        k.hidden = Hidden(f);
        k.named = true;
        if (f.comm.size() >= kCommCut) {
            k.exe = ExeLinkTarget(pid);
            auto name = CompleteName(pid, f.comm, k.exe);
            k.named = name.has_value();
            k.entry.name = name ? *name : std::string(f.comm);
        } else {
            k.exe.clear();
            k.entry.name = f.comm;
        }
        char c;
        return !k.comm.Valid() || ::pread(k.comm.Get(), &c, 1, 0) == 1;
    }

    DIR* dir_ = nullptr;
    UniqueFd loadavg_;
    std::string lastPid_;
    unsigned calls_ = 0;
    unsigned generation_ = 0;
    std::size_t held_ = 0;
    std::size_t maxOpen_ = MaxOpenFiles();
    std::map<int, Known> known_; // in identifier order, as /proc lists them
};

class LinuxProcessControl final : public ProcessControl {
public:
    bool Snapshot(std::vector<ProcessEntry>& out) override
    {
        std::lock_guard lock(m_);
        return source_.Snapshot(out);
    }

    bool Follow(std::vector<ProcessEntry>& out) override
    {
        std::lock_guard lock(m_);
        return follower_.Follow(out);
    }

    bool IsRunning(ProcessRef process) override
    {
        const bool runs = Runs(process);
        if (!runs && process.pid > 0) {
            std::lock_guard lock(m_);
            follower_.Ended(process);
        }
        return runs;
    }

    std::string GetProcessPath(int pid) override { return ExeLinkTarget(pid); }

    std::string ProcessFilePath(ProcessRef process) override
    {
        const int pid = process.pid;
        const std::string p = ExeLinkTarget(pid);
        if (p.empty() || p[0] != '/')
            return {};
        // The path must still name the very file the process runs: not a
        // deleted one, nor a new file put in its place.
        char link[48];
        ExeLink(pid, link, sizeof link);
        struct stat running = {};
        struct stat named = {};
        if (::stat(link, &running) != 0 || ::stat(p.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
            running.st_dev != named.st_dev || running.st_ino != named.st_ino)
            return {};
        // Looked at after the path was read: had the identifier passed to
        // another process meanwhile, the start time would differ.
        if (process.startTime && !Runs(process))
            return {};
        return p;
    }

    bool KillProcess(ProcessRef process, int /*exitCode*/) override
    {
        // 0 and negative identifiers mean process groups or every process to kill().
        const int pid = process.pid;
        if (pid <= 0)
            return false;
        // A process file descriptor holds on to exactly the process that had
        // the identifier when it was opened; checked after opening, the start
        // time tells whether that is still the process referred to.
        const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!fd.Valid())
            return false; // ended already, or not ours to see
        if (process.startTime && !Runs(process))
            return false;
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            return false; // it has ended, only not been reaped yet
        if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) != 0)
            return false;
        // Ended means its descriptor turns readable. A process the system keeps
        // alive (process 1) never does; one stuck in the kernel ends later.
        return ::poll(&p, 1, kKillWaitMs) > 0;
    }

    void SuspendProcess(int pid, std::string& IDX) override
    {
        if (pid <= 0)
            return;
        if (::kill(pid, SIGSTOP) == 0)
            IDX = std::to_string(pid);
    }

    void ResumeProcess(const std::string& IDX) override
    {
        const auto pid = ParsePid(IDX);
        if (!pid)
            return;
        // SIGCONT lets every stopped thread of the process go on together.
        ::kill(*pid, SIGCONT);
        CloseResumedThread();
    }

    void CloseResumedThread() override
    {
        // Signals need no handle, so nothing stays open between calls.
    }

    bool DeleteFile(const std::string& path) override { return qav::DeleteFile(path); }

private:
    std::mutex m_;
    ProcSource source_;
    ProcFollower follower_;
};

} // namespace

std::unique_ptr<ProcessControl> MakeProcessControl()
{
    return std::make_unique<LinuxProcessControl>();
}

} // namespace qav
