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

// True while `pid` names a process that has not ended and started at
// `startTime`.
bool IsRunning(int pid, std::uint64_t startTime)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    char buf[1024];
    const ssize_t len = ::read(fd.Get(), buf, sizeof buf - 1);
    StatFields f;
    if (len <= 0 || !ParseStat(std::string_view(buf, static_cast<std::size_t>(len)), f))
        return false;
    return f.startTime == startTime && f.state != 'Z' && f.state != 'X';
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
            if (len <= 0 || !ParseStat(std::string_view(buf, static_cast<std::size_t>(len)), f))
                continue;
            // Kernel threads are not programs; a zombie or dead process has ended.
            if ((f.flags & kPfKthread) || f.state == 'Z' || f.state == 'X')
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
        std::string name;
        unsigned generation;
    };

    // The whole name of a process whose kernel name may have been cut: the
    // executable's name, or the name it was started by (a link), when that
    // begins with the kernel's name.
    std::string FullName(int pid, const StatFields& f)
    {
        auto it = cache_.find(pid);
        if (it != cache_.end() && it->second.startTime == f.startTime && it->second.comm == f.comm) {
            it->second.generation = generation_;
            return it->second.name;
        }
        std::string name(f.comm);
        const std::string exe = ExeLinkTarget(pid);
        std::string_view exeName = BaseName(exe);
        if (exeName.size() > 10 && exeName.substr(exeName.size() - 10) == " (deleted)")
            exeName.remove_suffix(10);
        if (StartsWith(exeName, f.comm)) {
            name = exeName;
        } else {
            const std::string arg0 = FirstArgument(pid);
            if (StartsWith(BaseName(arg0), f.comm))
                name = BaseName(arg0);
            else if (arg0.empty())
                return name; // in the middle of starting a program: asked again next time
        }
        cache_[pid] = {f.startTime, std::string(f.comm), name, generation_};
        return name;
    }

    static std::string FirstArgument(int pid)
    {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        char buf[4096];
        const ssize_t len = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (len <= 0)
            return {};
        return std::string(buf, ::strnlen(buf, static_cast<std::size_t>(len)));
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

    static std::size_t MaxOpenFiles()
    {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
            return 4096;
        // Half of what is left after a margin for the rest of the program.
        return rl.rlim_cur > 512 ? std::min<std::size_t>((rl.rlim_cur - 256) / 2, 16384) : 0;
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

class LinuxProcessControl final : public ProcessControl {
public:
    bool Snapshot(std::vector<ProcessEntry>& out) override
    {
        std::lock_guard lock(m_);
        return source_.Snapshot(out);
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
        if (process.startTime && !IsRunning(pid, *process.startTime))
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
        if (process.startTime && !IsRunning(pid, *process.startTime))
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
};

} // namespace

std::unique_ptr<ProcessControl> MakeProcessControl()
{
    return std::make_unique<LinuxProcessControl>();
}

} // namespace qav
