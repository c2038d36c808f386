#include "execguard/linux/helper.h"

#include "execguard/exec_files.h"
#include "execguard/policy.h"
#include "execguard/protocol.h"
#include "platform/linux/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace qav::execguard {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPingEveryMs = 2000;
constexpr int kPongWithinMs = 5000;
constexpr std::size_t kMaxQuestionsPerUser = 4;
constexpr std::size_t kMaxWaitingPerQuestion = 64;
constexpr std::size_t kMaxClients = 256;
constexpr int kFollowUpMs = 5000;

volatile std::sig_atomic_t stopRequested = 0;
int wakePipe[2] = {-1, -1};

void OnStop(int)
{
    stopRequested = 1;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &c, 1);
}

// One line to standard error (the journal, under systemd).
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "quarlin-execguard: ");
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(args);
}

// Names and paths from outside, fit for one log line.
std::string Shown(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// systemd's notification socket, when it started us: READY=1, WATCHDOG=1.
void Notify(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@') || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path));
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    ::sendto(fd.Get(), state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

std::string ReadSmall(const char* path, std::size_t max = 4096)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return {};
    std::string s(max, '\0');
    const ssize_t n = ::read(fd.Get(), s.data(), s.size());
    s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return s;
}

// The kernel's answer about a process descriptor (PIDFD_GET_INFO, Linux 6.13),
// declared here for older headers.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::uint32_t spare0[1];
};
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;

// The real user of a process: from its descriptor where the kernel tells,
// else from its status; nothing once it has gone.
std::optional<uid_t> RealUid(int pidfd, pid_t pid)
{
    if (pidfd >= 0) {
        PidfdInfo info{};
        info.mask = kPidfdInfoCreds;
        if (::ioctl(pidfd, kPidfdGetInfo, &info) == 0 && (info.mask & kPidfdInfoCreds))
            return static_cast<uid_t>(info.ruid);
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    const std::string status = ReadSmall(path, 2048);
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(status.c_str() + at + 5, &end, 10);
    if (end == status.c_str() + at + 5)
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

// The state letter of a process (T when stopped), or '?'.
char StateOf(pid_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const std::string stat = ReadSmall(path, 1024);
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Fields of a process's memory that change with every start of a program
// and not between the files one start opens: the start of its code and of
// its stack (fields 26 to 28 of its stat).
std::string MemoryStamp(pid_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const std::string stat = ReadSmall(path, 1024);
    std::size_t p = stat.rfind(')');
    if (p == std::string::npos)
        return {};
    for (int field = 3; field < 26 && p != std::string::npos; ++field)
        p = stat.find(' ', p + 1);
    if (p == std::string::npos)
        return {};
    std::size_t e = p;
    for (int i = 0; i < 3 && e != std::string::npos; ++i)
        e = stat.find(' ', e + 1);
    return stat.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string PathOfFd(int fd)
{
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link, path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// The canonical path of what a program file names as its interpreter, as
// this process sees it.
std::string Canonical(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return {};
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Filesystems that hold no programs of their own.
bool PseudoFilesystem(std::string_view type)
{
    static const char* kinds[] = {"proc",     "sysfs",      "cgroup",    "cgroup2",  "devpts",  "mqueue",
                                  "debugfs",  "tracefs",    "securityfs", "pstore",   "bpf",     "configfs",
                                  "fusectl",  "hugetlbfs",  "autofs",    "rpc_pipefs", "nsfs",  "binfmt_misc",
                                  "efivarfs", "selinuxfs",  "devtmpfs"};
    for (const char* k : kinds)
        if (type == k)
            return true;
    return false;
}

// An exec held by the kernel until it is answered.
struct Held {
    UniqueFd file;  // the program file, as the event gave it
    UniqueFd pidfd; // the process starting it
    pid_t pid = 0;
};

struct Client {
    UniqueFd fd;
    uid_t uid = 0;
    pid_t pid = 0;
    bool hello = false;
    UserPolicy policy;
    ListsReader lists;
    std::uint64_t pingSeq = 0;
    Clock::time_point lastHeard = Clock::now();
    Clock::time_point lastPing = Clock::now();
};

struct Question {
    std::uint64_t id = 0;
    int client = -1; // its socket
    FileKey key;
    std::string path;
    Clock::time_point deadline;
    std::vector<Held> waiting;
};

// What one start of a program brings in next: its interpreter or loader.
struct Starting {
    std::string stamp;    // the process's memory before the start
    std::string expected; // the canonical path of the next file of this start
    Clock::time_point at;
};

class Helper {
public:
    explicit Helper(const HelperOptions& o)
        : options_(o)
    {
    }

    int Run()
    {
        if (!SetUp())
            return 1;
        Notify("READY=1");
        const char* wd = std::getenv("WATCHDOG_USEC");
        const long long watchdogMs = wd ? std::atoll(wd) / 2000 : 0;
        Clock::time_point lastWatchdog = Clock::now();
        std::vector<pollfd> fds;
        while (!stopRequested) {
            fds.clear();
            fds.push_back({fan_.Get(), POLLIN, 0});
            fds.push_back({listen_.Get(), POLLIN, 0});
            fds.push_back({wakePipe[0], POLLIN, 0});
            fds.push_back({mountinfo_.Valid() ? mountinfo_.Get() : -1, POLLPRI, 0});
            const std::size_t clientsAt = fds.size();
            for (auto& [fd, c] : clients_)
                fds.push_back({fd, POLLIN, 0});
            const std::size_t heldAt = fds.size();
            std::vector<std::pair<std::uint64_t, std::size_t>> heldIndex;
            for (auto& [id, q] : questions_)
                for (std::size_t i = 0; i < q.waiting.size(); ++i) {
                    fds.push_back({q.waiting[i].pidfd.Get(), POLLIN, 0});
                    heldIndex.emplace_back(id, i);
                }
            const int timeout = NextTimeoutMs(watchdogMs, lastWatchdog);
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN)
                ReadEvents();
            if (fds[1].revents & POLLIN)
                Accept();
            if (fds[2].revents & POLLIN) {
                char c[16];
                [[maybe_unused]] const ssize_t r = ::read(wakePipe[0], c, sizeof c);
            }
            if (fds[3].revents & (POLLPRI | POLLERR))
                MarkFilesystems();
            std::vector<int> readable;
            for (std::size_t i = clientsAt; i < heldAt; ++i)
                if (fds[i].revents)
                    readable.push_back(fds[i].fd);
            for (int fd : readable)
                ReadClient(fd);
            std::vector<std::pair<std::uint64_t, std::size_t>> gone;
            for (std::size_t i = heldAt; i < fds.size(); ++i)
                if (fds[i].revents)
                    gone.push_back(heldIndex[i - heldAt]);
            LaunchersGone(gone);
            DropLater();
            const auto now = Clock::now();
            Deadlines(now);
            Pings(now);
            DropLater();
            if (watchdogMs > 0 && now - lastWatchdog >= milliseconds(watchdogMs)) {
                Notify("WATCHDOG=1");
                lastWatchdog = now;
            }
        }
        Log("stopping: every program held is let start");
        // Closing the group lets every exec still held go on.
        fan_.Reset();
        return 0;
    }

private:
    bool SetUp()
    {
        fan_.Reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                                       FAN_REPORT_PIDFD,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC));
        if (!fan_.Valid()) {
            Log("cannot watch program starts (fanotify): %s", std::strerror(errno));
            return false;
        }
        if (!options_.testRoot.empty()) {
            char real[PATH_MAX];
            if (!::realpath(options_.testRoot.c_str(), real) ||
                ::fanotify_mark(fan_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD, real) !=
                    0) {
                Log("cannot watch %s: %s", Shown(options_.testRoot).c_str(), std::strerror(errno));
                return false;
            }
            options_.testRoot = real;
        }
        mountinfo_.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        MarkFilesystems();
        if (!Listen())
            return false;
        Log("watching program starts; answering at %s", Shown(options_.socket).c_str());
        return true;
    }

    bool Listen()
    {
        const std::string& path = options_.socket;
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            Log("the socket path is too long: %s", Shown(path).c_str());
            return false;
        }
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            ::mkdir(path.substr(0, slash).c_str(), 0755); // systemd makes it; a test's is there
        ::unlink(path.c_str());
        listen_.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        // Any user may connect: each is trusted with its own processes only.
        const mode_t old = ::umask(0111);
        const bool bound = listen_.Valid() && ::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr),
                                                     sizeof addr) == 0;
        ::umask(old);
        if (!bound || ::listen(listen_.Get(), 64) != 0) {
            Log("cannot listen at %s: %s", Shown(path).c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

    // Marks every mounted filesystem that may hold programs (under the test
    // root only, with one); new mounts are marked as the mount table changes.
    void MarkFilesystems()
    {
        if (!mountinfo_.Valid())
            return;
        std::string table;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(mountinfo_.Get(), buf, sizeof buf, at);
            if (n <= 0)
                break;
            table.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::size_t p = 0;
        while (p < table.size()) {
            const std::size_t e = std::min(table.find('\n', p), table.size());
            const std::string line = table.substr(p, e - p);
            p = e + 1;
            // "id parent major:minor root mountpoint options ... - type source superoptions"
            std::vector<std::string> f;
            for (std::size_t a = 0; a < line.size();) {
                const std::size_t b = std::min(line.find(' ', a), line.size());
                f.push_back(line.substr(a, b - a));
                a = b + 1;
            }
            const auto dash = std::find(f.begin(), f.end(), "-");
            if (f.size() < 6 || dash == f.end() || dash + 1 == f.end())
                continue;
            const std::string& type = *(dash + 1);
            if (PseudoFilesystem(type) || ("," + f[5] + ",").find(",noexec,") != std::string::npos)
                continue;
            std::string mountPoint;
            for (std::size_t i = 0; i < f[4].size(); ++i) {
                // Octal escapes: "\040" is a space.
                if (f[4][i] == '\\' && i + 3 < f[4].size()) {
                    mountPoint.push_back(static_cast<char>(std::strtol(f[4].substr(i + 1, 3).c_str(), nullptr, 8)));
                    i += 3;
                } else {
                    mountPoint.push_back(f[4][i]);
                }
            }
            const std::string& root = options_.testRoot;
            if (!root.empty() && mountPoint != root && mountPoint.rfind(root + "/", 0) != 0)
                continue;
            const auto key = *(f.begin() + 2); // major:minor: one superblock
            if (marked_.count(key))
                continue;
            if (::fanotify_mark(fan_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                mountPoint.c_str()) == 0)
                marked_.insert(key);
        }
    }

    int NextTimeoutMs(long long watchdogMs, Clock::time_point lastWatchdog) const
    {
        auto now = Clock::now();
        auto next = now + milliseconds(kPingEveryMs);
        for (const auto& [id, q] : questions_)
            next = std::min(next, q.deadline);
        if (watchdogMs > 0)
            next = std::min(next, lastWatchdog + milliseconds(watchdogMs));
        const auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, kPingEveryMs));
    }

    void Respond(int fd, bool allow)
    {
        const fanotify_response r{fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
        if (::write(fan_.Get(), &r, sizeof r) != sizeof r)
            Log("cannot answer the kernel: %s", std::strerror(errno));
    }

    void ReadEvents()
    {
        alignas(fanotify_event_metadata) char buf[64 * 1024];
        for (;;) {
            const ssize_t len = ::read(fan_.Get(), buf, sizeof buf);
            if (len <= 0)
                return;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            ssize_t left = len;
            for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->vers != FANOTIFY_METADATA_VERSION) {
                    Log("the kernel speaks another fanotify version: stopping");
                    stopRequested = 1;
                    return;
                }
                int pidfd = -1;
                for (std::size_t at = m->metadata_len; at + sizeof(fanotify_event_info_header) <= m->event_len;) {
                    const auto* h = reinterpret_cast<const fanotify_event_info_header*>(reinterpret_cast<char*>(m) + at);
                    if (h->len == 0)
                        break;
                    if (h->info_type == FAN_EVENT_INFO_TYPE_PIDFD)
                        pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(h)->pidfd;
                    at += h->len;
                }
                Held held;
                held.file.Reset(m->fd);
                held.pidfd.Reset(pidfd >= 0 ? pidfd : -1);
                held.pid = m->pid;
                if (m->fd < 0)
                    continue; // the queue overflowed: the kernel let those starts go on
                if (m->mask & FAN_OPEN_EXEC_PERM)
                    Decide(std::move(held));
            }
        }
    }

    // One program file about to start. The kernel is answered first; then
    // the user hears of it.
    void Decide(Held held)
    {
        const int fd = held.file.Get();
        if (byUid_.empty() || held.pid == ::getpid())
            return Respond(fd, true);
        const auto uid = RealUid(held.pidfd.Get(), held.pid);
        const auto owner = uid ? byUid_.find(*uid) : byUid_.end();
        if (owner == byUid_.end())
            return Respond(fd, true); // nobody of that user's asks: as without the guard
        Client& c = *clients_.at(owner->second);
        if (!c.hello || !c.policy.Active() || held.pid == c.pid)
            return Respond(fd, true); // the anti-virus is off, or it is the tray program's own
        struct stat st {};
        const std::string path = PathOfFd(fd);
        if (path.empty() || ::fstat(fd, &st) != 0)
            return Respond(fd, true);
        FileKey key;
        key.device = st.st_dev;
        key.inode = st.st_ino;
        key.size = static_cast<std::uint64_t>(st.st_size);
        key.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        key.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        key.name = std::string(FileNameOf(path));
        const bool followUp = c.policy.AskBeforeRun() && FollowUp(held, path);
        switch (c.policy.Decide(key, followUp)) {
        case Decision::Allow: return Respond(fd, true);
        case Decision::Deny:
            Respond(fd, false);
            Send(c, Writer(Type::Blocked).Text(key.name).Text(path));
            Log("blocked %s (%s)", Shown(key.name).c_str(), Shown(path).c_str());
            return;
        case Decision::Ask: return Ask(c, std::move(held), std::move(key), path);
        }
    }

    // Whether this file is the interpreter or loader that the same start of
    // a program brings in, as the file before it named; remembers what this
    // file brings in next.
    bool FollowUp(const Held& held, const std::string& path)
    {
        const auto now = Clock::now();
        const std::string stamp = MemoryStamp(held.pid);
        auto it = starting_.find(held.pid);
        const bool followUp = it != starting_.end() && !stamp.empty() && it->second.stamp == stamp &&
                              now - it->second.at < milliseconds(kFollowUpMs) && it->second.expected == path;
        const int fd = held.file.Get();
        const std::string next = Canonical(InterpreterOf([fd](std::uint64_t offset, std::size_t length) {
            std::string s(length, '\0');
            const ssize_t n = ::pread(fd, s.data(), length, static_cast<off_t>(offset));
            s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return s;
        }));
        if (next.empty())
            starting_.erase(held.pid);
        else
            starting_[held.pid] = {stamp, next, now};
        if (starting_.size() > 4096) // processes that ended mid-start
            for (auto s = starting_.begin(); s != starting_.end();)
                s = now - s->second.at > milliseconds(kFollowUpMs) ? starting_.erase(s) : std::next(s);
        return followUp;
    }

    void Ask(Client& c, Held held, FileKey key, const std::string& path)
    {
        const int fd = held.file.Get();
        // A tray program that is stopped cannot answer: as without a tray.
        const char state = StateOf(c.pid);
        if (state == 'T' || state == 't' || !held.pidfd.Valid())
            return Respond(fd, true);
        // One question for one program file: more starts of it wait for the same answer.
        for (auto& [id, q] : questions_)
            if (q.client == c.fd.Get() && q.key == key) {
                if (q.waiting.size() >= kMaxWaitingPerQuestion)
                    return Respond(fd, true);
                q.waiting.push_back(std::move(held));
                return;
            }
        std::size_t open = 0;
        for (const auto& [id, q] : questions_)
            open += q.client == c.fd.Get();
        if (open >= kMaxQuestionsPerUser) {
            Respond(fd, true);
            Send(c, Writer(Type::Note).U8(static_cast<std::uint8_t>(NoteKind::TooManyQuestions)).Text(key.name));
            return;
        }
        Question q;
        q.id = ++lastQuestion_;
        q.client = c.fd.Get();
        q.key = std::move(key);
        q.path = path;
        q.deadline = Clock::now() + milliseconds(options_.deadlineMs);
        q.waiting.push_back(std::move(held));
        const std::uint64_t id = q.id;
        Send(c, Writer(Type::Ask)
                    .U64(id)
                    .Text(q.key.name)
                    .Text(path)
                    .U64(q.key.device)
                    .U64(q.key.inode)
                    .U64(q.key.size)
                    .U32(static_cast<std::uint32_t>(options_.deadlineMs)));
        questions_.emplace(id, std::move(q));
    }

    // Answers every exec a question holds, and forgets the question.
    void Resolve(std::map<std::uint64_t, Question>::iterator it, bool allow)
    {
        for (Held& h : it->second.waiting)
            Respond(h.file.Get(), allow);
        questions_.erase(it);
    }

    void Deadlines(Clock::time_point now)
    {
        for (auto it = questions_.begin(); it != questions_.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            // Never hold a start longer: it goes on, and the guard's tick takes over.
            const std::uint64_t id = it->first;
            const int client = it->second.client;
            const std::string name = it->second.key.name;
            auto next = std::next(it);
            Resolve(it, true);
            it = next;
            if (auto c = clients_.find(client); c != clients_.end())
                Send(*c->second, Writer(Type::Cancel).U64(id).U8(static_cast<std::uint8_t>(CancelReason::Deadline)));
            Log("no answer for %s in time: let start", Shown(name).c_str());
        }
    }

    void LaunchersGone(const std::vector<std::pair<std::uint64_t, std::size_t>>& gone)
    {
        // Highest index first, so that the indexes of the others stay right.
        auto sorted = gone;
        std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a > b; });
        for (const auto& [id, i] : sorted) {
            auto it = questions_.find(id);
            if (it == questions_.end() || i >= it->second.waiting.size())
                continue;
            Respond(it->second.waiting[i].file.Get(), true); // it has ended: nothing starts
            it->second.waiting.erase(it->second.waiting.begin() + static_cast<std::ptrdiff_t>(i));
            if (!it->second.waiting.empty())
                continue;
            const int client = it->second.client;
            questions_.erase(it);
            if (auto c = clients_.find(client); c != clients_.end())
                Send(*c->second, Writer(Type::Cancel).U64(id).U8(static_cast<std::uint8_t>(CancelReason::Gone)));
        }
    }

    void Pings(Clock::time_point now)
    {
        std::vector<int> silent;
        for (auto& [fd, c] : clients_) {
            if (now - c->lastHeard > milliseconds(kPongWithinMs)) {
                silent.push_back(fd);
                continue;
            }
            if (now - c->lastPing >= milliseconds(kPingEveryMs)) {
                c->lastPing = now;
                Send(*c, Writer(Type::Ping).U64(++c->pingSeq));
            }
        }
        for (int fd : silent)
            Drop(fd, "stopped answering");
    }

    void Accept()
    {
        for (;;) {
            UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.Valid())
                return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (clients_.size() >= kMaxClients ||
                ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
                continue;
            auto c = std::make_unique<Client>();
            c->uid = cred.uid;
            c->pid = cred.pid;
            c->fd = std::move(fd);
            const int key = c->fd.Get();
            clients_.emplace(key, std::move(c));
        }
    }

    void ReadClient(int fd)
    {
        auto it = clients_.find(fd);
        if (it == clients_.end())
            return;
        Client& c = *it->second;
        for (;;) {
            char buf[kMaxMessage + 1];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0)
                return Drop(fd, "left");
            if (static_cast<std::size_t>(n) > kMaxMessage)
                return Drop(fd, "sent a message too long");
            c.lastHeard = Clock::now();
            Reader r(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!Handle(c, r))
                return Drop(fd, "sent a message out of place");
        }
    }

    bool Handle(Client& c, Reader& r)
    {
        if (!c.hello) {
            if (r.Kind() != Type::Hello || r.U32() != kVersion || !r.Done())
                return false;
            c.hello = true;
            // One tray program a user: the newest is the one that answers.
            if (auto old = byUid_.find(c.uid); old != byUid_.end() && old->second != c.fd.Get())
                Drop(old->second, "was replaced by a newer one");
            byUid_[c.uid] = c.fd.Get();
            Send(c, Writer(Type::Welcome).U32(kVersion).U32(static_cast<std::uint32_t>(options_.deadlineMs)));
            return true;
        }
        switch (r.Kind()) {
        case Type::ListsBegin:
        case Type::ListItems:
        case Type::ListsEnd:
            if (!c.lists.Take(r))
                return false;
            if (c.lists.Finished()) {
                const std::uint64_t generation = c.lists.Result().generation;
                c.policy.SetLists(std::move(c.lists.Result()));
                Send(c, Writer(Type::ListsTaken).U64(generation));
            }
            return true;
        case Type::Verdict: {
            const std::uint64_t id = r.U64();
            const bool allow = r.Flag();
            if (!r.Done())
                return false;
            auto q = questions_.find(id);
            if (q == questions_.end() || q->second.client != c.fd.Get())
                return true; // late, or not this user's: nothing to do
            c.policy.Remember(q->second.key, allow);
            Resolve(q, allow);
            return true;
        }
        case Type::Pong:
            r.U64();
            return r.Done();
        default: return false;
        }
    }

    bool Send(Client& c, const Writer& w)
    {
        // A client that cannot take a message now is dropped: nothing here waits for one.
        if (::send(c.fd.Get(), w.Bytes().data(), w.Size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(w.Size()))
            return true;
        dropLater_.push_back(c.fd.Get());
        return false;
    }

    void DropLater()
    {
        std::vector<int> fds;
        fds.swap(dropLater_);
        for (int fd : fds)
            Drop(fd, "cannot take messages");
    }

    void Drop(int fd, const char* why)
    {
        auto it = clients_.find(fd);
        if (it == clients_.end())
            return;
        // Whatever it was asked is let start.
        for (auto q = questions_.begin(); q != questions_.end();) {
            auto next = std::next(q);
            if (q->second.client == fd)
                Resolve(q, true);
            q = next;
        }
        if (auto u = byUid_.find(it->second->uid); u != byUid_.end() && u->second == fd)
            byUid_.erase(u);
        if (it->second->hello)
            Log("the tray program of user %u %s", static_cast<unsigned>(it->second->uid), why);
        clients_.erase(it);
    }

    HelperOptions options_;
    UniqueFd fan_, listen_, mountinfo_;
    std::set<std::string> marked_;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::unordered_map<uid_t, int> byUid_;
    std::map<std::uint64_t, Question> questions_;
    std::unordered_map<pid_t, Starting> starting_;
    std::vector<int> dropLater_;
    std::uint64_t lastQuestion_ = 0;
};

} // namespace

int RunHelper(const HelperOptions& options)
{
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    Helper helper(options);
    return helper.Run();
}

} // namespace qav::execguard
