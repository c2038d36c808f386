#pragma once
// What a program file holds, for every start: the file the kernel is about
// to run is read through the event's descriptor (never by its name) and its
// signature looked up in the machine's database. A known virus never starts,
// whatever its name and for every user. Signatures are remembered by the
// file's identity, so a file started before is not read again.
//
// Files are read on threads of their own, one for each user whose starts
// wait for reads, never on the loop that answers the kernel: the loop
// decides at once only what the remembered signatures decide (no match in
// the database), and hands the rest to the readers. The starts they read for
// wait; files too large to read before a start are read after it, and the
// processes running them ended once one proves a virus.

#include "execguard/machine_database.h"
#include "execguard/policy.h"
#include "execguard/read_book.h"
#include "process/proc_reading.h"
#include "platform/linux/unique_fd.h"
#include "store/signature_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

struct stat;

namespace qav::execguard {

class ContentCheck {
public:
    // `database`: a database folder (VBase.qsm, VNames.qsm, VHash.qsm), or
    // empty for the machine's newest; `cache`: where signatures are
    // remembered, or empty for nowhere; files larger than `limit` are not
    // read before they start; a file changed within `settle` before its
    // read is not remembered.
    ContentCheck(std::filesystem::path database, std::filesystem::path cache, std::uint64_t limit,
                 std::chrono::nanoseconds settle = kSettleWindow);
    ~ContentCheck();
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    // On the loop, reading nothing of the file (`st`: what fstat said of
    // it): Clean where its remembered signature matches nothing, Unread
    // where it is too large to read before it starts; nothing where it must
    // be read (Post).
    std::optional<ContentVerdict> Remembered(int fd, const struct stat& st);

    // A read for the reading thread: of a start held until it is judged, or
    // of one let go on (read after the held ones, in turns; its processes
    // are ended when it proves a virus).
    struct Read {
        std::uint64_t id = 0;
        UniqueFd fd; // the reader's own copy
        bool held = false;
        // Of a start let go on: its process, and how its memory stood before
        // the start; ended too while it is still starting (a short file can
        // be read before the kernel has put it in place).
        UniqueFd process;
        pid_t pid = 0;
        std::string stamp;
        // The lists of the user who starts it, whose own viruses count too
        // (for that user's processes).
        std::shared_ptr<const PolicyLists> user;
        std::optional<uid_t> uid;
        // Whose work it counts as in every bound (AccountOf: the ids of a
        // user's namespaces are that user's); `uid` where not said.
        std::optional<Account> account;
        // What the kernel said of the file at this start (a start joins
        // only a read of the file as it was then; set by Post), and how
        // often it was read again, changed meanwhile.
        FileIdentity found{};
        int tries = 0;
        // Never joined by another start, nor joining: a file whose times
        // miss writes through a mapping and that a user may write (each
        // start is read as it runs it).
        bool alone = false;
    };
    struct Done {
        std::uint64_t id = 0;
        ContentVerdict verdict;
        std::size_t ended = 0; // processes ended, of a read let go on
        bool processesLooked = false; // false: its start was let go on too late for the reader to know
    };
    // A start let go on whose file is already waiting to be read joins that
    // read: the file is read once and judged for each start by its own
    // user's lists, where it read the file as that start found it (else the
    // start is read again). Full: too many reads wait (this one is not read).
    enum class Posted { Read, Joined, Full };
    Posted Post(Read read, const struct stat& st);
    // The start of a held read is let go on: a virus found ends its processes.
    void StartWentOn(std::uint64_t id);
    // Readable when reads are done; what is done.
    int Fd() const { return wake_.Get(); }
    std::vector<Done> Verdicts();

    // Stops the reader: a read under way ends at its next piece. False when
    // it has not ended `within` (a read the kernel holds, on a filesystem
    // whose server does not answer): the reader is left as it is.
    bool Stop(std::chrono::milliseconds within);
    // Writes what is remembered and not yet written.
    void Flush();

    // Reads the database again where it changed (an update put a new one in
    // place: VBase.qsm of another identity, or the machine's newest is in
    // another folder), on a thread of its own: starts are judged by the old
    // one until the new one is whole. Looked at no more than once a second;
    // true when a new database was put in use.
    bool ReloadDatabaseIfChanged();
    // Where the database was read from, and how many virus signatures it has.
    const std::filesystem::path& Folder() const { return db_->folder; }
    std::size_t Signatures() const { return db_->viruses.size(); }

    // Reads of starts let go on that may wait, and starts joined to them, in
    // all and of one user: beyond, a start is not read (Full).
    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::size_t kMaxJoined = 4096;
    static constexpr std::size_t kLaterReadsPerUser = 64;
    static constexpr std::size_t kJoinedPerUser = 256;
    // Past the bounds for all, a user with fewer than kLightReads waiting
    // still gets in, up to kLightRoom more: users flooding to their own
    // bounds shut out nobody who does not.
    static constexpr std::size_t kLightReads = 4;
    static constexpr std::size_t kLightRoom = 256;
    // Files larger are not read even after they start.
    static constexpr std::uint64_t kLaterLimit = 4ull << 30;

private:
    // A read under way: what is read so far.
    struct Job {
        explicit Job(Read r)
            : read(std::move(r))
        {
        }
        Read read;
        FileIdentity file; // as the start found it (Read::found)
        std::uint32_t crc = 0;
        std::uint64_t offset = 0;
        std::uint64_t size = 0; // as it was when the read began: never read past
        std::chrono::system_clock::time_point started{}; // none yet
        FileIdentity begun{}; // what the kernel said of the file as the read began
        // Somebody wrote it while read (or held it open for writing then:
        // pages dirtied before change without a trace): read again.
        bool changed = false;
        bool wentOn = false; // a held read whose start went on: read to the later limit
        // Of a held read of a file a user may write: the read lease kept
        // while it reads and until its start runs the program.
        bool leased = false;
        std::optional<FileIdentity> before;
        std::shared_ptr<const MachineDatabase> db;
        // What was read (or remembered), for each start it is judged for.
        // On a filesystem of this machine's own disks or memory: a read of
        // what memory holds never waits on a network or a server there.
        bool local = false;
        bool judged = false; // read or remembered: judged by Judge
        bool remembered = false;
        std::string sha;
    };
    std::filesystem::path Resolve() const;
    static std::shared_ptr<const MachineDatabase> Load(const std::filesystem::path& folder);
    void Work();
    // The reads of one user (the users past kMaxLanes share one), on a
    // thread of their own while there are any: a read that waits for one
    // user's slow disk or server holds no other user's start.
    struct Lane {
        std::deque<Job> held, later;
        std::condition_variable cv;
        std::atomic<std::size_t> waiting{0}; // jobs not under way
        std::optional<Account> lastServed;   // of reads after a start: whose went last
        bool running = false;                // its thread works
        std::thread thread;
    };
    Lane& LaneOf(Account account);
    static Account AccountKey(const Read& r) { return r.account.value_or(r.uid.value_or(static_cast<uid_t>(-1))); }
    void Work(Lane& lane);
    // Goes on with a read; nothing when it makes way for the lane's others.
    std::optional<ContentVerdict> ReadOn(Job& job, std::vector<char>& buffer, const Lane& lane);
    // Reads and hashes one piece in the reader's turn; what was read, or -1.
    ssize_t Piece(Job& job, std::vector<char>& buffer, std::size_t length);
    // What was read of the job's file, judged for one start of it (`who`:
    // the job's own read or one joined to it).
    ContentVerdict Judge(Job& job, const Read& who, std::vector<char>& buffer);
    // Takes the lane's next job (held ones first; reads after a start by user in turns).
    static Job NextJob(Lane& lane);
    // Ends what runs the file of a virus found after a start.
    std::size_t End(const Job& job, const Read& who, const ContentVerdict& verdict, bool processesToo);
    // Queues a read (under m_, past the bounds Post checks): a read after a
    // start joins one of its file waiting.
    Posted Queue(Read read, const FileIdentity& file);
    // How often a file found changed while read is read again before its
    // starts are let go unread (only a writer holding it the whole time,
    // whose starts fail, keeps it changing).
    static constexpr int kTries = 3;
    // A start let go on is read once its process runs the program (the file
    // is fixed from then on), waited for this long at most.
    static constexpr std::chrono::milliseconds kStartingWait{200};
    // Waits (kStartingWait at most) while the start of a read is on its way
    // into the program.
    void WaitWhileStarting(const Read& read) const;
    // Pieces of a read let go on between looks for other reads waiting.
    static constexpr int kPiecesPerTurn = 16;
    static constexpr std::size_t kMaxLanes = 64;
    // A lane's thread ends when it has had nothing to read this long.
    static constexpr std::chrono::seconds kLaneIdle{10};

    // Turns at the processor, first come first served: the lanes hash (and
    // copy what memory holds) one at a time, so all reads together cost at
    // most one core, and every user's next piece comes in its turn. A piece
    // that waits for a disk or a server waits out of turn.
    class Turns {
    public:
        void Take();
        void Give();

    private:
        std::mutex m_;
        std::condition_variable cv_;
        std::uint64_t next_ = 0, serving_ = 0;
    };
    Turns turns_;

    std::filesystem::path given_;
    std::uint64_t limit_;
    std::shared_ptr<const MachineDatabase> db_; // in use; changed on the loop, under m_
    std::future<std::shared_ptr<const MachineDatabase>> loading_;
    std::chrono::steady_clock::time_point lastLook_;
    std::unique_ptr<SignatureCache> cache_;

    UniqueFd wake_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::condition_variable endedCv_; // a lane's thread ended
    std::stop_source stopReads_;      // a read under way ends at its next piece
    std::map<Account, std::unique_ptr<Lane>> lanes_;
    std::set<std::uint64_t> wentOn_; // held reads whose start went on
    // Reads after a start, not done, by file: the starts joined to each.
    std::map<FileIdentity, std::vector<Read>, BySameFile> afterByFile_;
    std::size_t joined_ = 0;
    std::size_t alone_ = 0; // reads after a start of files never joined
    struct Waiting {
        std::size_t reads = 0, joined = 0;
    };
    std::unordered_map<Account, Waiting> afterByAccount_; // reads after a start, and starts joined, by account
    void Finished(Account account, bool joined);
    std::vector<Done> done_;
};

} // namespace qav::execguard
