#include "execguard/linux/helper.h"

#include "execguard/client_registry.h"
#include "execguard/client_socket.h"
#include "execguard/exec_files.h"
#include "execguard/linux/connections.h"
#include "execguard/linux/content_check.h"
#include "execguard/linux/fanotify_gate.h"
#include "execguard/linux/guard_socket.h"
#include "execguard/linux/lists_builder.h"
#include "execguard/linux/mount_table.h"
#include "execguard/linux/served_gates.h"
#include "execguard/linux/start_chain.h"
#include "execguard/linux/unanswered_questions.h"
#include "execguard/policy.h"
#include "execguard/protocol.h"
#include "execguard/question_book.h"
#include "execguard/read_book.h"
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
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// Lists of every connection together, gathered and in use: the rest of the
// helper's memory is small and bounded.
constexpr std::size_t kMaxAllLists = 32u << 20;
// Descriptors kept free for everything but held starts (sockets, tables):
// a quarter of what the system gives, at most this many.
constexpr std::size_t kSpareDescriptors = 64;
// How long the guard waits for a read under way when it stops.
constexpr int kStopWithinMs = 400;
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

class Helper {
public:
    explicit Helper(const HelperOptions& o)
        : options_(o)
        , connections_([this](std::uint64_t serial) { Dropping(serial); },
                       [](const std::string& line) { Log("%s", line.c_str()); })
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
            fds.push_back({listening_.Get(), static_cast<short>(connections_.Full() ? 0 : POLLIN), 0});
            fds.push_back({wakePipe[0], POLLIN, 0});
            fds.push_back({builder_->Fd(), POLLIN, 0});
            fds.push_back({content_ ? content_->Fd() : -1, POLLIN, 0});
            fds.push_back({served_->Fd(), POLLIN, 0});
            const std::size_t mountsAt = fds.size();
            for (int fd : mounts_->Watched())
                fds.push_back({fd, POLLPRI, 0});
            const std::size_t clientsAt = fds.size();
            connections_.Poll(fds, polled);
            const std::size_t heldAt = fds.size();
            for (std::uint64_t start : questions_.HeldStarts()) {
                const auto h = starts_.find(start);
                if (h == starts_.end())
                    continue;
                fds.push_back({h->second.held.pidfd.Get(), POLLIN, 0});
                heldIndex.push_back(start);
            }
            const std::size_t unansweredAt = fds.size();
            unanswered_.Poll(fds);
            const int n = ::poll(fds.data(), fds.size(), NextTimeoutMs(watchdogMs, lastWatchdog));
            if (n < 0 && errno != EINTR)
                break;
            // The kernel first, every turn: every start on the machine waits on it.
            ServeKernel();
            if (content_ && content_->ReloadDatabaseIfChanged())
                ForgetAllowed();
            if (fds[2].revents & POLLIN) {
                char c[16];
                [[maybe_unused]] const ssize_t r = ::read(wakePipe[0], c, sizeof c);
            }
            if (fds[3].revents & POLLIN)
                ListsBuilt();
            if (fds[4].revents & POLLIN) {
                ReadsFinished();
                ServeKernel();
            }
            if (fds[5].revents & POLLIN)
                for (ServedGates::Start& s : served_->StartsForTheLoop())
                    DecideServed(s.start);
            for (std::size_t i = mountsAt; i < clientsAt; ++i)
                if (fds[i].revents & (POLLPRI | POLLERR))
                    mounts_->Changed(fds[i].fd);
            mountsWaiting_ = mounts_->MarkWaiting();
            if (fds[1].revents & POLLIN)
                connections_.Accept(listening_.Get());
            for (std::size_t i = clientsAt; i < heldAt; ++i) {
                const std::uint64_t serial = polled[i - clientsAt];
                if (fds[i].revents & POLLOUT)
                    connections_.Flush(serial);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    connections_.Receive(serial, [this](std::uint64_t s, Connection& c, std::string_view packet) {
                        return Handle(s, c, packet);
                    });
                    ServeKernel();
                }
            }
            for (std::size_t i = heldAt; i < unansweredAt; ++i)
                if (fds[i].revents)
                    StartGone(heldIndex[i - heldAt]);
            for (const auto& [client, question] : unanswered_.Ended(fds, unansweredAt))
                connections_.Send(client, Encode(CancelMsg{question, CancelReason::Gone}));
            const auto now = Clock::now();
            Deadlines(now);
            if (content_)
                ReadsOverdue(now);
            connections_.Pings(now);
            if (refusedUnjudged_ > 0 && now - refusedUnjudgedTold_ >= std::chrono::seconds(1)) {
                refusedUnjudgedTold_ = now; // the rest of a burst, told a second after
                Log("refused %zu more start(s) that could not be judged", std::exchange(refusedUnjudged_, 0));
            }
            connections_.SendNotes();
            connections_.DropThoseBehind();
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
        chains_ = std::make_unique<StartChains>(options_.loader);
        // The database first: no start waits while it is read.
        if (options_.content) {
            // Failing closed, every file the reader reads at all is read before it starts.
            content_ = std::make_unique<ContentCheck>(
                options_.database, options_.cache,
                options_.failClosed ? ContentCheck::kLaterLimit : options_.contentLimit, options_.settle);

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
        std::string why;
        listening_ = ListenForUsers(options_.socket, &why);
        if (!listening_.Valid())
            Log("%s", ShownName(why).c_str());
        return listening_.Valid();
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
        if (const auto read = reads_.NextDeadline())
            next = std::min(next, *read);
        const auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, kLookEveryMs));
    }

    // Reads the starts waiting, no more than there are descriptors for.
    void ServeKernel()
    {
        const std::size_t spare = std::min(kSpareDescriptors, descriptorLimit_ / 4);
        // A start held for a read costs one more: the reader's copy; so does a read after a start.
        const std::size_t used = spare + connections_.Count() + mounts_->Namespaces() + unanswered_.Descriptors() +
                                 starts_.size() * FanotifyGate::kDescriptorsPerEvent + reads_.Held() * 2 +
                                 reads_.ReadingAfter() * 2 + served_->MostDescriptors();
        if (used >= descriptorLimit_)
            return; // the held ones must go first: they end at their deadline
        // The kernel makes every event's descriptors at once, and deciding one
        // may copy two more for the reader before the next is decided.
        const std::size_t perStart = FanotifyGate::kDescriptorsPerEvent + (content_ ? 2 : 0);
        const std::size_t room = (descriptorLimit_ - used) / perStart;
        const bool same = gate_.Read(room, [this](HeldStart held) {
            if (held.pid == ::getpid())
                return gate_.Respond(held, true);
            ProgramStart start(std::move(held));
            try {
                Decide(start);
            } catch (const std::bad_alloc&) {
                gate_.Respond(start.held, true); // no memory to decide with: as without the guard
            }
        });
        if (!same) {
            Log("the kernel speaks another fanotify version: stopping");
            stopRequested = 1;
        }
    }

    // Answers the kernel for a start; what a start let go on brings in next
    // is part of it from now on.
    void Answer(ProgramStart& start, bool allow)
    {
        chains_->Answered(start, allow);
        gate_.Respond(start.held, allow);
    }

    // One program file about to start. What it holds is judged first: from
    // its remembered signature at once, else read off this loop while the
    // start waits. The kernel is answered first; then the user hears of it.
    void Decide(ProgramStart& start)
    {
        ContentVerdict content;
        if (content_) {
            // A file the kernel says nothing of is no regular file to read.
            ContentVerdict notAFile;
            notAFile.kind = ContentVerdict::Kind::Clean;
            const struct stat* st = start.Stat();
            const auto known = st ? content_->Remembered(start.held.file.Get(), *st) : notAFile;
            if (!known)
                return ReadFirst(start);
            content = *known;
            if (content.kind == ContentVerdict::Kind::Unread) {
                if (options_.failClosed)
                    return RefuseUnjudged(start, "too large to read");
                if (!ReadAfter(start))
                    return RefuseUnjudged(start, "too many of its user's programs wait to be read");
            }
        }
        DecideByName(start, content);
    }

    // A start that would go on unjudged: where it could never be read after
    // (its user has too many reads waiting already), or the guard fails
    // closed. Refused, never forgotten; the journal hears of it (a line a
    // second at most).
    void RefuseUnjudged(ProgramStart& start, const char* why)
    {
        Answer(start, false);
        ++refusedUnjudged_;
        const auto now = Clock::now();
        if (now - refusedUnjudgedTold_ < std::chrono::seconds(1))
            return;
        refusedUnjudgedTold_ = now;
        const auto& file = start.File();
        Log("refused %zu start(s) that could not be judged (the last: %s: %s)", std::exchange(refusedUnjudged_, 0),
            file ? ShownName(file->path.empty() ? file->key.name : file->path).c_str() : "?", why);
    }

    // A start on a filesystem a user's server serves, of that user's own:
    // judged by name alone (what it holds is its server's to say), with
    // what was looked at of it on its group's thread.
    void DecideServed(ProgramStart& start)
    {
        if (options_.failClosed)
            return RefuseUnjudged(start, "what a user's filesystem serves is not read");
        try {
            DecideByName(start, ContentVerdict{});
        } catch (const std::bad_alloc&) {
            gate_.Respond(start.held, true);
        }
    }

    // The lists of the user's tray program, where they are in use.
    std::shared_ptr<const PolicyLists> ListsOf(std::optional<uid_t> uid)
    {
        Connection* c = uid ? connections_.OfUser(*uid) : nullptr;
        return c && c->policy.Active() ? c->policy.InUse() : nullptr;
    }

    // A read of the start's file for the reader, numbered `id`; its process
    // too: the reader holds a writer off until it runs the program, and ends
    // it where the file proves a virus after the start.
    ContentCheck::Read ReadOf(ProgramStart& start, std::uint64_t id, bool held)
    {
        ContentCheck::Read read;
        read.id = id;
        read.fd.Reset(::fcntl(start.held.file.Get(), F_DUPFD_CLOEXEC, 0));
        read.held = held;
        read.process.Reset(::fcntl(start.held.pidfd.Get(), F_DUPFD_CLOEXEC, 0));
        read.pid = start.held.pid;
        read.stamp = start.Stamp();
        read.uid = start.Uid();
        read.user = ListsOf(read.uid);
        read.account = start.AccountOf();
        return read;
    }

    // The start waits while its file is read (and judged by the user's own
    // viruses too), up to a bound of held reads an account, so that one
    // user's large programs hold nobody else's start long.
    void ReadFirst(ProgramStart& start)
    {
        const std::uint64_t id = ++lastStart_;
        ContentCheck::Read read = ReadOf(start, id, true);
        if (!reads_.MayHold(read.account) || !read.fd.Valid() || !start.Stat() ||
            content_->Post(std::move(read), *start.Stat()) != ContentCheck::Posted::Read) {
            if (options_.failClosed || !ReadAfter(start))
                return RefuseUnjudged(start, "too many of its user's programs wait to be read");
            return DecideByName(start, {});
        }
        reads_.Hold(id, start.AccountOf(), Clock::now());
        starts_.emplace(id, std::move(start));
    }

    // Read after the start goes on: its processes are ended if it proves a
    // virus. False where it cannot be (the reader bounds such reads an
    // account, as held ones are).
    bool ReadAfter(ProgramStart& start)
    {
        const std::uint64_t id = ++lastStart_;
        ContentCheck::Read read = ReadOf(start, id, false);
        if (!read.fd.Valid() || !start.Stat() ||
            content_->Post(std::move(read), *start.Stat()) == ContentCheck::Posted::Full)
            return false;
        reads_.After(id, start.Uid(), start.File());
        return true;
    }

    // The held start of a read, taken out of those held.
    std::optional<ProgramStart> HeldStartOf(std::uint64_t id)
    {
        auto node = starts_.extract(id);
        if (!node)
            return std::nullopt;
        return std::move(node.mapped());
    }

    // Reads the reader finished: what each means for its start.
    void ReadsFinished()
    {
        for (ContentCheck::Done& d : content_->Verdicts()) {
            auto outcome = reads_.Finished(d.id, d.verdict, options_.failClosed);
            if (outcome.then == ReadBook::Then::Nothing)
                continue;
            if (outcome.then == ReadBook::Then::EndVirus) {
                std::size_t ended = d.ended;
                // Let go on after the reader looked: its processes are ended here.
                if (!d.processesLooked && outcome.file && (!d.verdict.usersOwn || outcome.uid))
                    ended = EndProcessesRunning(outcome.file->key.file,
                                                d.verdict.usersOwn ? outcome.uid : std::nullopt);
                Refused(outcome.uid, outcome.file, d.verdict.virus, ended);
                continue;
            }
            auto start = HeldStartOf(d.id);
            if (!start)
                continue;
            switch (outcome.then) {
            case ReadBook::Then::RefuseUnjudged: RefuseUnjudged(*start, "it could not be read"); break;
            case ReadBook::Then::RefuseVirus:
                Answer(*start, false);
                Refused(start->Uid(), start->File(), d.verdict.virus, std::nullopt);
                break;
            case ReadBook::Then::ReadAfter:
                // Changed, or grown past what is read first, since its start
                // was asked about: read after it starts, as a program too
                // large to read first is.
                if (!ReadAfter(*start)) {
                    RefuseUnjudged(*start, "too many of its user's programs wait to be read");
                    break;
                }
                DecideByName(*start, d.verdict);
                break;
            default: DecideByName(*start, d.verdict); break;
            }
        }
    }

    // Starts held for a read longer than the bound go on; the read goes on.
    void ReadsOverdue(Clock::time_point now)
    {
        for (std::uint64_t id : reads_.Overdue(now)) {
            auto start = HeldStartOf(id);
            if (!start)
                continue;
            if (options_.failClosed) {
                RefuseUnjudged(*start, "its read took too long");
                continue;
            }
            content_->StartWentOn(id);
            reads_.After(id, start->Uid(), start->File());
            DecideByName(*start, {});
        }
    }

    void DecideByName(ProgramStart& start, const ContentVerdict& content)
    {
        const auto uid = start.Uid();
        std::uint64_t serial = 0;
        Connection* connection = uid ? connections_.OfUser(*uid, &serial) : nullptr;
        // Nobody of that user's asks: as without the guard.
        if (!connection)
            return Allow(start, content);
        Connection& c = *connection;
        if (!c.policy.Active())
            return Allow(start, content); // the anti-virus is off
        // A signature of one of the user's own viruses: judged by them (read off the loop).
        if (content.kind == ContentVerdict::Kind::Clean && content.signature && !content.judgedForUser &&
            c.policy.InUse()->MayBeVirus(*content.signature))
            return ReadFirst(start);
        if (start.held.pid == connections_.Registry().PidOf(serial))
            return Allow(start, content); // the tray program's own
        // Where no name can be had at all, the start goes on: the tick, which
        // ends a listed program once it runs, takes over.
        const auto& file = start.File();
        if (!file)
            return Answer(start, true);
        // The file the same start brings in (a script's interpreter, the
        // loader) is part of that start; an ELF loader is never asked about
        // on its own (its program may have started with no event at all).
        bool followUp = false;
        if (c.policy.AskBeforeRun()) {
            auto follows = chains_->FollowsOn(start, file->path);
            if (!follows) {
                // What it brings in next is not in memory: its reader (in its
                // user's lane) reads it first, never this loop.
                start.readForIt = true;
                if (content_ && content.kind == ContentVerdict::Kind::Clean)
                    return ReadFirst(start);
                follows = chains_->FollowsOn(start, file->path);
            }
            // Only a file no user may change counts as brought in: a user's
            // own file named by an allowed script is asked about itself.
            const struct stat* st = start.Stat();
            followUp = (follows.value_or(false) && st && OnlyRootWrites(*st)) ||
                       chains_->MachineLoader(file->key.file);
        }
        switch (c.policy.Decide(file->key, followUp)) {
        case Decision::Allow: return Allow(start, content);
        case Decision::Deny:
            Answer(start, false);
            connections_.Send(serial, Encode(BlockedMsg{file->key.name, file->path}));
            Log("blocked %s (%s)", ShownName(file->key.name).c_str(), ShownName(file->path).c_str());
            return;
        case Decision::Ask: return Ask(serial, start, *file);
        }
    }

    // Lets the start go on; where the file is known clean and every user
    // whose lists are in use allows it, its later starts are not held at
    // all. The kernel's mark is on the file, not on a name: so only a file
    // of one name that only root may change, whatever name it has.
    void Allow(ProgramStart& start, const ContentVerdict& content)
    {
        Answer(start, true);
        if (!ignoring_ || content.kind != ContentVerdict::Kind::Clean || !content.remembered)
            return;
        const struct stat* st = start.Stat();
        if (!st || !OnlyRootWrites(*st) || st->st_nlink != 1)
            return;
        // What it brings in starts with it, with no event of its own to tie
        // the two: only a program that names the machine's loader (never a
        // question of its own), or nothing, is passed over. A script's
        // interpreter would be asked about alone.
        const auto next = NextInMemory(start.held.file.Get());
        if (!next || next->script || (!next->path.empty() && next->path != options_.loader))
            return;
        bool everyoneAllows = true;
        connections_.ForEach([&](std::uint64_t, Connection& c) {
            if (!everyoneAllows || !c.policy.Active())
                return;
            const auto& file = start.File();
            everyoneAllows = content.signature && !c.policy.InUse()->MayBeVirus(*content.signature) && file &&
                             c.policy.Decide(file->key, chains_->MachineLoader(file->key.file)) == Decision::Allow;
        });
        if (!everyoneAllows)
            return;
        if (gate_.Ignore(start.held.file.Get()))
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
        std::uint64_t serial = 0;
        if (uid && connections_.OfUser(*uid, &serial))
            connections_.Send(serial, Encode(VirusRefusedMsg{name, path, virus}));
    }

    void Ask(std::uint64_t serial, ProgramStart& start, const ProgramFile& file)
    {
        // A tray program that is stopped cannot answer: as without a tray.
        const char state = StateLetterOf(connections_.Registry().PidOf(serial));
        if (state == 'T' || state == 't' || !start.held.pidfd.Valid())
            return Answer(start, true);
        const std::uint64_t id = ++lastStart_;
        const auto asked = questions_.Ask(serial, file.key, file.path, id,
                                          Clock::now() + milliseconds(options_.deadlineMs));
        switch (asked.asked) {
        case QuestionBook::Asked::Full: {
            Answer(start, true);
            if (Connection* c = connections_.Find(serial)) {
                ++c->unasked;
                c->lastUnasked = file.key.name;
            }
            return;
        }
        case QuestionBook::Asked::Crowded: return Answer(start, true);
        case QuestionBook::Asked::Joined: starts_.emplace(id, std::move(start)); return;
        case QuestionBook::Asked::Opened: {
            AskMsg m;
            m.question = asked.question;
            m.name = file.key.name;
            m.path = file.path;
            m.device = file.key.file.device;
            m.inode = file.key.file.inode;
            m.size = file.key.file.size;
            m.deadlineMs = static_cast<std::uint32_t>(options_.deadlineMs);
            starts_.emplace(id, std::move(start)); // `file` is the start's own: used first
            connections_.Send(serial, Encode(m));
            return;
        }
        }
    }

    // Answers every start a closed question held.
    void Release(const QuestionBook::Closed& q, bool allow)
    {
        for (std::uint64_t start : q.starts)
            if (auto h = starts_.find(start); h != starts_.end()) {
                Answer(h->second, allow);
                starts_.erase(h);
            }
    }

    void Deadlines(Clock::time_point now)
    {
        for (const auto& q : questions_.Due(now)) {
            std::vector<UniqueFd> processes;
            if (q.starts.size() <= UnansweredQuestions::kMostStarts)
                for (std::uint64_t start : q.starts)
                    if (const auto h = starts_.find(start); h != starts_.end())
                        if (UniqueFd p(::fcntl(h->second.held.pidfd.Get(), F_DUPFD_CLOEXEC, 0)); p.Valid())
                            processes.push_back(std::move(p));
            // Never hold a start longer: it goes on, and the guard's tick takes over.
            Release(q, true);
            connections_.Send(q.client, Encode(CancelMsg{q.question, CancelReason::Deadline}));
            Log("no answer for %s in time: let start", ShownName(q.key.name).c_str());
            unanswered_.Watch(q.client, q.question, std::move(processes));
        }
    }

    void StartGone(std::uint64_t start)
    {
        const auto h = starts_.find(start);
        if (h == starts_.end())
            return;
        Answer(h->second, true); // it has ended: nothing starts
        starts_.erase(h);
        if (const auto q = questions_.StartGone(start))
            connections_.Send(q->client, Encode(CancelMsg{q->question, CancelReason::Gone}));
    }

    bool Handle(std::uint64_t serial, Connection& c, std::string_view packet)
    {
        ClientRegistry& clients = connections_.Registry();
        if (!clients.SaidHello(serial)) {
            const auto hello = Decode<HelloMsg>(packet);
            if (!hello || hello->version != kVersion)
                return false;
            // One tray program a user: the newest is the one that answers.
            if (const auto older = clients.Hello(serial))
                connections_.Drop(*older, "was replaced by a newer one");
            connections_.Send(serial, Encode(WelcomeMsg{kVersion, static_cast<std::uint32_t>(options_.deadlineMs),
                                                        options_.failClosed}));
            return true;
        }
        Reader r(packet);
        switch (r.Kind()) {
        case Type::ListsBegin:
        case Type::ListItems:
        case Type::ListsEnd:
            if (!c.lists.Take(packet) || connections_.ListBytes() > kMaxAllLists)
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
        for (auto& [serial, built] : builder_->Built()) {
            Connection* c = connections_.Find(serial);
            if (!c)
                continue;
            if (!built) {
                connections_.Drop(serial, "sent lists larger than the memory holds");
                continue;
            }
            const std::uint64_t generation = built->Generation();
            c->policy.Install(std::move(built));
            ForgetAllowed();
            connections_.Send(serial, Encode(ListsTakenMsg{generation}));
        }
    }

    // A connection about to go: whatever it was asked is let start.
    void Dropping(std::uint64_t serial)
    {
        for (const auto& q : questions_.OfClient(serial))
            Release(q, true);
        unanswered_.Forget(serial);
        builder_->Forget(serial);
    }

    HelperOptions options_;
    std::unique_ptr<ContentCheck> content_;
    std::unique_ptr<ServedGates> served_;
    FanotifyGate gate_;
    std::unique_ptr<MountTable> mounts_;
    UniqueFd listening_;
    std::unique_ptr<ListsBuilder> builder_;
    Connections connections_;
    // Every start the loop holds (for a question or for its read), by number.
    std::unordered_map<std::uint64_t, ProgramStart> starts_;
    QuestionBook questions_;
    ReadBook reads_;
    std::size_t refusedUnjudged_ = 0; // since the last line of them
    Clock::time_point refusedUnjudgedTold_{};
    bool ignoring_ = true; // files known clean and allowed raise no event
    std::unique_ptr<StartChains> chains_; // what each start brings in next
    UnansweredQuestions unanswered_;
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
