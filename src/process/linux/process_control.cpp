#include "process/process_control.h"

#include "platform/linux/unique_fd.h"
#include "process/follow_policy.h"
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
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qav {
namespace {

constexpr unsigned long kPfKthread = 0x00200000; // PF_KTHREAD in the stat flags
constexpr std::size_t kCommCut = 15;             // the kernel keeps 15 characters of a name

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

// The name a process goes by: its executable's file name, however it was
// started (through a link, through /proc/self/exe, under another name). When
// the executable cannot be read (another user's process), the kernel's name,
// completed from the name it was started by when the kernel cut it.
std::string NameOf(int pid, std::string_view comm, std::string_view exe)
{
    std::string_view exeName = BaseName(exe);
    if (exeName.size() > 10 && exeName.substr(exeName.size() - 10) == " (deleted)")
        exeName.remove_suffix(10);
    if (!exeName.empty())
        return std::string(exeName);
    if (comm.size() < kCommCut)
        return std::string(comm);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t len = fd.Valid() ? ::read(fd.Get(), buf, sizeof buf) : -1;
    const std::string_view arg0 =
        len > 0 ? BaseName(std::string_view(buf, ::strnlen(buf, static_cast<std::size_t>(len)))) : std::string_view();
    return std::string(StartsWith(arg0, comm) ? arg0 : comm);
}

// How many /proc files the table may keep open: half of what is left after
// a margin for the rest of the program.
std::size_t MaxOpenFiles()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 8192;
    return rl.rlim_cur > 512 ? std::min<std::size_t>((rl.rlim_cur - 256) / 2, 32768) : 0;
}

// One record for each process seen, kept from call to call, with two ways to
// bring it up to date: Full reads every process afresh (the task manager's
// snapshot, a scan's), Follow does what the guard needs ten times a second at
// a fraction of that cost (follow_policy.h).
//
// Each record holds its process's schedstat open. A read of it fails once the
// process is reaped (even when a new process got the identifier), and what it
// says changes whenever the process has run: a process that has not run since
// its name was read cannot have started another program, so its name stands.
// Whether the process runs as the user running this program (the owner the
// kernel gives its folder in /proc: its effective user).
bool OwnedByUs(int pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_uid == ::geteuid();
}

class ProcTable final {
public:
    ProcTable()
        : dir_(::opendir("/proc"))
        , loadavg_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC))
    {
    }
    ~ProcTable()
    {
        if (dir_)
            ::closedir(dir_);
    }

    bool Full(std::vector<ProcessEntry>& out)
    {
        out.clear();
        if (!dir_)
            return false;
        ::rewinddir(dir_);
        ++generation_;
        char buf[1024];
        while (const dirent* d = ::readdir(dir_)) {
            const auto pid = ParsePid(d->d_name);
            if (!pid)
                continue;
            auto it = records_.find(*pid);
            if (it != records_.end() && Unchanged(it->second)) {
                // It has not run since it was read: nothing of it can have changed.
                it->second.generation = generation_;
                if (!it->second.hidden)
                    out.push_back(it->second.entry);
                continue;
            }
            StatFields f;
            if (it != records_.end() && it->second.stat.Valid()) {
                // Read through the file kept open: no path walk, and it fails
                // once that process is reaped, whoever has the identifier now.
                const ssize_t len = ::pread(it->second.stat.Get(), buf, sizeof buf - 1, 0);
                if (len <= 0 || !ParseStat(std::string_view(buf, static_cast<std::size_t>(len)), f)) {
                    it = Forget(it);
                    if (!ReadStatOf(*pid, buf, f))
                        continue;
                }
            } else if (!ReadStatOf(*pid, buf, f)) {
                continue; // ended meanwhile
            }
            if (it != records_.end() && it->second.entry.startTime != f.startTime)
                it = Forget(it);
            if (it == records_.end()) {
                Record r;
                if (!Open(*pid, r))
                    continue;
                r.entry.startTime = f.startTime;
                r.since = Since();
                it = records_.emplace(*pid, std::move(r)).first;
            }
            Record& r = it->second;
            if (!r.stat.Valid() && held_ < maxOpen_) {
                char path[48];
                std::snprintf(path, sizeof path, "/proc/%d/stat", *pid);
                r.stat.Reset(::open(path, O_RDONLY | O_CLOEXEC));
                held_ += r.stat.Valid() ? 1 : 0;
            }
            r.generation = generation_;
            r.hidden = Hidden(f);
            r.kernelThread = f.flags & kPfKthread;
            if (r.kernelThread && r.stamp.Valid()) {
                char stamp[128];
                const ssize_t len = ::pread(r.stamp.Get(), stamp, sizeof stamp, 0);
                r.stampText.assign(stamp, static_cast<std::size_t>(std::max<ssize_t>(len, 0)));
            }
            if (r.hidden)
                continue;
            if (!Current(*pid, r, &f))
                continue;
            out.push_back(r.entry);
        }
        Sweep();
        return true;
    }

    bool Follow(std::vector<ProcessEntry>& out)
    {
        out.clear();
        if (!dir_)
            return false;
        ++calls_;
        if (follow::ListAgain(calls_, LastPidMoved()))
            ListAgain();
        for (auto it = records_.begin(); it != records_.end();) {
            Record& r = it->second;
            if (r.hidden) {
                ++it;
                continue;
            }
            if (follow::LookAt(it->first, r.since, calls_) && !Current(it->first, r, nullptr)) {
                it = Forget(it); // ended and reaped
                continue;
            }
            if (!r.hidden)
                out.push_back(r.entry);
            ++it;
        }
        return true;
    }

    // The process has ended or is not the one listed: it leaves Follow's list.
    void Ended(ProcessRef process)
    {
        auto it = records_.find(process.pid);
        if (it != records_.end() && (!process.startTime || it->second.entry.startTime == *process.startTime))
            it->second.hidden = true;
    }

private:
    struct Record {
        UniqueFd stamp;        // schedstat, open while the process lives
        UniqueFd stat;         // its stat, once a full listing has read it
        std::string stampText; // what it said when the name was read
        ProcessEntry entry;
        bool hidden = false; // kernel thread, or ended
        bool kernelThread = false;
        unsigned generation = 0;
        unsigned since = 0; // the call that found it, or found it running another program
    };

    // Whether the process has not run since its record was read (its
    // scheduling stamp says so; it is unreadable once the process is
    // reaped), or is a kernel thread still there: its record holds.
    static bool Unchanged(Record& r)
    {
        if (!r.stamp.Valid() || r.stampText.empty() || (r.hidden && !r.kernelThread))
            return false;
        char stamp[128];
        const ssize_t len = ::pread(r.stamp.Get(), stamp, sizeof stamp, 0);
        if (len <= 0)
            return false;
        return r.kernelThread || (Telling(r.stampText) && r.stampText == std::string_view(stamp, static_cast<std::size_t>(len)));
    }

    // A kernel that keeps no scheduling figures says "0 0 0" for every
    // process, however much it ran: such a stamp tells nothing.
    static bool Telling(std::string_view stamp) { return !stamp.empty() && !StartsWith(stamp, "0 0 0"); }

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
        char buf[1024];
        while (const dirent* d = ::readdir(dir_)) {
            const auto pid = ParsePid(d->d_name);
            if (!pid)
                continue;
            auto it = records_.find(*pid);
            if (it != records_.end()) {
                // Still that process? Its stamp is readable until it is reaped;
                // without one, its start time tells.
                if (Alive(*pid, it->second)) {
                    it->second.generation = generation_;
                    continue;
                }
                Forget(it);
            }
            StatFields f;
            Record r;
            if (!ReadStatOf(*pid, buf, f) || !Open(*pid, r))
                continue; // ended meanwhile
            r.entry.startTime = f.startTime;
            r.hidden = Hidden(f);
            r.generation = generation_;
            r.since = Since();
            if (!r.hidden && !Current(*pid, r, &f))
                continue;
            records_.emplace(*pid, std::move(r));
        }
        Sweep();
    }

    // The `since` of a process found now: what runs before the guard's first
    // look is settled already.
    unsigned Since() const { return calls_ <= 1 ? follow::SinceOfFirstFound(calls_) : calls_; }

    bool Alive(int pid, Record& r)
    {
        char c;
        if (r.stamp.Valid())
            return ::pread(r.stamp.Get(), &c, 1, 0) == 1;
        return Runs(ProcessRef(pid, r.entry.startTime));
    }

    // Opens the record's stamp, within the budget of open files.
    bool Open(int pid, Record& r)
    {
        r.entry.pid = pid;
        if (held_ >= maxOpen_)
            return true;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
        r.stamp.Reset(::open(path, O_RDONLY | O_CLOEXEC));
        if (!r.stamp.Valid() && errno == ENOENT) {
            // Without schedstat (an older or smaller kernel): every look reads the name again.
            std::snprintf(path, sizeof path, "/proc/%d", pid);
            if (::access(path, F_OK) != 0)
                return false; // ended meanwhile
            return true;
        }
        if (!r.stamp.Valid())
            return false;
        ++held_;
        return true;
    }

    // Brings the record's name up to date unless its process cannot have
    // started another program since it was read. `f` is a fresh stat when
    // the caller has one. False once the process is gone.
    bool Current(int pid, Record& r, const StatFields* f)
    {
        char stamp[128];
        ssize_t len = 0;
        if (r.stamp.Valid()) {
            len = ::pread(r.stamp.Get(), stamp, sizeof stamp, 0);
            if (len <= 0)
                return false; // reaped
            if (!r.entry.name.empty() && Telling(r.stampText) &&
                r.stampText == std::string_view(stamp, static_cast<std::size_t>(len)))
                return true;
        }
        // Read the stamp before the name: a program started after this read
        // changes the stamp again, and the next look sees it.
        char buf[1024];
        StatFields fresh;
        if (!f) {
            if (!ReadStatOf(pid, buf, fresh) || fresh.startTime != r.entry.startTime)
                return false;
            if (Hidden(fresh)) {
                r.hidden = true;
                return true;
            }
            f = &fresh;
        }
        const std::string exe = ExeLinkTarget(pid);
        std::string name = NameOf(pid, f->comm, exe);
        r.entry.own = OwnedByUs(pid);
        if (!r.entry.name.empty() && name != r.entry.name)
            r.since = calls_; // it started another program: looked at often again
        r.entry.name = std::move(name);
        r.entry.startTime = f->startTime;
        if (len > 0)
            r.stampText.assign(stamp, static_cast<std::size_t>(len));
        return true;
    }

    std::map<int, Record>::iterator Forget(std::map<int, Record>::iterator it)
    {
        held_ -= (it->second.stamp.Valid() ? 1 : 0) + (it->second.stat.Valid() ? 1 : 0);
        return records_.erase(it);
    }

    // Forgets the processes that the last listing did not find.
    void Sweep()
    {
        for (auto it = records_.begin(); it != records_.end();)
            it = it->second.generation == generation_ ? std::next(it) : Forget(it);
    }

    DIR* dir_ = nullptr;
    UniqueFd loadavg_;
    std::string lastPid_;
    unsigned calls_ = 0;
    unsigned generation_ = 0;
    std::size_t held_ = 0;
    std::size_t maxOpen_ = MaxOpenFiles();
    std::map<int, Record> records_; // in identifier order, as /proc lists them
};

class LinuxProcessControl final : public ProcessControl {
public:
    bool Snapshot(std::vector<ProcessEntry>& out) override
    {
        std::lock_guard lock(m_);
        return table_.Full(out);
    }

    bool Follow(std::vector<ProcessEntry>& out) override
    {
        std::lock_guard lock(m_);
        return table_.Follow(out);
    }

    bool IsRunning(ProcessRef process) override
    {
        const bool runs = Runs(process);
        if (!runs && process.pid > 0) {
            std::lock_guard lock(m_);
            table_.Ended(process);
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

    FileIdentity ProcessFileIdentity(ProcessRef process) override
    {
        char link[48];
        ExeLink(process.pid, link, sizeof link);
        // What the kernel holds of the file, never asked of its filesystem: a
        // program on a stalled network or FUSE filesystem cannot hold the window.
        struct statx running {};
        if (process.pid <= 0 || ::statx(AT_FDCWD, link, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &running) != 0 ||
            !S_ISREG(running.stx_mode) || (process.startTime && !Runs(process)))
            return {};
        FileIdentity id;
        id.device = makedev(running.stx_dev_major, running.stx_dev_minor);
        id.inode = running.stx_ino;
        id.size = running.stx_size;
        id.mtimeSec = running.stx_mtime.tv_sec;
        id.mtimeNsec = running.stx_mtime.tv_nsec;
        id.ctimeSec = running.stx_ctime.tv_sec;
        id.ctimeNsec = running.stx_ctime.tv_nsec;
        return id;
    }

    ProcessHandle Open(ProcessRef process) override
    {
        // 0 and negative identifiers mean process groups or every process to kill().
        if (process.pid <= 0)
            return ProcessHandle(process, -1);
        // A process file descriptor holds on to exactly the process that had
        // the identifier when it was opened; checked after opening, the start
        // time tells whether that is still the process referred to.
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
        if (!fd.Valid() || (process.startTime && !Runs(process)))
            return ProcessHandle(process, -1);
        return ProcessHandle(process, fd.Release());
    }

    KillResult Kill(const ProcessHandle& process) override
    {
        if (HasEnded(process))
            return KillResult::Gone;
        if (::syscall(SYS_pidfd_send_signal, process.Descriptor(), SIGKILL, nullptr, 0) == 0)
            return KillResult::Signalled;
        return errno == ESRCH ? KillResult::Gone : KillResult::Refused;
    }

    bool HasEnded(const ProcessHandle& process) override
    {
        if (!process.Held())
            return true;
        pollfd p{process.Descriptor(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0; // ended, reaped or not
    }

    bool DeleteFile(const std::string& path) override { return qav::DeleteFile(path); }

protected:
    bool Stop(const ProcessHandle& process, bool stop) override
    {
        // The signal stops or continues every thread of the process together.
        return process.Held() &&
               ::syscall(SYS_pidfd_send_signal, process.Descriptor(), stop ? SIGSTOP : SIGCONT, nullptr, 0) == 0;
    }

private:
    std::mutex m_;
    ProcTable table_;
};

} // namespace

void ProcessControl::Close(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

std::unique_ptr<ProcessControl> MakeProcessControl()
{
    return std::make_unique<LinuxProcessControl>();
}

} // namespace qav
