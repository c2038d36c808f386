#include "execguard/linux/helper.h"

#include "execguard/client_registry.h"
#include "execguard/exec_files.h"
#include "execguard/linux/content_check.h"
#include "execguard/linux/fanotify_gate.h"
#include "execguard/linux/mount_table.h"
#include "execguard/linux/served_gates.h"
#include "execguard/policy.h"
#include "execguard/protocol.h"
#include "execguard/question_book.h"
#include "platform/linux/unique_fd.h"
#include "platform/service_notify.h"
#include "process/proc_reading.h"
#include "store/shown_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qav::execguard {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPingEveryMs = 2000;
constexpr int kLookEveryMs = 1000; // for mount namespaces not seen yet
// How long after a start went on (however long it was asked about) the
// file it brings in next is taken as part of it.
constexpr int kFollowUpMs = 5000;
// What one connection may cost a turn of the loop: messages read, and
// connections taken at once; the kernel's events are served between.
constexpr int kMessagesPerTurn = 16;
constexpr int kAcceptsPerTurn = 64;
// Bytes waiting to go to one connection: a tray program slow to read is not
// gone, but one that takes nothing is.
constexpr std::size_t kMaxOutbox = 256u << 10;
// Lists of every connection together, gathered and in use: the rest of the
// helper's memory is small and bounded.
constexpr std::size_t kMaxAllLists = 32u << 20;
// Descriptors kept free for everything but held starts (sockets, tables):
// a quarter of what the system gives, at most this many.
constexpr std::size_t kSpareDescriptors = 64;
// A start waits for its file to be read no longer than this, and no user
// has more starts waiting for reads at once: beyond, they go on and are
// read after.
constexpr int kReadHoldMs = 3000;
// How long the guard waits for a read under way when it stops.
constexpr int kStopWithinMs = 400;
constexpr std::size_t kHeldReadsPerUser = 32;
constexpr uid_t kNobody = static_cast<uid_t>(-1); // whose it is cannot be told
// Processes looked at a second for mount namespaces not seen yet.
constexpr std::size_t kProcessesPerLook = 1024;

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

// Whether a folder may hold the socket: root's, and no other user can
// replace what is in it (nor anything on the way to it).
bool SafeFolder(const std::string& folder, std::string* why)
{
    std::string at;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = folder.find('/', from + 1);
        at = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (at.empty())
            at = "/";
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            *why = at + ": " + std::strerror(errno);
            return false;
        }
        const bool last = slash == std::string::npos;
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            *why = at + " is not a folder of root's";
            return false;
        }
        // Others may write on the way only where the sticky bit keeps them
        // from replacing what is not theirs; never in the socket's own folder.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX))) {
            *why = at + " can be written by other users";
            return false;
        }
        if (last)
            return true;
        from = slash;
    }
}

// Builds users' lists into PolicyLists on a thread of its own, so that the
// loop answering the kernel never indexes a list; the lists in use stay in
// use until the new ones are whole.
class ListsBuilder {
public:
    ListsBuilder()
        : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , thread_([this] { Work(); })
    {
    }
    ~ListsBuilder()
    {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    int Fd() const { return wake_.Get(); }
    // The newest lists of a connection replace any still waiting, in their
    // place: connections take turns, however often one sends.
    void Post(std::uint64_t client, Lists lists)
    {
        {
            std::lock_guard lock(m_);
            if (jobs_.find(client) == jobs_.end())
                turns_.push_back(client);
            jobs_[client] = std::move(lists);
        }
        cv_.notify_one();
    }
    void Forget(std::uint64_t client)
    {
        std::lock_guard lock(m_);
        jobs_.erase(client);
        turns_.erase(std::remove(turns_.begin(), turns_.end(), client), turns_.end());
    }
    // What is built, with nothing for lists that could not be (no memory).
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PolicyLists>>> Take()
    {
        std::uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_.Get(), &n, sizeof n);
        std::lock_guard lock(m_);
        return std::exchange(done_, {});
    }

private:
    void Work()
    {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !turns_.empty(); });
            if (stop_)
                return;
            auto job = jobs_.extract(turns_.front());
            turns_.pop_front();
            lock.unlock();
            std::shared_ptr<const PolicyLists> built;
            try {
                built = std::make_shared<const PolicyLists>(std::move(job.mapped()));
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            done_.emplace_back(job.key(), std::move(built));
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(wake_.Get(), &one, sizeof one);
        }
    }

    UniqueFd wake_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::uint64_t, Lists> jobs_;
    std::deque<std::uint64_t> turns_; // the connections whose lists wait, in order
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PolicyLists>>> done_;
    std::thread thread_;
};

// One connection's socket and what the helper keeps for it.
struct Connection {
    UniqueFd fd;
    UserPolicy policy;
    ListsReader lists;
    std::size_t listBytes = 0; // of the lists in use
    std::deque<std::string> outbox;
    std::size_t outBytes = 0;
    // Starts let go without asking since the last Note: said in one.
    std::uint32_t unasked = 0;
    std::string lastUnasked;
};

// A start waiting for its file to be read, and whose it is.
struct Reading {
    HeldStart start;
    Clock::time_point since;
    std::optional<uid_t> uid;
    std::optional<Account> account; // whose held reads it counts among (AccountOf)
};

// How many reads each account has waiting (nobody's: whose it is cannot be told).
class ReadsByAccount {
public:
    std::size_t Of(std::optional<Account> account) const
    {
        const auto it = counts_.find(account.value_or(kNobody));
        return it == counts_.end() ? 0 : it->second;
    }
    void Add(std::optional<Account> account) { ++counts_[account.value_or(kNobody)]; }
    void Remove(std::optional<Account> account)
    {
        if (const auto it = counts_.find(account.value_or(kNobody)); it != counts_.end() && --it->second == 0)
            counts_.erase(it);
    }

private:
    std::unordered_map<Account, std::size_t> counts_;
};

// A file read after its start went on: who started it, and what.
struct AfterStart {
    std::optional<uid_t> uid;
    std::optional<ProgramFile> file;
};

// A question let go at its deadline whose program still runs: once every
// start it held has ended, the user's window about it has nothing left to
// ask, and is told so.
struct LetGo {
    std::uint64_t client = 0;
    std::uint64_t question = 0;
    std::vector<UniqueFd> processes; // an invalid one has ended
};
// Such questions watched for each connection (the oldest goes first), and
// only those that held a few starts: far fewer descriptors than it may hold
// while asking.
constexpr std::size_t kLetGoPerClient = 8;
constexpr std::size_t kLetGoStarts = 4;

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
        NotifyServiceManager("READY=1");
        const long long watchdogMs = WatchdogIntervalMs();
        Clock::time_point lastWatchdog = Clock::now();
        Clock::time_point lastLook = Clock::now();
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> polled;    // the connection of each client entry
        std::vector<std::uint64_t> heldIndex; // the start of each process entry
        while (!stopRequested) {
            fds.clear();
            polled.clear();
            heldIndex.clear();
            fds.push_back({gate_.Fd(), POLLIN, 0});
            fds.push_back({listen_.Get(), static_cast<short>(clients_.Full() ? 0 : POLLIN), 0});
            fds.push_back({wakePipe[0], POLLIN, 0});
            fds.push_back({builder_->Fd(), POLLIN, 0});
            fds.push_back({content_ ? content_->Fd() : -1, POLLIN, 0});
            fds.push_back({served_->Fd(), POLLIN, 0});
            const std::size_t mountsAt = fds.size();
            for (int fd : mounts_->Watched())
                fds.push_back({fd, POLLPRI, 0});
            const std::size_t clientsAt = fds.size();
            for (auto& [serial, c] : connections_) {
                fds.push_back({c->fd.Get(), static_cast<short>(POLLIN | (c->outbox.empty() ? 0 : POLLOUT)), 0});
                polled.push_back(serial);
            }
            const std::size_t heldAt = fds.size();
            for (std::uint64_t start : questions_.HeldStarts()) {
                const auto h = held_.find(start);
                if (h == held_.end())
                    continue;
                fds.push_back({h->second.pidfd.Get(), POLLIN, 0});
                heldIndex.push_back(start);
            }
            const std::size_t letGoAt = fds.size();
            for (LetGo& g : letGo_)
                for (UniqueFd& p : g.processes)
                    fds.push_back({p.Get(), POLLIN, 0}); // -1 for one ended: not polled
            const int n = ::poll(fds.data(), fds.size(), NextTimeoutMs(watchdogMs, lastWatchdog));
            if (n < 0 && errno != EINTR)
                break;
            // The kernel first, every turn: every start on the machine waits on it.
            ServeKernel();
            if (content_ && content_->Follow())
                ForgetAllowed();
            if (fds[2].revents & POLLIN) {
                char c[16];
                [[maybe_unused]] const ssize_t r = ::read(wakePipe[0], c, sizeof c);
            }
            if (fds[3].revents & POLLIN)
                ListsBuilt();
            if (fds[4].revents & POLLIN) {
                ContentRead();
                ServeKernel();
            }
            if (fds[5].revents & POLLIN)
                for (ServedGates::Start& s : served_->Take())
                    DecideServed(s);
            for (std::size_t i = mountsAt; i < clientsAt; ++i)
                if (fds[i].revents & (POLLPRI | POLLERR))
                    mounts_->Changed(fds[i].fd);
            mountsWaiting_ = mounts_->MarkWaiting();
            if (fds[1].revents & POLLIN)
                Accept();
            for (std::size_t i = clientsAt; i < heldAt; ++i) {
                const std::uint64_t serial = polled[i - clientsAt];
                if (fds[i].revents & POLLOUT)
                    Flush(serial);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ReadClient(serial);
                    ServeKernel();
                }
            }
            for (std::size_t i = heldAt; i < letGoAt; ++i)
                if (fds[i].revents)
                    StartGone(heldIndex[i - heldAt]);
            LetGoEnded(fds, letGoAt);
            const auto now = Clock::now();
            Deadlines(now);
            if (content_)
                SlowReads(now);
            Pings(now);
            if (refusedUnjudged_ > 0 && now - refusedUnjudgedTold_ >= std::chrono::seconds(1)) {
                refusedUnjudgedTold_ = now; // the rest of a burst, told a second after
                Log("refused %zu more start(s) that could not be judged", std::exchange(refusedUnjudged_, 0));
            }
            SendNotes();
            DropLater();
            if (now - lastLook >= milliseconds(kLookEveryMs)) {
                mounts_->LookForNamespaces(kProcessesPerLook);
                lastLook = now;
            }
            if (watchdogMs > 0 && now - lastWatchdog >= milliseconds(watchdogMs)) {
                NotifyServiceManager("WATCHDOG=1");
                lastWatchdog = now;
            }
        }
        if (refusedUnjudged_ > 0)
            Log("refused %zu more start(s) that could not be judged", std::exchange(refusedUnjudged_, 0));
        Log("stopping: every program held is let start");
        // Closing the group lets every start still held go on.
        gate_.Close();
        // A read the kernel holds (a filesystem whose server does not
        // answer) ends only with the process: it is not waited for.
        const bool servedEnded = served_->Stop(milliseconds(kStopWithinMs));
        if (!servedEnded || (content_ && !content_->Stop(milliseconds(kStopWithinMs)))) {
            if (content_)
                content_->Flush();
            Log("a filesystem's server holds the guard in the kernel: stopping without waiting for it");
            std::_Exit(0);
        }
        return 0;
    }

private:
    bool SetUp()
    {
        RaiseDescriptorLimit();
        if (options_.loader.empty()) // the machine's loader is the one this program runs with
            if (const UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); self.Valid())
                if (const NextFile next = NextOfProgram(self.Get()); !next.script)
                    options_.loader = next.path;
        // The database first: no start waits while it is read.
        if (options_.content) {
            // Failing closed, every file the reader reads at all is read before it starts.
            content_ = std::make_unique<ContentCheck>(
                options_.database, options_.cache,
                options_.failClosed ? ContentCheck::kLaterLimit : options_.contentLimit);

            Log("judging program files by %zu virus signatures of %s", content_->Signatures(),
                ShownName(content_->Folder().string()).c_str());
        }
        if (options_.failClosed)
            Log("failing closed: a start that cannot be judged in time is refused");
        std::string why;
        if (!gate_.Open(&why)) {
            Log("%s", why.c_str());
            return false;
        }
        if (!options_.testRoot.empty()) {
            char real[PATH_MAX];
            if (!::realpath(options_.testRoot.c_str(), real) || !gate_.MarkFilesystem(real)) {
                Log("cannot watch %s: %s", ShownName(options_.testRoot).c_str(), std::strerror(errno));
                return false;
            }
            options_.testRoot = real;
        }
        served_ = std::make_unique<ServedGates>([](const std::string& line) { Log("%s", line.c_str()); });
        mounts_ = std::make_unique<MountTable>(
            gate_, options_.testRoot,
            [this](uid_t owner, const std::string& root, const std::string& point, std::uint64_t id) {
                served_->Mark(owner, root, point, id);
            },
            [this](const std::map<dev_t, uid_t>& ours) { served_->Ours(ours); });
        mounts_->LookForNamespaces(SIZE_MAX);
        if (!Listen())
            return false;
        builder_ = std::make_unique<ListsBuilder>();
        Log("watching program starts; answering at %s", ShownName(options_.socket).c_str());
        return true;
    }

    // Every start read costs descriptors: as many as the system allows.
    void RaiseDescriptorLimit()
    {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
            return;
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        descriptorLimit_ = files.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(files.rlim_cur);
    }

    bool Listen()
    {
        const std::string& path = options_.socket;
        if (path.empty() || path[0] != '/' || path.size() >= sizeof(sockaddr_un::sun_path)) {
            Log("the socket path must be absolute and shorter than %zu bytes: %s", sizeof(sockaddr_un::sun_path),
                ShownName(path).c_str());
            return false;
        }
        const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
        ::mkdir(folder.c_str(), 0755); // systemd makes it under /run
        std::string why;
        if (!SafeFolder(folder, &why)) {
            Log("will not answer in %s: %s", ShownName(folder).c_str(), ShownName(why).c_str());
            return false;
        }
        // Only a socket left by an earlier run goes; anything else stays.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                Log("%s is there and is not a socket: left alone", ShownName(path).c_str());
                return false;
            }
            ::unlink(path.c_str());
        }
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
            Log("cannot listen at %s: %s", ShownName(path).c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

    int NextTimeoutMs(long long watchdogMs, Clock::time_point lastWatchdog) const
    {
        const auto now = Clock::now();
        auto next = now + milliseconds(kPingEveryMs);
        if (const auto deadline = questions_.NextDeadline())
            next = std::min(next, *deadline);
        if (watchdogMs > 0)
            next = std::min(next, lastWatchdog + milliseconds(watchdogMs));
        if (mountsWaiting_)
            next = std::min(next, now + milliseconds(MountTable::kRereadMs));
        for (const auto& [id, r] : reading_)
            next = std::min(next, r.since + milliseconds(kReadHoldMs));
        const auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, kLookEveryMs));
    }

    // Reads the starts waiting, no more than there are descriptors for.
    void ServeKernel()
    {
        const std::size_t spare = std::min(kSpareDescriptors, descriptorLimit_ / 4);
        // A start held for a read costs one more: the reader's copy; so does a read after a start.
        const std::size_t used = spare + connections_.size() + mounts_->Namespaces() + LetGoDescriptors() +
                                 held_.size() * FanotifyGate::kDescriptorsPerEvent +
                                 reading_.size() * (FanotifyGate::kDescriptorsPerEvent + 2) + readAfter_.size() * 2 +
                                 served_->MostDescriptors();
        if (used >= descriptorLimit_)
            return; // the held ones must go first: they end at their deadline
        // The kernel makes every event's descriptors at once, and deciding one
        // may copy two more for the reader before the next is decided.
        const std::size_t perStart = FanotifyGate::kDescriptorsPerEvent + (content_ ? 2 : 0);
        const std::size_t room = (descriptorLimit_ - used) / perStart;
        const bool same = gate_.Read(room, [this](HeldStart start) {
            try {
                Decide(start);
            } catch (const std::bad_alloc&) {
                gate_.Respond(start, true); // no memory to decide with: as without the guard
            }
        });
        if (!same) {
            Log("the kernel speaks another fanotify version: stopping");
            stopRequested = 1;
        }
    }

    // One program file about to start. What it holds is judged first: from
    // its remembered signature at once, else read off this loop while the
    // start waits. The kernel is answered first; then the user hears of it.
    void Decide(HeldStart& start)
    {
        if (start.pid == ::getpid())
            return gate_.Respond(start, true);
        // Who starts it, read once while the process is held.
        const auto uid = RealUidOf(start.pidfd.Get(), start.pid);
        ContentVerdict content;
        if (content_) {
            const auto known = content_->Known(start.file.Get());
            if (!known)
                return ReadFirst(start, uid);
            content = *known;
            if (content.kind == ContentVerdict::Kind::Unread) {
                if (options_.failClosed)
                    return RefuseUnjudged(start, "too large to read");
                if (!ReadAfter(start, uid))
                    return RefuseUnjudged(start, "too many of its user's programs wait to be read");
            }
        }
        DecideByName(start, content, uid);
    }

    // A start that would go on unjudged: where it could never be read after
    // (its user has too many reads waiting already), or the guard fails
    // closed. Refused, never forgotten; the journal hears of it (a line a
    // second at most). `file`: where it was looked at already.
    void RefuseUnjudged(HeldStart& start, const char* why, const std::optional<ProgramFile>* file = nullptr)
    {
        gate_.Respond(start, false);
        ++refusedUnjudged_;
        const auto now = Clock::now();
        if (now - refusedUnjudgedTold_ < std::chrono::seconds(1))
            return;
        refusedUnjudgedTold_ = now;
        const auto looked = file ? *file : ProgramFileOf(start);
        Log("refused %zu start(s) that could not be judged (the last: %s: %s)", std::exchange(refusedUnjudged_, 0),
            looked ? ShownName(looked->path.empty() ? looked->key.name : looked->path).c_str() : "?", why);
    }

    // A start on a filesystem a user's server serves, of that user's own:
    // judged by name alone (what it holds is its server's to say), with
    // what was looked at of it on its group's thread.
    void DecideServed(ServedGates::Start& s)
    {
        if (options_.failClosed)
            return RefuseUnjudged(s.start, "what a user's filesystem serves is not read", &s.file);
        try {
            DecideByName(s.start, ContentVerdict{}, s.uid, &s);
        } catch (const std::bad_alloc&) {
            gate_.Respond(s.start, true);
        }
    }

    // The lists of the user's tray program, where they are in use.
    std::shared_ptr<const PolicyLists> ListsOf(std::optional<uid_t> uid) const
    {
        const auto serial = uid ? clients_.OfUser(*uid) : std::nullopt;
        const auto it = serial ? connections_.find(*serial) : connections_.end();
        return it != connections_.end() && it->second->policy.Active() ? it->second->policy.InUse() : nullptr;
    }

    // The start waits while its file is read (and judged by the user's own
    // viruses too), up to a bound of held reads a user, so that one user's
    // large programs hold nobody else's start long.
    void ReadFirst(HeldStart& start, std::optional<uid_t> uid)
    {
        UniqueFd copy(::fcntl(start.file.Get(), F_DUPFD_CLOEXEC, 0));
        const std::uint64_t id = ++lastStart_;
        const auto account = AccountOf(start.pidfd.Get(), start.pid);
        // Its process too: the reader holds a writer off until it runs the program.
        ContentCheck::Read read{id, std::move(copy), true, {}, start.pid, ExecStampOf(start.pid), ListsOf(uid), uid,
                                account};
        read.process.Reset(::fcntl(start.pidfd.Get(), F_DUPFD_CLOEXEC, 0));
        if (heldReads_.Of(account) >= kHeldReadsPerUser || !read.fd.Valid() ||
            content_->Post(std::move(read)) != ContentCheck::Posted::Read) {
            if (options_.failClosed)
                return RefuseUnjudged(start, "too many of its user's programs wait to be read");
            if (!ReadAfter(start, uid))
                return RefuseUnjudged(start, "too many of its user's programs wait to be read");
            return DecideByName(start, {}, uid);
        }
        heldReads_.Add(account);
        reading_.emplace(id, Reading{std::move(start), Clock::now(), uid, account});
    }

    // Read after the start goes on: its processes are ended if it proves a
    // virus. False where it cannot be (the reader bounds such reads a user,
    // as held ones are).
    bool ReadAfter(const HeldStart& start, std::optional<uid_t> uid)
    {
        UniqueFd copy(::fcntl(start.file.Get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.Valid())
            return false;
        const std::uint64_t id = ++lastStart_;
        ContentCheck::Read read{id,           std::move(copy), false, {}, start.pid, ExecStampOf(start.pid),
                                ListsOf(uid), uid, AccountOf(start.pidfd.Get(), start.pid)};
        read.process.Reset(::fcntl(start.pidfd.Get(), F_DUPFD_CLOEXEC, 0));
        if (content_->Post(std::move(read)) == ContentCheck::Posted::Full)
            return false;
        readAfter_.emplace(id, AfterStart{uid, ProgramFileOf(start)});
        return true;
    }

    void Forget(std::unordered_map<std::uint64_t, Reading>::iterator it)
    {
        heldReads_.Remove(it->second.account);
        reading_.erase(it);
    }

    // Reads the reader finished.
    void ContentRead()
    {
        for (ContentCheck::Done& d : content_->Take()) {
            if (const auto it = reading_.find(d.id); it != reading_.end()) {
                HeldStart start = std::move(it->second.start);
                const auto uid = it->second.uid;
                Forget(it);
                if (d.verdict.kind == ContentVerdict::Kind::Unread) {
                    if (options_.failClosed) {
                        RefuseUnjudged(start, "it could not be read");
                        continue;
                    }
                    // Changed, or grown past what is read first, since its
                    // start was asked about: read after it starts, as a
                    // program too large to read first is.
                    if (!ReadAfter(start, uid)) {
                        RefuseUnjudged(start, "too many of its user's programs wait to be read");
                        continue;
                    }
                }
                if (d.verdict.kind != ContentVerdict::Kind::Virus) {
                    DecideByName(start, d.verdict, uid);
                    continue;
                }
                const auto file = ProgramFileOf(start);
                gate_.Respond(start, false);
                Refused(uid, file, d.verdict.virus, std::nullopt);
                continue;
            }
            const auto after = readAfter_.find(d.id);
            if (after == readAfter_.end())
                continue;
            const AfterStart a = std::move(after->second);
            readAfter_.erase(after);
            if (d.verdict.kind != ContentVerdict::Kind::Virus)
                continue;
            std::size_t ended = d.ended;
            if (!d.endedTried && a.file && (!d.verdict.usersOwn || a.uid)) // let go on after the reader looked
                ended = EndProcessesRunning(a.file->key.device, a.file->key.inode,
                                            d.verdict.usersOwn ? a.uid : std::nullopt);
            Refused(a.uid, a.file, d.verdict.virus, ended);
        }
    }

    // Starts held for a read longer than the bound go on; the read goes on.
    void SlowReads(Clock::time_point now)
    {
        for (auto it = reading_.begin(); it != reading_.end();) {
            if (now - it->second.since < milliseconds(kReadHoldMs)) {
                ++it;
                continue;
            }
            const auto next = std::next(it);
            HeldStart start = std::move(it->second.start);
            const auto uid = it->second.uid;
            if (options_.failClosed) {
                Forget(it);
                RefuseUnjudged(start, "its read took too long");
                it = next;
                continue;
            }
            content_->LetGo(it->first);
            readAfter_.emplace(it->first, AfterStart{uid, ProgramFileOf(start)});
            Forget(it);
            DecideByName(start, {}, uid);
            it = next;
        }
    }

    void DecideByName(HeldStart& start, const ContentVerdict& content, std::optional<uid_t> uid,
                      const ServedGates::Start* served = nullptr)
    {
        const auto serial = uid ? clients_.OfUser(*uid) : std::nullopt;
        const auto it = serial ? connections_.find(*serial) : connections_.end();
        // Nobody of that user's asks: as without the guard.
        if (it == connections_.end())
            return Allow(start, content);
        Connection& c = *it->second;
        if (!c.policy.Active())
            return Allow(start, content); // the anti-virus is off
        // A signature of one of the user's own viruses: judged by them (read off the loop).
        if (content.kind == ContentVerdict::Kind::Clean && content.signature && !content.judgedForUser &&
            c.policy.InUse()->MayBeVirus(*content.signature))
            return ReadFirst(start, uid);
        if (start.pid == clients_.PidOf(*serial))
            return Allow(start, content); // the tray program's own
        // Where no name can be had at all, the start goes on: the tick, which
        // ends a listed program once it runs, takes over.
        const auto file = served ? served->file : ProgramFileOf(start);
        if (!file)
            return gate_.Respond(start, true);
        // The file the same start brings in (a script's interpreter, the
        // loader) is part of that start; an ELF loader is never asked about
        // on its own (its program may have started with no event at all).
        const bool followUp = c.policy.AskBeforeRun() &&
                              (FollowUp(start, file->path, served != nullptr) || MachineLoader(file->key));
        switch (c.policy.Decide(file->key, followUp)) {
        case Decision::Allow: return Allow(start, content);
        case Decision::Deny:
            gate_.Respond(start, false);
            Send(*serial, Encode(BlockedMsg{file->key.name, file->path}));
            Log("blocked %s (%s)", ShownName(file->key.name).c_str(), ShownName(file->path).c_str());
            return;
        case Decision::Ask: return Ask(*serial, start, *file);
        }
    }

    // Lets the start go on; where the file is known clean and every user
    // whose lists are in use allows it, its later starts are not held at
    // all. The kernel's mark is on the file, not on a name: so only a file
    // of one name that only root may change, whatever name it has.
    void Allow(HeldStart& start, const ContentVerdict& content)
    {
        gate_.Respond(start, true);
        if (!ignoring_ || content.kind != ContentVerdict::Kind::Clean || !content.remembered)
            return;
        struct stat st {};
        if (::fstat(start.file.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
            st.st_nlink != 1)
            return;
        // What it brings in starts with it, with no event of its own to tie
        // the two: only a program that names the machine's loader (never a
        // question of its own), or nothing, is passed over. A script's
        // interpreter would be asked about alone.
        const NextFile next = NextOfProgram(start.file.Get());
        if (next.script || (!next.path.empty() && next.path != options_.loader))
            return;
        std::optional<ProgramFile> file;
        for (auto& [serial, c] : connections_) {
            if (!c->policy.Active())
                continue;
            if (!content.signature || c->policy.InUse()->MayBeVirus(*content.signature))
                return;
            if (!file && !(file = ProgramFileOf(start)))
                return;
            if (c->policy.Decide(file->key, MachineLoader(file->key)) != Decision::Allow)
                return;
        }
        if (gate_.Ignore(start.file.Get()))
            return;
        if (errno == ENOSPC) { // as many marks as the kernel keeps: begin again
            gate_.ForgetIgnored();
            return;
        }
        Log("the kernel keeps no marks of files known clean (%s): every start is held", std::strerror(errno));
        ignoring_ = false;
    }

    // What may have been allowed changed: every start is held again.
    void ForgetAllowed()
    {
        if (ignoring_)
            gate_.ForgetIgnored();
    }

    // The journal hears of a virus refused, and the user whose process
    // started it, when that user's tray program is there.
    void Refused(std::optional<uid_t> uid, const std::optional<ProgramFile>& file, const std::string& virus,
                 std::optional<std::size_t> ended)
    {
        const std::string name = file ? file->key.name : std::string();
        const std::string path = file ? file->path : std::string();
        if (ended)
            Log("ended %zu process(es) of %s (%s), read after it started: the virus %s", *ended,
                ShownName(name).c_str(), ShownName(path).c_str(), ShownName(virus).c_str());
        else
            Log("refused %s (%s): the virus %s", ShownName(name).c_str(), ShownName(path).c_str(),
                ShownName(virus).c_str());
        if (const auto serial = uid ? clients_.OfUser(*uid) : std::nullopt)
            if (connections_.count(*serial))
                Send(*serial, Encode(VirusRefusedMsg{name, path, virus}));
    }

    // Whether the file is the machine's loader: the very file its path names
    // now (looked at again at most once a second, after an upgrade put
    // another in its place). Only root can change what that path names.
    bool MachineLoader(const FileKey& key)
    {
        if (options_.loader.empty())
            return false;
        if (key.device == loaderId_.first && key.inode == loaderId_.second)
            return true;
        const auto now = Clock::now();
        if (now - loaderLooked_ < milliseconds(1000))
            return false;
        loaderLooked_ = now;
        struct stat st {};
        if (::stat(options_.loader.c_str(), &st) != 0)
            return false;
        loaderId_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        return key.device == loaderId_.first && key.inode == loaderId_.second;
    }

    // Whether this file is the interpreter or loader that the same start of
    // a program brings in, as the file before it named; remembers what this
    // file brings in next.
    // `unread`: nothing of the file may be read (what it brings in next is not known).
    bool FollowUp(const HeldStart& start, const std::string& path, bool unread)
    {
        const auto now = Clock::now();
        const std::string stamp = ExecStampOf(start.pid);
        auto it = starting_.find(start.pid);
        const bool followUp = it != starting_.end() && !stamp.empty() && it->second.stamp == stamp &&
                              now - it->second.at < milliseconds(kFollowUpMs) && it->second.expected == path;
        const std::string next = unread ? std::string() : CanonicalPath(NextOfProgram(start.file.Get()).path);
        if (next.empty())
            starting_.erase(start.pid);
        else
            starting_[start.pid] = {stamp, next, now};
        if (starting_.size() > 4096) // processes that ended mid-start
            for (auto s = starting_.begin(); s != starting_.end();)
                s = now - s->second.at > milliseconds(kFollowUpMs) ? starting_.erase(s) : std::next(s);
        return followUp;
    }

    void Ask(std::uint64_t serial, HeldStart& start, const ProgramFile& file)
    {
        // A tray program that is stopped cannot answer: as without a tray.
        const char state = StateLetterOf(clients_.PidOf(serial));
        if (state == 'T' || state == 't' || !start.pidfd.Valid())
            return gate_.Respond(start, true);
        const std::uint64_t id = ++lastStart_;
        const auto asked = questions_.Ask(serial, file.key, file.path, id,
                                          Clock::now() + milliseconds(options_.deadlineMs));
        switch (asked.asked) {
        case QuestionBook::Asked::Full: {
            gate_.Respond(start, true);
            if (const auto c = connections_.find(serial); c != connections_.end()) {
                ++c->second->unasked;
                c->second->lastUnasked = file.key.name;
            }
            return;
        }
        case QuestionBook::Asked::Crowded: return gate_.Respond(start, true);
        case QuestionBook::Asked::Joined: held_.emplace(id, std::move(start)); return;
        case QuestionBook::Asked::Opened:
            held_.emplace(id, std::move(start));
            AskMsg m;
            m.question = asked.question;
            m.name = file.key.name;
            m.path = file.path;
            m.device = file.key.device;
            m.inode = file.key.inode;
            m.size = file.key.size;
            m.deadlineMs = static_cast<std::uint32_t>(options_.deadlineMs);
            Send(serial, Encode(m));
            return;
        }
    }

    // Answers every start a closed question held.
    void Release(const QuestionBook::Closed& q, bool allow)
    {
        for (std::uint64_t start : q.starts)
            if (auto h = held_.find(start); h != held_.end()) {
                // What it brings in next comes after the answer, however long
                // the user took; a start refused brings in nothing.
                if (const auto s = starting_.find(h->second.pid); s != starting_.end()) {
                    if (allow)
                        s->second.at = Clock::now();
                    else
                        starting_.erase(s);
                }
                gate_.Respond(h->second, allow);
                held_.erase(h);
            }
    }

    void Deadlines(Clock::time_point now)
    {
        for (const auto& q : questions_.Due(now)) {
            LetGo watch{q.client, q.question, {}};
            if (q.starts.size() <= kLetGoStarts)
                for (std::uint64_t start : q.starts)
                    if (const auto h = held_.find(start); h != held_.end())
                        if (UniqueFd p(::fcntl(h->second.pidfd.Get(), F_DUPFD_CLOEXEC, 0)); p.Valid())
                            watch.processes.push_back(std::move(p));
            // Never hold a start longer: it goes on, and the guard's tick takes over.
            Release(q, true);
            Send(q.client, Encode(CancelMsg{q.question, CancelReason::Deadline}));
            Log("no answer for %s in time: let start", ShownName(q.key.name).c_str());
            if (watch.processes.empty())
                continue;
            if (std::count_if(letGo_.begin(), letGo_.end(), [&](const LetGo& g) { return g.client == q.client; }) >=
                static_cast<std::ptrdiff_t>(kLetGoPerClient))
                letGo_.erase(std::find_if(letGo_.begin(), letGo_.end(),
                                          [&](const LetGo& g) { return g.client == q.client; }));
            letGo_.push_back(std::move(watch));
        }
    }

    // Programs let start at a deadline that ended (their entries from
    // `from` on in `fds`): a question whose programs all ended is gone.
    // Found by descriptor: a connection dropped since the poll took its own.
    void LetGoEnded(const std::vector<pollfd>& fds, std::size_t from)
    {
        std::vector<int> ended;
        for (std::size_t i = from; i < fds.size(); ++i)
            if (fds[i].revents)
                ended.push_back(fds[i].fd);
        if (ended.empty())
            return;
        for (LetGo& g : letGo_)
            for (UniqueFd& p : g.processes)
                if (p.Valid() && std::find(ended.begin(), ended.end(), p.Get()) != ended.end())
                    p.Reset();
        for (auto g = letGo_.begin(); g != letGo_.end();) {
            if (std::any_of(g->processes.begin(), g->processes.end(), [](const UniqueFd& p) { return p.Valid(); })) {
                ++g;
                continue;
            }
            Send(g->client, Encode(CancelMsg{g->question, CancelReason::Gone}));
            g = letGo_.erase(g);
        }
    }

    std::size_t LetGoDescriptors() const
    {
        std::size_t n = 0;
        for (const LetGo& g : letGo_)
            n += g.processes.size();
        return n;
    }

    void StartGone(std::uint64_t start)
    {
        const auto h = held_.find(start);
        if (h == held_.end())
            return;
        gate_.Respond(h->second, true); // it has ended: nothing starts
        held_.erase(h);
        if (const auto q = questions_.StartGone(start))
            Send(q->client, Encode(CancelMsg{q->question, CancelReason::Gone}));
    }

    void Pings(Clock::time_point now)
    {
        for (std::uint64_t serial : clients_.Silent(now))
            Drop(serial, "stopped answering");
        for (const auto& [serial, seq] : clients_.PingsDue(now))
            Send(serial, Encode(PingMsg{seq}));
    }

    // Starts let go without asking, told once a turn.
    void SendNotes()
    {
        for (auto& [serial, c] : connections_)
            if (c->unasked) {
                NoteMsg m;
                m.count = std::exchange(c->unasked, 0);
                m.name = std::exchange(c->lastUnasked, {});
                Send(serial, Encode(m));
            }
    }

    void Accept()
    {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.Valid())
                return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
                continue;
            const auto serial = clients_.Admit(cred.uid, cred.pid, Clock::now());
            if (!serial)
                continue; // no slot in that user's share: closed
            auto c = std::make_unique<Connection>();
            c->fd = std::move(fd);
            connections_.emplace(*serial, std::move(c));
        }
    }

    void ReadClient(std::uint64_t serial)
    {
        for (int i = 0; i < kMessagesPerTurn; ++i) {
            const auto it = connections_.find(serial);
            if (it == connections_.end())
                return;
            Connection& c = *it->second;
            char buf[kMaxMessage + 1];
            const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0)
                return Drop(serial, "left");
            if (static_cast<std::size_t>(n) > kMaxMessage)
                return Drop(serial, "sent a message too long");
            clients_.Heard(serial, Clock::now());
            bool ok = false;
            try {
                ok = Handle(serial, c, std::string_view(buf, static_cast<std::size_t>(n)));
            } catch (const std::bad_alloc&) {
                return Drop(serial, "sent more than the memory holds");
            }
            if (!ok)
                return Drop(serial, "sent a message out of place, or too much");
        }
    }

    std::size_t AllListBytes() const
    {
        std::size_t all = 0;
        for (const auto& [serial, c] : connections_)
            all += c->listBytes + c->lists.Bytes();
        return all;
    }

    bool Handle(std::uint64_t serial, Connection& c, std::string_view packet)
    {
        if (!clients_.SaidHello(serial)) {
            const auto hello = Decode<HelloMsg>(packet);
            if (!hello || hello->version != kVersion)
                return false;
            // One tray program a user: the newest is the one that answers.
            if (const auto older = clients_.Hello(serial))
                Drop(*older, "was replaced by a newer one");
            Send(serial, Encode(WelcomeMsg{kVersion, static_cast<std::uint32_t>(options_.deadlineMs),
                                           options_.failClosed}));
            return true;
        }
        Reader r(packet);
        switch (r.Kind()) {
        case Type::ListsBegin:
        case Type::ListItems:
        case Type::ListsEnd:
            if (!c.lists.Take(r) || AllListBytes() > kMaxAllLists)
                return false;
            if (c.lists.Finished()) {
                c.listBytes = c.lists.Bytes();
                builder_->Post(serial, std::move(c.lists.Result()));
                c.lists = ListsReader();
            }
            return true;
        case Type::Verdict: {
            const auto v = Decode<VerdictMsg>(packet);
            if (!v)
                return false;
            if (const auto q = questions_.Answer(serial, v->question)) {
                c.policy.Remember(q->key, v->allow);
                Release(*q, v->allow);
            }
            return true; // late, or not this connection's: nothing to do
        }
        case Type::Pong: return Decode<PongMsg>(packet).has_value();
        default: return false;
        }
    }

    // Lists made ready off the loop: in use from now on.
    void ListsBuilt()
    {
        for (auto& [serial, built] : builder_->Take()) {
            const auto it = connections_.find(serial);
            if (it == connections_.end())
                continue;
            if (!built) {
                Drop(serial, "sent lists larger than the memory holds");
                continue;
            }
            const std::uint64_t generation = built->Generation();
            it->second->policy.Install(std::move(built));
            ForgetAllowed();
            Send(serial, Encode(ListsTakenMsg{generation}));
        }
    }

    void Send(std::uint64_t serial, std::string message)
    {
        const auto it = connections_.find(serial);
        if (it == connections_.end())
            return;
        Connection& c = *it->second;
        if (c.outbox.empty() &&
            ::send(c.fd.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                static_cast<ssize_t>(message.size()))
            return;
        if (c.outbox.empty() && errno != EAGAIN && errno != EWOULDBLOCK) {
            dropLater_.push_back(serial);
            return;
        }
        // Nothing here waits for a reader: kept until it can take it, within a bound.
        c.outBytes += message.size();
        c.outbox.push_back(std::move(message));
        if (c.outBytes > kMaxOutbox)
            dropLater_.push_back(serial);
    }

    void Flush(std::uint64_t serial)
    {
        const auto it = connections_.find(serial);
        if (it == connections_.end())
            return;
        Connection& c = *it->second;
        while (!c.outbox.empty()) {
            const std::string& m = c.outbox.front();
            const ssize_t n = ::send(c.fd.Get(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n != static_cast<ssize_t>(m.size())) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    dropLater_.push_back(serial);
                return;
            }
            c.outBytes -= m.size();
            c.outbox.pop_front();
        }
    }

    void DropLater()
    {
        for (std::uint64_t serial : std::exchange(dropLater_, {}))
            Drop(serial, "cannot take messages");
    }

    void Drop(std::uint64_t serial, const char* why)
    {
        const auto it = connections_.find(serial);
        if (it == connections_.end())
            return;
        // Whatever it was asked is let start.
        for (const auto& q : questions_.OfClient(serial))
            Release(q, true);
        letGo_.erase(std::remove_if(letGo_.begin(), letGo_.end(), [&](const LetGo& g) { return g.client == serial; }),
                     letGo_.end());
        if (clients_.SaidHello(serial))
            Log("the tray program of user %u %s", static_cast<unsigned>(clients_.UidOf(serial)), why);
        builder_->Forget(serial);
        clients_.Remove(serial);
        connections_.erase(it);
    }

    HelperOptions options_;
    std::unique_ptr<ContentCheck> content_;
    std::unique_ptr<ServedGates> served_;
    FanotifyGate gate_;
    std::unique_ptr<MountTable> mounts_;
    UniqueFd listen_;
    std::unique_ptr<ListsBuilder> builder_;
    ClientRegistry clients_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    QuestionBook questions_;
    std::unordered_map<std::uint64_t, HeldStart> held_; // by start number
    std::unordered_map<std::uint64_t, Reading> reading_; // by start number
    ReadsByAccount heldReads_;
    std::size_t refusedUnjudged_ = 0; // since the last line of them
    Clock::time_point refusedUnjudgedTold_{};
    std::unordered_map<std::uint64_t, AfterStart> readAfter_;
    bool ignoring_ = true; // files known clean and allowed raise no event
    std::unordered_map<pid_t, Starting> starting_;
    std::deque<LetGo> letGo_;
    std::pair<std::uint64_t, std::uint64_t> loaderId_{0, 0}; // the machine's loader: device, inode
    Clock::time_point loaderLooked_{};
    std::vector<std::uint64_t> dropLater_;
    std::uint64_t lastStart_ = 0;
    std::size_t descriptorLimit_ = 1024;
    bool mountsWaiting_ = false; // a namespace's table changed and waits to be read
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
