#pragma once
// A file's signature remembered by the file's identity, so that a file no
// scan has seen change is not read again. A verdict is a function of the
// signature and the database alone, so a remembered signature decides
// against any database, old or new.
//
// The identity is what the kernel says of the open file: device, inode,
// size, modification and change times to the nanosecond and the
// filesystem's id. The change time cannot be set by a user, so content
// written since changes it. Files on filesystems whose times cannot be
// trusted (network, FUSE, overlay) have no identity here, and a file changed
// shortly before it was read is not remembered (a change in the same tick of
// the filesystem's clock would leave its times as they were).
//
// The cache is one file in a folder of the user's own: a table sorted by a
// keyed hash of the identity, which a lookup reads where it lies (opening
// costs no read of it, and a scan's memory does not grow with it; never
// mapped, so a file cut short under a scan ends nothing), and after it the
// records added since, appended whole by any scan at any time. Once those are many they are merged into a new table, the oldest
// going beyond the bound, and the new file is put in place in one step.
// Every record carries a keyed hash of the identity and what it says, and
// is believed only where that holds; a cache file that is not the user's,
// is a link, or does not start as one is set aside and a new one begun.

#include "store/file_identity.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qav {

struct CachedSignature {
    std::uint32_t crc = 0;
    std::uint64_t size = 0; // bytes the signature covers
    std::string sha256;     // 64 lowercase hex digits, or empty when not read
    // Not a signature but what its first bytes said: no program's header
    // (crc and sha256 mean nothing then).
    bool notProgram = false;
};

class SignatureCache {
public:
    // Opens the cache in `folder` (made, mode 0700, where missing), keeping
    // at most `maxEntries` files; a file is remembered only where it was
    // left alone for `settle` before its read (SettledBefore).
    // `inMemory`: the table is read into memory rather than at each lookup
    // (for a service whose lookups must never wait on a disk).
    explicit SignatureCache(std::filesystem::path folder, std::size_t maxEntries = kDefaultEntries,
                            std::chrono::nanoseconds settle = kSettleWindow, bool inMemory = false);
    ~SignatureCache();
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;
    // About 6 MB in the file; a lookup reads a bucket of it.
    static constexpr std::size_t kDefaultEntries = 250000;

    // Any thread; a lookup never waits for a write or a merge. Find gives
    // signatures only; NotAProgram whether the file's first bytes were found
    // to be no program's.
    std::optional<CachedSignature> Find(const FileIdentity& id) const;
    bool NotAProgram(const FileIdentity& id) const;
    void Store(const FileIdentity& id, const CachedSignature& value);
    // Writes what was stored since the last write; also done every few
    // hundred entries and at the end.
    void Flush();

    // Files remembered (those of the table and those added since).
    std::size_t Size() const;
    // Why the cache found was set aside, or why none is kept (empty when all
    // is well).
    const std::string& SetAside() const { return setAside_; }
    const std::filesystem::path& File() const { return file_; }
    // Whether what was read of a file of this identity from `readStart` on may be stored.
    bool Settled(const FileIdentity& id, std::chrono::system_clock::time_point readStart) const
    {
        return SettledBefore(id, readStart, settle_);
    }
    // Keeps `value` for the open file `fd`, read from `readStart` on as
    // `before` (its identity then, taken where nobody wrote it): only where
    // the value covers it whole, it had settled before the read, and the
    // kernel says it is the same file unchanged now. Whether it was kept.
    bool Remember(int fd, const FileIdentity& before, std::chrono::system_clock::time_point readStart,
                  const CachedSignature& value);

private:
    struct Table;
    struct Pending;
    // Records added since the table was made, by the identity's keyed hash
    // (even already), open-addressed: as read when the file was opened, or
    // (this process's own) kept beside.
    class AddedIndex {
    public:
        static constexpr std::size_t kRecord = 56;
        void Reserve(std::size_t records);
        const unsigned char* Find(std::uint64_t h) const;
        // A later record of a file replaces an earlier. `record` outlives the index.
        void Put(std::uint64_t h, const unsigned char* record);
        void PutOwn(std::uint64_t h, const std::array<unsigned char, kRecord>& record);
        const std::vector<std::uint64_t>& Hashes() const { return hashes_; }
        std::size_t Own() const { return own_.size(); }

    private:
        std::vector<std::uint32_t> slots_; // index + 1 into hashes_ and at_, 0 when free
        std::vector<std::uint64_t> hashes_;
        std::vector<const unsigned char*> at_;
        std::deque<std::array<unsigned char, kRecord>> own_;
    };
    std::optional<CachedSignature> Look(const FileIdentity& id) const;
    static std::array<unsigned char, AddedIndex::kRecord> Encode(const Table& t, const FileIdentity& id,
                                                                 const CachedSignature& v);
    // A pending record for the table `t`: as stored, or encoded anew.
    static std::array<unsigned char, AddedIndex::kRecord> RecordFor(const Table& t, const Pending& p);
    void Load();
    bool Open(bool mayBegin);
    void Begin();
    void SetAsideFile(const std::string& why);
    // Appends what is pending; merges once enough was added (less when
    // `ending`: what a scan learnt written out). Holding write_.
    void Write(std::unique_lock<std::mutex>& writing, bool ending);
    bool Merge();
    bool MergeLocked();
    bool LockFile(int operation);
    // Whether the file's name still holds the file open (its fstat in `open`).
    bool StillInPlace(struct stat& open) const;

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::size_t max_;
    std::size_t mergeAfter_; // records added before they are merged into the table
    std::chrono::nanoseconds settle_;
    bool inMemory_;
    std::uint64_t key0_ = 0, key1_ = 0;
    std::uint64_t generation_ = 0;
    std::string setAside_;

    // Held only for a lookup in memory, an addition or a swap, never over a
    // call to the system: waiters spin a moment rather than sleep.
    class ShortLock {
    public:
        void lock();
        void unlock();

    private:
        std::atomic<bool> held_{false};
    };
    mutable ShortLock m_;
    std::shared_ptr<const Table> table_;
    // Added since the table was made, by any scan: keyed by the identity's
    // keyed hash; a later one replaces an earlier.
    AddedIndex added_;
    // Not written yet; each with its record as encoded when stored, for the
    // key and generation of the table then (encoded again only where those
    // changed since).
    struct Pending {
        FileIdentity id;
        CachedSignature value;
        std::array<unsigned char, AddedIndex::kRecord> record;
        std::uint64_t k0, k1, generation;
    };
    std::vector<Pending> pending_;

    std::mutex write_; // one writer of this process at a time, outside m_
    int dir_ = -1;     // the folder, every file of the cache reached from it
    int fd_ = -1;      // read and appended to; -1 when nothing is kept
    std::uint64_t logRecords_ = 0; // added records in the file
};

// The default place of a user's cache: $XDG_CACHE_HOME/quarlin-av, else
// ~/.cache/quarlin-av.
std::filesystem::path UserCacheFolder();

} // namespace qav
