#include "execguard/linux/content_check.h"

#include "platform/linux/unique_fd.h"
#include "process/proc_reading.h"
#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "store/digest.h"
#include "store/program_folder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qav::execguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::int32_t SignatureValueOf(std::uint32_t crc, std::uint64_t size)
{
    return static_cast<std::int32_t>(QScan_Module::SignatureValue(crc, size));
}

ContentVerdict CleanVerdict(bool remembered = false, std::optional<std::int32_t> signature = std::nullopt,
                            bool judgedForUser = false)
{
    ContentVerdict v;
    v.kind = ContentVerdict::Kind::Clean;
    v.remembered = remembered;
    v.signature = signature;
    v.judgedForUser = judgedForUser;
    return v;
}

} // namespace


namespace {

// Of a start let go on: whether its process is still on its way into the
// program (alive, its memory as before the start).
bool StillStarting(const ContentCheck::Read& read)
{
    if (!read.process.Valid() || read.stamp.empty())
        return false;
    pollfd gone{read.process.Get(), POLLIN, 0};
    return ::poll(&gone, 1, 0) == 0 && ExecStampOf(read.pid) == read.stamp;
}

// The process of a start let go on, where it has not yet become what it
// started (its memory as before): its program is that file.
std::size_t EndStarting(const ContentCheck::Read& read)
{
    if (!StillStarting(read))
        return 0;
    return ::syscall(SYS_pidfd_send_signal, read.process.Get(), SIGKILL, nullptr, 0) == 0 ? 1 : 0;
}

// A lease kept while reading: gives it back.
void GiveBack(int fd, bool& leased)
{
    if (leased)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    leased = false;
}

// Whether a writer broke the lease kept while reading; if so it is given
// back at once, so the writer goes on.
bool LeaseBroken(int fd, bool& leased)
{
    if (::fcntl(fd, F_GETLEASE) == F_RDLCK)
        return false;
    GiveBack(fd, leased);
    return true;
}

// The process of a start let go on that runs something else than the file
// now (a script's interpreter, or what it went on to start): ended too when
// the file proves a virus, since it was started as that file.
std::size_t EndOwn(const ContentCheck::Read& read, const FileIdentity& file)
{
    if (!read.process.Valid() || read.pid <= 0 || RunsFile(read.pid, file))
        return 0; // it runs the file: ended with the others
    return EndHeldProcess(read.process.Get()) ? 1 : 0;
}

// Whether an open file starts "#!": a script, which its interpreter reads
// by name again, and which may be written again once the interpreter runs.
bool IsScript(int fd)
{
    char head[2] = {};
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

} // namespace

ContentCheck::ContentCheck(fs::path database, fs::path cache, std::uint64_t limit, std::chrono::nanoseconds settle)
    : given_(std::move(database))
    , limit_(limit)
    , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!cache.empty())
        // In memory: the loop looks files up there, and must never wait on a disk.
        cache_ = std::make_unique<SignatureCache>(std::move(cache), SignatureCache::kDefaultEntries, settle, true);
    db_ = Load(Resolve());
    lastLook_ = steady_clock::now();
}

ContentCheck::~ContentCheck()
{
    Stop(std::chrono::milliseconds::max());
    Flush();
}

bool ContentCheck::Stop(std::chrono::milliseconds within)
{
    std::unique_lock lock(m_);
    stop_ = true;
    stopReads_.request_stop();
    for (auto& [uid, lane] : lanes_)
        lane->cv.notify_all();
    const auto ended = [this] {
        for (const auto& [uid, lane] : lanes_)
            if (lane->running)
                return false;
        return true;
    };
    if (within == std::chrono::milliseconds::max())
        endedCv_.wait(lock, ended);
    else if (!endedCv_.wait_for(lock, within, ended))
        return false;
    for (auto& [uid, lane] : lanes_)
        if (lane->thread.joinable())
            lane->thread.join();
    return true;
}

void ContentCheck::Turns::Take()
{
    std::unique_lock lock(m_);
    const std::uint64_t mine = next_++;
    cv_.wait(lock, [&] { return serving_ == mine; });
}

void ContentCheck::Turns::Give()
{
    {
        std::lock_guard lock(m_);
        ++serving_;
    }
    cv_.notify_all();
}

ContentCheck::Lane& ContentCheck::LaneOf(Account key)
{
    // Lanes whose thread ended, idle, go: the users of an hour ago hold no place.
    if (!lanes_.count(key))
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            Lane& l = *it->second;
            if (l.running || !l.held.empty() || !l.later.empty()) {
                ++it;
                continue;
            }
            if (l.thread.joinable())
                l.thread.join();
            it = lanes_.erase(it);
        }
    if (lanes_.size() >= kMaxLanes && !lanes_.count(key))
        key = ~Account(0); // the accounts past the bound share one
    auto& lane = lanes_[key];
    if (!lane)
        lane = std::make_unique<Lane>();
    if (!lane->running && !stop_) {
        if (lane->thread.joinable()) // it ended, idle
            lane->thread.join();
        lane->running = true;
        Lane& l = *lane;
        lane->thread = std::thread([this, &l] { Work(l); });
    }
    return *lane;
}

void ContentCheck::Flush()
{
    if (cache_)
        cache_->Flush();
}

fs::path ContentCheck::Resolve() const
{
    return given_.empty() ? MachineProgramFolder().Database() : given_;
}

namespace {

// What the kernel says of the database's signature file now: an update puts
// a new file in place (another inode, or other times and size).
FileIdentity DatabaseIdentity(const fs::path& folder)
{
    struct stat st {};
    if (::stat((folder / "VBase.qsm").c_str(), &st) != 0)
        return {};
    return IdentityOfStat(st, 0);
}

} // namespace

std::shared_ptr<const MachineDatabase> ContentCheck::Load(const fs::path& folder)
{
    return LoadMachineDatabase(folder, DatabaseIdentity(folder));
}

bool ContentCheck::ReloadDatabaseIfChanged()
{
    bool changed = false;
    if (loading_.valid()) {
        if (loading_.wait_for(seconds(0)) != std::future_status::ready)
            return false;
        try {
            auto db = loading_.get();
            std::lock_guard lock(m_);
            db_ = std::move(db);
            changed = true;
        } catch (const std::exception&) {
            // No memory for the new database: the old one judges on.
        }
    }
    const auto now = steady_clock::now();
    if (now - lastLook_ < seconds(1))
        return changed;
    lastLook_ = now;
    const fs::path folder = Resolve();
    if (folder != db_->folder || !(DatabaseIdentity(folder) == db_->identity))
        loading_ = std::async(std::launch::async, [folder] { return Load(folder); });
    return changed;
}

std::optional<ContentVerdict> ContentCheck::Remembered(int fd, const struct stat& st)
{
    const MachineDatabase& db = *db_; // changed on this thread only
    if (db.viruses.empty() || !S_ISREG(st.st_mode))
        return CleanVerdict();
    if (cache_)
        if (const auto id = IdentityOf(fd, &st))
            if (const auto known = cache_->Find(*id)) {
                // A match is judged by the reader: its hash and name are read.
                const std::int32_t value = SignatureValueOf(known->crc, known->size);
                if (!db.MayBeVirus(value))
                    return CleanVerdict(true, value);
                return std::nullopt;
            }
    if (static_cast<std::uint64_t>(st.st_size) > limit_)
        return ContentVerdict{};
    return std::nullopt;
}

ContentCheck::Posted ContentCheck::Post(Read read, const struct stat& st)
{
    read.found = IdentityOfStat(st, 0);
    read.alone = !read.held && !OnlyRootWrites(st) && MappedWritesLeaveNoTrace(read.fd.Get());
    const FileIdentity file = read.found;
    std::lock_guard lock(m_);
    if (!read.held) {
        const auto it = afterByAccount_.find(AccountKey(read));
        const Waiting of = it == afterByAccount_.end() ? Waiting{} : it->second;
        const auto full = [](std::size_t all, std::size_t bound, std::size_t own, std::size_t ownBound) {
            return own >= ownBound || (all >= bound && (own >= kLightReads || all >= bound + kLightRoom));
        };
        if (!read.alone && afterByFile_.count(file) ? full(joined_, kMaxJoined, of.joined, kJoinedPerUser)
                                                   : full(afterByFile_.size() + alone_, kMaxWaiting, of.reads,
                                                          kLaterReadsPerUser))
            return Posted::Full;
    }
    return Queue(std::move(read), file);
}

ContentCheck::Posted ContentCheck::Queue(Read read, const FileIdentity& file)
{
    if (!read.held && read.alone) {
        ++afterByAccount_[AccountKey(read)].reads;
        ++alone_;
    } else if (!read.held) {
        Waiting& of = afterByAccount_[AccountKey(read)];
        if (const auto it = afterByFile_.find(file); it != afterByFile_.end()) {
            // Its descriptor is kept: judged by that read only where the
            // file is as this start found it, else read again.
            it->second.push_back(std::move(read));
            ++joined_;
            ++of.joined;
            return Posted::Joined;
        }
        afterByFile_.emplace(file, std::vector<Read>{});
        ++of.reads;
    }
    Lane& lane = LaneOf(AccountKey(read));
    Job& job = (read.held ? lane.held : lane.later).emplace_back(std::move(read));
    job.file = file;
    lane.waiting = lane.held.size() + lane.later.size();
    lane.cv.notify_one();
    return Posted::Read;
}

void ContentCheck::StartWentOn(std::uint64_t id)
{
    std::lock_guard lock(m_);
    wentOn_.insert(id);
}

std::vector<ContentCheck::Done> ContentCheck::Verdicts()
{
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake_.Get(), &n, sizeof n);
    std::lock_guard lock(m_);
    for (const Done& d : done_)
        wentOn_.erase(d.id);
    return std::exchange(done_, {});
}

ContentCheck::Job ContentCheck::NextJob(Lane& lane)
{
    if (!lane.held.empty()) {
        Job job = std::move(lane.held.front());
        lane.held.pop_front();
        lane.waiting = lane.held.size() + lane.later.size();
        return job;
    }
    // Users take turns, however many reads one of them has waiting: the
    // first read of the user next after the one served last.
    const auto user = [](const Job& j) { return AccountKey(j.read); };
    auto next = lane.later.end(), lowest = lane.later.begin();
    for (auto it = lane.later.begin(); it != lane.later.end(); ++it) {
        if (user(*it) < user(*lowest))
            lowest = it;
        if (lane.lastServed && user(*it) > *lane.lastServed && (next == lane.later.end() || user(*it) < user(*next)))
            next = it;
    }
    if (next == lane.later.end())
        next = lowest;
    lane.lastServed = user(*next);
    Job job = std::move(*next);
    lane.later.erase(next);
    lane.waiting = lane.held.size() + lane.later.size();
    return job;
}

std::size_t ContentCheck::End(const Job& job, const Read& who, const ContentVerdict& verdict, bool processesToo)
{
    std::size_t ended = 0;
    // A virus of a user's own database: only that user's processes.
    const auto of = verdict.usersOwn ? who.uid : std::nullopt;
    if (processesToo && (!verdict.usersOwn || of))
        ended += EndProcessesRunning(job.read.found, of);
    const std::size_t starting = EndStarting(who);
    return ended + (starting ? starting : EndOwn(who, job.read.found));
}

void ContentCheck::WaitWhileStarting(const Read& read) const
{
    for (const auto until = steady_clock::now() + kStartingWait;
         StillStarting(read) && steady_clock::now() < until && !stopReads_.stop_requested();)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void ContentCheck::Finished(Account account, bool joined)
{
    const auto it = afterByAccount_.find(account);
    if (it == afterByAccount_.end())
        return;
    --(joined ? it->second.joined : it->second.reads);
    if (it->second.reads == 0 && it->second.joined == 0)
        afterByAccount_.erase(it);
}

void ContentCheck::Work(Lane& lane)
{
    std::vector<char> buffer(1 << 20);
    std::unique_lock lock(m_);
    for (;;) {
        const bool work = lane.cv.wait_for(lock, kLaneIdle,
                                           [&] { return stop_ || !lane.held.empty() || !lane.later.empty(); });
        if (stop_ || !work)
            break;
        Job job = NextJob(lane);
        if (!job.db)
            job.db = db_;
        job.wentOn = job.read.held && wentOn_.count(job.read.id);
        lock.unlock();
        std::optional<ContentVerdict> verdict = ReadOn(job, buffer, lane);
        // A clean held read keeps the lease until its start runs the program:
        // a writer coming between the answer and then waits, and finds the
        // file in use. Anything else gives it back now.
        const bool keepLease = job.leased && verdict && verdict->kind == ContentVerdict::Kind::Clean &&
                               job.read.process.Valid();
        if (!keepLease)
            GiveBack(job.read.fd.Get(), job.leased);
        lock.lock();
        if (!verdict) { // a read let go on makes way for held ones and other users'
            lane.later.push_back(std::move(job));
            lane.waiting = lane.held.size() + lane.later.size();
            continue;
        }
        const bool virus = verdict->kind == ContentVerdict::Kind::Virus;
        const bool virusForAll = virus && !verdict->usersOwn; // of the machine's database
        const bool again = job.changed && !virus && job.read.tries < kTries;
        if (job.db != db_ || again) { // judged by a database no longer in use, or changed while read: again
            GiveBack(job.read.fd.Get(), job.leased); // no writer waits while it waits its turn
            const auto file = job.file;
            job = Job(std::move(job.read));
            job.file = file;
            if (again) {
                ++job.read.tries;
                (job.read.held ? lane.held : lane.later).push_back(std::move(job));
            } else {
                (job.read.held ? lane.held : lane.later).push_front(std::move(job));
            }
            lane.waiting = lane.held.size() + lane.later.size();
            continue;
        }
        std::vector<Read> joined;
        if (!job.read.held) {
            if (job.read.alone)
                --alone_;
            else if (auto node = afterByFile_.extract(job.file)) {
                joined = std::move(node.mapped());
                joined_ -= joined.size();
            }
            Finished(AccountKey(job.read), false);
            for (const Read& w : joined)
                Finished(AccountKey(w), true);
            // A start that found the file otherwise than this read did is
            // read again (as it runs, for as long as it runs, no writer can
            // change it), unless what was read is a virus for everyone.
            for (auto it = joined.begin(); it != joined.end();) {
                if (it->found == job.begun || it->tries >= kTries || virusForAll) {
                    ++it;
                    continue;
                }
                ++it->tries;
                Queue(std::move(*it), job.file);
                it = joined.erase(it);
            }
        }
        const bool endIt = verdict->kind == ContentVerdict::Kind::Virus && (!job.read.held || wentOn_.count(job.read.id));
        lock.unlock();
        std::vector<Done> done;
        done.push_back({job.read.id, std::move(*verdict), 0, false});
        if (endIt) {
            done.back().ended = End(job, job.read, done.back().verdict, true);
            done.back().processesLooked = true;
        }
        // Every start that joined the read, judged by its own user's lists.
        const ContentVerdict& first = done.front().verdict;
        const bool forAll = !job.judged || (first.kind == ContentVerdict::Kind::Virus && !first.usersOwn);
        bool allEnded = endIt && !first.usersOwn;
        for (const Read& w : joined) {
            Done d{w.id,
                   !(w.found == job.begun) && !virusForAll ? ContentVerdict{}
                   : forAll                ? done.front().verdict
                                           : Judge(job, w, buffer),
                   0, false};
            if (d.verdict.kind == ContentVerdict::Kind::Virus) {
                d.ended = End(job, w, d.verdict, !(allEnded && !d.verdict.usersOwn));
                d.processesLooked = true;
                allEnded = allEnded || !d.verdict.usersOwn;
            }
            done.push_back(std::move(d));
        }
        lock.lock();
        for (Done& d : done)
            done_.push_back(std::move(d));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake_.Get(), &one, sizeof one);
        if (job.leased) {
            lock.unlock();
            WaitWhileStarting(job.read);
            GiveBack(job.read.fd.Get(), job.leased);
            lock.lock();
        }
    }
    lane.running = false;
    endedCv_.notify_all();
}

ssize_t ContentCheck::Piece(Job& job, std::vector<char>& buffer, std::size_t length)
{
    const int fd = job.read.fd.Get();
    iovec piece{buffer.data(), length};
    // What memory holds is read in turn; what must come from a disk or a
    // server is waited for out of turn (on a network filesystem even a read
    // of what memory holds may ask the server first: always out of turn).
    ssize_t n = -1;
    bool waits = !job.local;
    if (job.local) {
        turns_.Take();
        n = ::preadv2(fd, &piece, 1, static_cast<off_t>(job.offset), RWF_NOWAIT);
        waits = n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP);
        if (waits)
            turns_.Give();
    }
    if (waits) {
        do
            n = ::pread(fd, buffer.data(), length, static_cast<off_t>(job.offset));
        while (n < 0 && errno == EINTR);
        turns_.Take();
    }
    if (n > 0) {
        job.crc = QScan_Module::Crc32(job.crc, buffer.data(), static_cast<std::size_t>(n));
        job.offset += static_cast<std::uint64_t>(n);
    }
    turns_.Give();
    return n;
}

std::optional<ContentVerdict> ContentCheck::ReadOn(Job& job, std::vector<char>& buffer, const Lane& lane)
{
    const int fd = job.read.fd.Get();
    const bool held = job.read.held;
    if (job.started == std::chrono::system_clock::time_point()) {
        // A start let go on may still be on its way into the program: until
        // it is there its user may still change the file, its size too. It
        // is read as it runs it (a moment's wait, in this user's own lane).
        if ((!held || job.wentOn) && !IsScript(fd))
            WaitWhileStarting(job.read);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return CleanVerdict();
        job.begun = IdentityOfStat(st, 0);
        job.before = cache_ ? IdentityOf(fd, &st) : std::nullopt;
        if (job.before)
            if (const auto known = cache_->Find(*job.before)) {
                // Its first page brought into memory all the same: the loop
                // reads what a program names next only from there.
                char head[4096];
                [[maybe_unused]] const ssize_t n = ::pread(fd, head, sizeof head, 0);
                job.crc = known->crc;
                job.offset = known->size;
                job.sha = known->sha256;
                job.remembered = job.judged = true;
                return Judge(job, job.read, buffer);
            }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (size > (held && !job.wentOn ? limit_ : kLaterLimit))
            return ContentVerdict{};
        job.size = size;
        job.started = std::chrono::system_clock::now();
        job.local = TrustedFilesystemId(fd).has_value();
        // What a writer holds may change under the read, and after it
        // without a trace in the file's times: read again, and never
        // remembered where the kernel cannot tell.
        // A held read (it never makes way) of a file a user may write keeps
        // the lease while it reads, and until its start runs the program:
        // a writer coming meanwhile is seen (even where the times would say
        // nothing), or finds the file in use.
        const bool watch = held && !job.wentOn && job.local && !OnlyRootWrites(st);
        const Writers writers = WritersOf(fd, st, watch ? &job.leased : nullptr);
        job.changed = writers == Writers::Some;
        if (writers != Writers::None)
            job.before.reset();
    }
    // Never past the size the read began with: a file grown meanwhile (a
    // writer holds it open) costs no more, and was changed while read. A
    // held read goes on to its end; one after a start makes way, now and
    // then, for the lane's others.
    for (int pieces = 0; job.offset < job.size; ++pieces) {
        if (!held && pieces >= kPiecesPerTurn && lane.waiting > 0)
            return std::nullopt;
        if (stopReads_.stop_requested())
            return ContentVerdict{};
        const ssize_t n = Piece(job, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), job.size - job.offset)));
        if (n < 0)
            return ContentVerdict{}; // cannot be read: it starts
        if (n == 0)
            break; // shorter than when the read began: changed while read
        if (job.leased && LeaseBroken(fd, job.leased))
            job.changed = true; // read on: a virus read so far still counts
    }
    if (job.leased && LeaseBroken(fd, job.leased))
        job.changed = true;
    if (job.changed)
        GiveBack(fd, job.leased); // else kept until its start runs the program (Work)
    struct stat end {};
    char more = 0;
    if (job.offset < job.size || ::pread(fd, &more, 1, static_cast<off_t>(job.size)) > 0 || ::fstat(fd, &end) != 0 ||
        !(IdentityOfStat(end, 0) == job.begun))
        job.changed = true;
    if (job.changed) {
        // What was read proves a virus whatever happened to the file since
        // (a user can make any file of theirs look changed: its times, a
        // lease break pending); only a clean result is not believed.
        job.judged = true;
        ContentVerdict verdict = Judge(job, job.read, buffer);
        if (verdict.kind == ContentVerdict::Kind::Virus)
            return verdict;
        job.judged = false;
        return ContentVerdict{};
    }
    if (job.before && cache_->Remember(fd, *job.before, job.started, {job.crc, job.offset, {}}))
        job.remembered = true;
    job.judged = true;
    return Judge(job, job.read, buffer);
}

ContentVerdict ContentCheck::Judge(Job& job, const Read& who, std::vector<char>& buffer)
{
    const int fd = job.read.fd.Get();
    const std::uint32_t crc = job.crc;
    const std::uint64_t size = job.offset;
    std::string& sha = job.sha; // read once, for every start judged
    // The scanner's rule: the SHA-256 read only where a hash decides.
    const auto contentHash = [&] {
        if (sha.empty()) {
            const auto started = std::chrono::system_clock::now();
            sha = Sha256OfDescriptor(fd, buffer).value_or("");
            // Kept beside the signature remembered for the same content.
            if (job.remembered && !sha.empty())
                cache_->Remember(fd, *job.before, started, {crc, size, sha});
        }
        return sha;
    };
    ContentVerdict verdict = JudgeContent(*job.db, SignatureValueOf(crc, size), who.user.get(), contentHash);
    if (verdict.kind == ContentVerdict::Kind::Clean)
        verdict.remembered = job.remembered;
    return verdict;
}

} // namespace qav::execguard
