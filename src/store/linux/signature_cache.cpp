#include "store/signature_cache.h"

#include "platform/linux/unique_fd.h"
#include "store/file_io.h"
#include "store/keyed_hash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <utility>

#include <endian.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

namespace qav {
namespace {

namespace fs = std::filesystem;

// The file: a header; the table, sorted by the identity's keyed hash, of
// entries and, apart, of the few SHA-256s; then the records added since.
//   header  magic, key (2 x 8), generation, entries, SHA-256s, bits of the
//           directory, keyed hash of all that
//   directory  for each value of the hash's top bits, where its entries
//           begin (32 bits each, one more at the end): a lookup goes
//           straight to the few entries of its own
//   entry   identity's hash, value, check
//   SHA-256 identity's hash, value, SHA-256
//   added   identity's hash, value, SHA-256 (or zeros), check
// A value is the CRC, two flags and the generation (merges before) it was
// added in; a check is the keyed hash of the identity, the value and the
// SHA-256 (zeros for none), so nothing is believed of another file.
constexpr char kMagic[8] = {'Q', 'A', 'V', 'S', 'I', 'G', 'C', '2'};
constexpr char kFirstMagic[8] = {'Q', 'A', 'V', 'S', 'I', 'G', 'C', '1'}; // a cache of an earlier release
constexpr std::size_t kHeader = 64;
constexpr std::size_t kEntry = 24;
constexpr std::size_t kShaEntry = 48;
constexpr std::size_t kAdded = 56;
constexpr std::uint64_t kHasSha = 1ull << 32;
constexpr std::uint64_t kNotProgram = 1ull << 33;
constexpr int kGenerationShift = 40;
constexpr std::uint64_t kMaxGeneration = (1ull << 24) - 1;
constexpr std::uint64_t kTableMax = 1ull << 26;
constexpr std::size_t kPendingMax = 256;
// Added records read at most: a file with more is no file a scan left.
constexpr std::uint64_t kAddedReadMax = 1 << 17;
// Records added before they are merged into the table: each merge writes
// the table anew, and each opening reads what was added since.
constexpr std::size_t kMergeAfterMax = 2048;
// Records added in the course of a scan before it merges, in mergeAfter_s.
constexpr std::size_t kMergeWhileWriting = 4;
// Records read or written at a time while merging: memory stays small.
constexpr std::size_t kAtATime = 4096;
constexpr const char* kFile = "signatures";

// Little-endian whatever the machine: one load or store where it is so.
void Put64(unsigned char* p, std::uint64_t v)
{
    v = htole64(v);
    std::memcpy(p, &v, sizeof v);
}

std::uint64_t Get64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return le64toh(v);
}

std::uint64_t GenerationOf(std::uint64_t value) { return value >> kGenerationShift; }

int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string_view Bytes(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

void PutIdentity(unsigned char* p, const FileIdentity& id)
{
    const std::uint64_t fields[] = {id.device,
                                    id.inode,
                                    id.size,
                                    static_cast<std::uint64_t>(id.mtimeSec),
                                    static_cast<std::uint64_t>(id.mtimeNsec),
                                    static_cast<std::uint64_t>(id.ctimeSec),
                                    static_cast<std::uint64_t>(id.ctimeNsec),
                                    id.filesystem};
    for (std::size_t i = 0; i < 8; ++i)
        Put64(p + 8 * i, fields[i]);
}

// Another key for the identity's hash than for the checks: one never stands for the other.
SipKey IdKey(const SipKey& key) { return {key.k0 ^ 0x6964656e74697479ull, key.k1}; }

std::uint64_t IdHash(const SipKey& key, const FileIdentity& id)
{
    unsigned char p[64];
    PutIdentity(p, id);
    return SipHash24(IdKey(key), Bytes(p, sizeof p));
}

std::uint64_t Check(const SipKey& key, const FileIdentity& id, std::uint64_t value, const unsigned char* sha)
{
    unsigned char p[64 + 8 + 32] = {};
    PutIdentity(p, id);
    Put64(p + 64, value);
    if (sha)
        std::memcpy(p + 72, sha, 32);
    return SipHash24(key, Bytes(p, sizeof p));
}

std::uint64_t HeaderCheck(const unsigned char* header)
{
    return SipHash24({Get64(header + 8), Get64(header + 16)}, Bytes(header, 56));
}

constexpr std::uint64_t kDirectoryBitsMax = 20;

std::uint64_t DirectoryBytes(std::uint64_t bits) { return bits ? ((1ull << bits) + 1) * 4 : 0; }

// Directory bits for a table of about `entries`: four or so to a bucket.
std::uint64_t DirectoryBitsFor(std::uint64_t entries)
{
    std::uint64_t bits = 0;
    while (bits < kDirectoryBitsMax && (4ull << (bits + 1)) <= entries)
        ++bits;
    return bits;
}

std::uint32_t Get32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return le32toh(v);
}

bool ReadAt(int fd, unsigned char* into, std::size_t bytes, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(fd, into + got, bytes - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The position of `h` among `count` records sorted by their hashes
// (`hashAt(i)` the i-th), or count. The hashes are even over their range, so
// the place is guessed from them; halving takes over should guesses fail.
template <typename HashAt>
std::size_t Search(std::size_t count, std::uint64_t h, const HashAt& hashAt)
{
    std::size_t lo = 0, hi = count;
    for (int round = 0; hi - lo > 8; ++round) {
        std::size_t at = lo + (hi - lo) / 2;
        if (round < 4) {
            const std::uint64_t first = hashAt(lo), last = hashAt(hi - 1);
            if (h < first || h > last)
                return count;
            if (last > first)
                at = lo + static_cast<std::size_t>(static_cast<unsigned __int128>(h - first) * (hi - 1 - lo) /
                                                   (last - first));
        }
        const std::uint64_t here = hashAt(at);
        if (here == h)
            return at;
        if (here < h)
            lo = at + 1;
        else
            hi = at;
    }
    for (std::size_t i = lo; i < hi; ++i)
        if (hashAt(i) == h)
            return i;
    return count;
}

std::size_t Search(const unsigned char* base, std::size_t count, std::size_t stride, std::uint64_t h)
{
    return Search(count, h, [&](std::size_t i) { return Get64(base + i * stride); });
}

// A record added since the table was made, as merging handles it.
struct AddedRecord {
    std::uint64_t h = 0, value = 0, check = 0, order = 0;
    std::array<unsigned char, 32> sha{};
};

// Walks a table's records in order, a piece at a time.
class Reader {
public:
    Reader(int fd, std::uint64_t offset, std::uint64_t count, std::size_t stride)
        : fd_(fd)
        , offset_(offset)
        , count_(count)
        , stride_(stride)
    {
    }
    // The next record, or nullptr at the end or on a failed read (`ok` then false).
    const unsigned char* Next()
    {
        if (at_ == end_) {
            if (done_ == count_)
                return nullptr;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kAtATime, count_ - done_));
            piece_.resize(n * stride_);
            if (!ReadAt(fd_, piece_.data(), piece_.size(), offset_ + done_ * stride_)) {
                ok = false;
                return nullptr;
            }
            done_ += n;
            at_ = 0;
            end_ = n;
        }
        return piece_.data() + stride_ * at_++;
    }
    bool ok = true;

private:
    int fd_;
    std::uint64_t offset_, count_;
    std::size_t stride_;
    std::uint64_t done_ = 0;
    std::size_t at_ = 0, end_ = 0;
    std::vector<unsigned char> piece_;
};

// A new file in the folder `dir` beside `file`, under a name no other scan
// uses (not even one of the same pid in another namespace), for writing;
// its name in `temp`.
UniqueFd NewFileBeside(int dir, const char* file, std::string& temp)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            return {};
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".new-%016llx", static_cast<unsigned long long>(r));
        temp = std::string(file) + suffix;
        UniqueFd fd(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid() || errno != EEXIST)
            return fd;
    }
    return {};
}

} // namespace

// Entries read at once where a bucket holds no more (a sound one holds a few).
constexpr std::size_t kBucketRead = 32;

struct SignatureCache::Table {
    SipKey key;
    std::uint64_t generation = 0;
    std::uint64_t directoryBits = 0;
    std::size_t count = 0;
    std::size_t shaCount = 0;
    // The file's table, read where it lies at each lookup (never mapped: a
    // file its owner cuts short would end the scan with SIGBUS; a read of it
    // then finds nothing), or in memory.
    UniqueFd file;
    // Read whole once a process looked up more than a few files (before,
    // each lookup reads its two words): a scan of one file reads none of it.
    mutable std::vector<unsigned char> directory;
    mutable std::atomic<bool> directoryRead{false};
    mutable std::atomic<std::uint32_t> lookups{0};
    mutable std::once_flag directoryOnce;
    std::vector<unsigned char> owned;
    std::vector<unsigned char> added; // the records added, as they were when opened

    std::uint64_t EntriesOffset() const { return kHeader + DirectoryBytes(directoryBits); }
    std::uint64_t ShasOffset() const { return EntriesOffset() + count * kEntry; }
    std::uint64_t AddedOffset() const { return ShasOffset() + shaCount * kShaEntry; }
    // `n` bytes of the table at `offset` into `into`; false where the file has them no longer.
    bool Read(std::uint64_t offset, unsigned char* into, std::size_t n) const
    {
        if (file.Valid())
            return ReadAt(file.Get(), into, n, offset);
        if (offset > owned.size() || n > owned.size() - offset)
            return false;
        std::memcpy(into, owned.data() + offset, n);
        return true;
    }
    // The position of `h` among `n` records of `stride` bytes from `offset`, or n.
    std::size_t Find(std::uint64_t offset, std::size_t n, std::size_t stride, std::uint64_t h) const
    {
        return Search(n, h, [&](std::size_t i) {
            unsigned char b[8] = {};
            Read(offset + i * stride, b, sizeof b); // zeros where cut short: nothing is believed then
            return Get64(b);
        });
    }
    // The entry of `h` into `entry`, or false.
    bool Entry(std::uint64_t h, unsigned char* entry) const
    {
        std::size_t lo = 0, hi = count;
        unsigned char d[8];
        const std::uint64_t word = kHeader + 4 * (directoryBits ? h >> (64 - directoryBits) : 0);
        bool known = false;
        if (directoryBits && file.Valid() &&
            (directoryRead.load(std::memory_order_acquire) || lookups.fetch_add(1, std::memory_order_relaxed) >= 64)) {
            std::call_once(directoryOnce, [&] {
                std::vector<unsigned char> all(static_cast<std::size_t>(DirectoryBytes(directoryBits)));
                if (ReadAt(file.Get(), all.data(), all.size(), kHeader)) {
                    directory = std::move(all);
                    directoryRead.store(true, std::memory_order_release);
                }
            });
            if (directoryRead.load(std::memory_order_acquire)) {
                std::memcpy(d, directory.data() + (word - kHeader), sizeof d);
                known = true;
            }
        }
        if (directoryBits && (known || Read(word, d, sizeof d)) && Get32(d) <= Get32(d + 4) &&
            Get32(d + 4) <= count) {
            lo = Get32(d);
            hi = Get32(d + 4);
        } // else none, or a damaged one: the whole table
        if (hi - lo <= kBucketRead) { // one read
            unsigned char bucket[kBucketRead * kEntry];
            if (!Read(EntriesOffset() + lo * kEntry, bucket, (hi - lo) * kEntry))
                return false;
            const std::size_t at = Search(bucket, hi - lo, kEntry, h);
            if (at == hi - lo)
                return false;
            std::memcpy(entry, bucket + at * kEntry, kEntry);
            return true;
        }
        const std::size_t at = Find(EntriesOffset() + lo * kEntry, hi - lo, kEntry, h);
        return at < hi - lo && Read(EntriesOffset() + (lo + at) * kEntry, entry, kEntry) && Get64(entry) == h;
    }
};

void SignatureCache::ShortLock::lock()
{
    for (int tries = 0; held_.exchange(true, std::memory_order_acquire); ++tries) {
        while (held_.load(std::memory_order_relaxed))
            if (++tries > 64)
                std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
            else
                __builtin_ia32_pause();
#endif
    }
}

void SignatureCache::ShortLock::unlock()
{
    held_.store(false, std::memory_order_release);
}

void SignatureCache::AddedIndex::Reserve(std::size_t records)
{
    static_assert(kRecord == kAdded);
    std::size_t slots = 16;
    while (slots < 2 * records)
        slots *= 2;
    if (slots <= slots_.size())
        return;
    slots_.assign(slots, 0);
    for (std::size_t i = 0; i < hashes_.size(); ++i)
        for (std::size_t at = hashes_[i] & (slots - 1);; at = (at + 1) & (slots - 1))
            if (!slots_[at]) {
                slots_[at] = static_cast<std::uint32_t>(i + 1);
                break;
            }
    hashes_.reserve(records);
    at_.reserve(records);
}

const unsigned char* SignatureCache::AddedIndex::Find(std::uint64_t h) const
{
    if (slots_.empty())
        return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask; slots_[at]; at = (at + 1) & mask)
        if (hashes_[slots_[at] - 1] == h)
            return at_[slots_[at] - 1];
    return nullptr;
}

void SignatureCache::AddedIndex::Put(std::uint64_t h, const unsigned char* record)
{
    if (2 * (hashes_.size() + 1) > slots_.size())
        Reserve(std::max<std::size_t>(2 * hashes_.size(), 64));
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    for (; slots_[at]; at = (at + 1) & mask)
        if (hashes_[slots_[at] - 1] == h) {
            at_[slots_[at] - 1] = record;
            return;
        }
    hashes_.push_back(h);
    at_.push_back(record);
    slots_[at] = static_cast<std::uint32_t>(hashes_.size());
}

void SignatureCache::AddedIndex::PutOwn(std::uint64_t h, const std::array<unsigned char, kRecord>& record)
{
    Put(h, own_.emplace_back(record).data());
}

namespace {

// One added record of `v` for the file `id`, under `key`, of `generation`.
std::array<unsigned char, kAdded> EncodeFor(const SipKey& key, std::uint64_t generation, const FileIdentity& id,
                                            const CachedSignature& v)
{
    std::array<unsigned char, kAdded> r{};
    const bool sha = v.sha256.size() == 64 && !v.notProgram &&
                     std::all_of(v.sha256.begin(), v.sha256.end(), [](char c) { return HexDigit(c) >= 0; });
    const std::uint64_t value =
        v.crc | (sha ? kHasSha : 0) | (v.notProgram ? kNotProgram : 0) | (generation << kGenerationShift);
    Put64(r.data(), IdHash(key, id));
    Put64(r.data() + 8, value);
    if (sha)
        for (int k = 0; k < 32; ++k)
            r[16 + k] = static_cast<unsigned char>(HexDigit(v.sha256[2 * k]) * 16 + HexDigit(v.sha256[2 * k + 1]));
    Put64(r.data() + 48, Check(key, id, value, sha ? r.data() + 16 : nullptr));
    return r;
}

} // namespace

std::array<unsigned char, kAdded> SignatureCache::Encode(const Table& t, const FileIdentity& id,
                                                         const CachedSignature& v)
{
    return EncodeFor(t.key, t.generation, id, v);
}

std::array<unsigned char, kAdded> SignatureCache::RecordFor(const Table& t, const Pending& p)
{
    if (p.k0 == t.key.k0 && p.k1 == t.key.k1 && p.generation == t.generation)
        return p.record;
    return Encode(t, p.id, p.value);
}

fs::path UserCacheFolder()
{
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/')
        return fs::path(x) / "quarlin-av";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".cache" / "quarlin-av";
}

SignatureCache::SignatureCache(fs::path folder, std::size_t maxEntries, std::chrono::nanoseconds settle, bool inMemory)
    : folder_(std::move(folder))
    , file_(folder_ / kFile)
    , max_(std::max<std::size_t>(maxEntries, 16))
    , mergeAfter_(std::clamp<std::size_t>(max_ / 16, 1, kMergeAfterMax))
    , settle_(settle)
    , inMemory_(inMemory)
{
    Load();
}

SignatureCache::~SignatureCache()
{
    Flush();
    if (fd_ >= 0)
        ::close(fd_);
    if (dir_ >= 0)
        ::close(dir_);
}

std::optional<CachedSignature> SignatureCache::Look(const FileIdentity& id) const
{
    std::shared_ptr<const Table> t;
    std::uint64_t h = 0;
    struct {
        std::uint64_t value = 0, check = 0;
        std::array<unsigned char, 32> sha{};
    } a;
    bool added = false;
    {
        const std::lock_guard lock(m_);
        if (!table_)
            return std::nullopt;
        t = table_;
        h = IdHash(t->key, id);
        if (const unsigned char* p = added_.Find(h)) {
            a.value = Get64(p + 8);
            std::memcpy(a.sha.data(), p + 16, 32);
            a.check = Get64(p + 48);
            added = true;
        }
    }
    if (!added) {
        unsigned char e[kEntry];
        if (!t->Entry(h, e))
            return std::nullopt;
        a.value = Get64(e + 8);
        a.check = Get64(e + 16);
        if (a.value & kHasSha) {
            const std::size_t j = t->Find(t->ShasOffset(), t->shaCount, kShaEntry, h);
            if (j == t->shaCount || !t->Read(t->ShasOffset() + j * kShaEntry + 16, a.sha.data(), 32))
                return std::nullopt;
        }
    }
    const bool sha = a.value & kHasSha;
    if (Check(t->key, id, a.value, sha ? a.sha.data() : nullptr) != a.check)
        return std::nullopt; // damaged, or another file's
    CachedSignature v{static_cast<std::uint32_t>(a.value), id.size, {}, (a.value & kNotProgram) != 0};
    if (sha && !v.notProgram) {
        static const char* hex = "0123456789abcdef";
        v.sha256.resize(64);
        for (int k = 0; k < 32; ++k) {
            v.sha256[2 * k] = hex[a.sha[k] >> 4];
            v.sha256[2 * k + 1] = hex[a.sha[k] & 15];
        }
    }
    return v;
}

std::optional<CachedSignature> SignatureCache::Find(const FileIdentity& id) const
{
    auto v = Look(id);
    if (v && v->notProgram)
        return std::nullopt;
    return v;
}

bool SignatureCache::NotAProgram(const FileIdentity& id) const
{
    const auto v = Look(id);
    return v && v->notProgram;
}

std::size_t SignatureCache::Size() const
{
    std::shared_ptr<const Table> t;
    std::vector<std::uint64_t> added;
    {
        const std::lock_guard lock(m_);
        if (!table_)
            return 0;
        t = table_;
        added = added_.Hashes();
    }
    // Looked up outside the lock: a lookup may read the file.
    std::size_t n = t->count;
    unsigned char e[kEntry];
    for (const std::uint64_t h : added)
        n += !t->Entry(h, e);
    return n;
}

void SignatureCache::Store(const FileIdentity& id, const CachedSignature& value)
{
    // Only what covers the whole file is kept.
    if (value.size != id.size)
        return;
    bool full = false;
    {
        const std::lock_guard lock(m_);
        // So many of its own only where nothing could be written (a disk
        // full): no more are kept in memory until a merge lets them go.
        if (!table_ || added_.Own() >= kAddedReadMax)
            return;
        const auto record = Encode(*table_, id, value);
        added_.PutOwn(Get64(record.data()), record);
        pending_.push_back({id, value, record, table_->key.k0, table_->key.k1, table_->generation});
        full = pending_.size() >= kPendingMax;
    }
    // Written by whichever scan thread finds no other writing (or merging):
    // none waits for it.
    if (full)
        if (std::unique_lock writing(write_, std::try_to_lock); writing)
            Write(writing, false);
}

bool SignatureCache::Remember(int fd, const FileIdentity& before, std::chrono::system_clock::time_point readStart,
                              const CachedSignature& value)
{
    if (value.size != before.size || !Settled(before, readStart))
        return false;
    // The same file, unchanged: its filesystem is the one it was on then.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(IdentityOfStat(st, before.filesystem) == before))
        return false;
    Store(before, value);
    return true;
}

void SignatureCache::Flush()
{
    std::unique_lock writing(write_);
    Write(writing, true);
}

bool SignatureCache::LockFile(int operation)
{
    // Another scan merging holds it for a moment; one that holds it longer
    // (stopped, say) costs this one only what it would have added.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::flock(fd_, operation | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SignatureCache::StillInPlace(struct stat& open) const
{
    struct stat named {};
    return ::fstatat(dir_, kFile, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd_, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

void SignatureCache::Write(std::unique_lock<std::mutex>&, bool ending)
{
    std::vector<Pending> batch;
    {
        const std::lock_guard lock(m_);
        batch.swap(pending_);
    }
    if (fd_ < 0 || batch.empty())
        return;
    // Appended to the file in place: a scan that merged meanwhile put
    // another there, which this one then takes up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!LockFile(LOCK_SH))
            return;
        struct stat st {};
        if (!StillInPlace(st)) {
            ::flock(fd_, LOCK_UN);
            if (!Open(false))
                return;
            continue;
        }
        std::shared_ptr<const Table> t;
        {
            const std::lock_guard lock(m_);
            t = table_;
        }
        // A record cut short at the end (a scan ended mid-write; none writes
        // now) would put every later one out of step: merged away first.
        if ((static_cast<std::uint64_t>(st.st_size) - t->AddedOffset()) % kAdded != 0) {
            ::flock(fd_, LOCK_UN);
            if (!Merge())
                return;
            continue;
        }
        std::vector<unsigned char> out(batch.size() * kAdded);
        for (std::size_t i = 0; i < batch.size(); ++i)
            std::memcpy(out.data() + i * kAdded, RecordFor(*t, batch[i]).data(), kAdded);
        // One write of whole records at the end: other scans appending at
        // the same time never cut into them.
        const bool ok = WriteAllTo(fd_, Bytes(out.data(), out.size()));
        ::flock(fd_, LOCK_UN);
        if (!ok)
            return;
        logRecords_ += batch.size();
        break;
    }
    // Merged once a scan ends (or is written out), and in its course only
    // once it added many: a scan's merges cost it little, and its memory
    // stays bounded.
    if (logRecords_ > (ending ? mergeAfter_ : kMergeWhileWriting * mergeAfter_))
        Merge();
}

bool SignatureCache::Merge()
{
    if (!LockFile(LOCK_EX))
        return false;
    const bool merged = MergeLocked();
    ::flock(fd_, LOCK_UN);
    // The merged file, or the one another scan put in place.
    return Open(false) && merged;
}

bool SignatureCache::MergeLocked()
{
    struct stat st {};
    if (!StillInPlace(st))
        return false;
    std::shared_ptr<const Table> t;
    {
        const std::lock_guard lock(m_);
        t = table_;
    }
    // What a scan ended mid-merge left behind (one merging now holds the
    // lock, and writes its file within moments anyway).
    if (DIR* folder = ::fdopendir(::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        const std::string prefix = std::string(kFile) + ".new-";
        while (const dirent* e = ::readdir(folder)) {
            struct stat left {};
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                ::fstatat(dir_, e->d_name, &left, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(left.st_mode) &&
                left.st_mtime + 600 < ::time(nullptr))
                ::unlinkat(dir_, e->d_name, 0);
        }
        ::closedir(folder);
    }
    const std::uint64_t from = t->AddedOffset();
    const std::uint64_t count = (static_cast<std::uint64_t>(st.st_size) - from) / kAdded;
    if (count > kAddedReadMax * 4)
        return false;
    // The records added, each file's newest, sorted as the table is.
    std::vector<AddedRecord> added;
    added.reserve(count);
    {
        Reader r(fd_, from, count, kAdded);
        for (const unsigned char* p; (p = r.Next());) {
            AddedRecord a{Get64(p), Get64(p + 8), Get64(p + 48), added.size(), {}};
            std::memcpy(a.sha.data(), p + 16, 32);
            if (GenerationOf(a.value) == t->generation)
                added.push_back(a);
        }
        if (!r.ok)
            return false;
    }
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.h < b.h; });
    // Each file's newest alone, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < added.size(); ++i)
        if (i + 1 == added.size() || added[i + 1].h != added[i].h)
            added[kept++] = added[i];
    added.resize(kept);
    std::vector<AddedRecord>& newest = added;
    if (newest.size() > max_) {
        std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.order > b.order; });
        newest.resize(max_);
        std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.h < b.h; });
    }
    auto isNew = [&](std::uint64_t h) {
        const auto it = std::lower_bound(newest.begin(), newest.end(), h,
                                         [](const AddedRecord& a, std::uint64_t v) { return a.h < v; });
        return it != newest.end() && it->h == h;
    };
    // Of the table, the newest generations that fit beside them. Past the
    // bound, the oldest go until a sixteenth is free: the next merges then
    // need not count again.
    std::uint64_t keepFrom = 0;
    if (t->count + newest.size() > max_) {
        // Generations are counted in an array where there are not too many
        // (one a merge), else in a map.
        const bool flat = t->generation < (1u << 20);
        std::vector<std::uint32_t> flatCount(flat ? t->generation + 1 : 0);
        std::unordered_map<std::uint64_t, std::uint64_t> counted;
        auto next = newest.begin();
        Reader r(fd_, kHeader + DirectoryBytes(t->directoryBits), t->count, kEntry);
        for (const unsigned char* p; (p = r.Next());) {
            const std::uint64_t h = Get64(p);
            while (next != newest.end() && next->h < h)
                ++next;
            if (const std::uint64_t g = GenerationOf(Get64(p + 8));
                g <= t->generation && (next == newest.end() || next->h != h)) {
                if (flat)
                    ++flatCount[g];
                else
                    ++counted[g];
            }
        }
        if (!r.ok)
            return false;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> byGeneration(counted.begin(), counted.end());
        for (std::size_t g = 0; g < flatCount.size(); ++g)
            if (flatCount[g])
                byGeneration.emplace_back(g, flatCount[g]);
        std::sort(byGeneration.begin(), byGeneration.end());
        const std::uint64_t target = max_ - max_ / 16;
        const std::uint64_t room = target > newest.size() ? target - newest.size() : 0;
        std::uint64_t fit = 0;
        keepFrom = t->generation + 1;
        for (auto it = byGeneration.rbegin(); it != byGeneration.rend() && fit + it->second <= room; ++it) {
            fit += it->second;
            keepFrom = it->first;
        }
    }
    auto keep = [&](std::uint64_t value) {
        const std::uint64_t g = GenerationOf(value);
        return g >= keepFrom && g <= t->generation;
    };
    std::string temp;
    UniqueFd fd = NewFileBeside(dir_, kFile, temp);
    if (!fd.Valid())
        return false;
    // The new file is written from the table where it lies: runs of it kept
    // whole between what was added, each a piece of one gathered write.
    unsigned char header[kHeader] = {};
    std::vector<std::array<unsigned char, kShaEntry>> made;
    made.reserve(newest.size() + static_cast<std::size_t>(std::count_if(
                                      newest.begin(), newest.end(), [](const auto& a) { return a.value & kHasSha; })));
    std::vector<iovec> pieces;
    bool written = true;
    auto send = [&](bool all) {
        while (written && (pieces.size() >= IOV_MAX || (all && !pieces.empty()))) {
            const std::size_t n = std::min<std::size_t>(pieces.size(), IOV_MAX);
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < n; ++i)
                bytes += pieces[i].iov_len;
            written = ::writev(fd.Get(), pieces.data(), static_cast<int>(n)) == static_cast<ssize_t>(bytes);
            pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    auto piece = [&](const unsigned char* p, std::size_t n) {
        if (!pieces.empty() && static_cast<const unsigned char*>(pieces.back().iov_base) + pieces.back().iov_len == p)
            pieces.back().iov_len += n; // the run goes on
        else
            pieces.push_back({const_cast<unsigned char*>(p), n});
        send(false);
    };
    piece(header, kHeader);
    const std::uint64_t bits = DirectoryBitsFor(t->count + newest.size());
    std::vector<unsigned char> directory(DirectoryBytes(bits), 0);
    const std::vector<unsigned char> directoryPlace(directory.size(), 0);
    if (!directory.empty())
        piece(directoryPlace.data(), directoryPlace.size());
    std::uint64_t entries = 0, shas = 0;
    // Each entry as it goes out, in order: where its bucket begins.
    std::uint64_t bucketsDone = 0;
    auto note = [&](std::uint64_t h) {
        if (!bits)
            return;
        for (const std::uint64_t bucket = h >> (64 - bits); bucketsDone <= bucket; ++bucketsDone) {
            const std::uint32_t at = htole32(static_cast<std::uint32_t>(entries));
            std::memcpy(directory.data() + 4 * bucketsDone, &at, 4);
        }
    };
    // Both sorted: merged in one pass. Anything out of order (damage) is left out.
    // The table is read a piece at a time (memory stays small); runs of it
    // between the records added go out as single pieces.
    {
        std::uint64_t last = 0;
        bool any = false;
        std::vector<unsigned char> chunk(kAtATime * kEntry);
        std::size_t run = 0; // where the run of entries kept as they are began, in the chunk
        auto endRun = [&](std::size_t j) {
            if (j > run)
                piece(chunk.data() + run * kEntry, (j - run) * kEntry);
        };
        auto add = [&](const AddedRecord& a) {
            if (any && a.h <= last)
                return;
            auto& m = made.emplace_back();
            Put64(m.data(), a.h);
            Put64(m.data() + 8, a.value);
            Put64(m.data() + 16, a.check);
            piece(m.data(), kEntry);
            note(a.h);
            ++entries;
            any = true;
            last = a.h;
        };
        auto next = newest.begin();
        const std::uint64_t at = kHeader + DirectoryBytes(t->directoryBits);
        for (std::size_t from = 0; written && from < t->count; from += kAtATime) {
            const std::size_t n = std::min(kAtATime, t->count - from);
            if (!ReadAt(fd_, chunk.data(), n * kEntry, at + from * kEntry)) {
                written = false; // the file cut short under the merge
                break;
            }
            run = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const unsigned char* p = chunk.data() + j * kEntry;
                const std::uint64_t h = Get64(p);
                if (next != newest.end() && next->h < h) {
                    endRun(j);
                    run = j;
                    for (; next != newest.end() && next->h < h; ++next)
                        add(*next);
                }
                const bool replaced = next != newest.end() && next->h == h; // by the newer record
                if (replaced || (any && h <= last) || !keep(Get64(p + 8))) {
                    endRun(j);
                    run = j + 1;
                    if (replaced)
                        add(*next++);
                    continue;
                }
                note(h);
                ++entries;
                any = true;
                last = h;
            }
            endRun(n);
            send(true); // the chunk is read again: what points into it goes out now
        }
        for (; next != newest.end(); ++next)
            add(*next);
    }
    {
        std::uint64_t last = 0;
        bool any = false;
        auto hasSha = [](const AddedRecord& a) { return (a.value & kHasSha) != 0; };
        auto next = std::find_if(newest.begin(), newest.end(), hasSha);
        // A piece at a time too: what points into one goes out before the next is read.
        std::vector<unsigned char> chunk(kAtATime * kShaEntry);
        std::size_t chunkFrom = 0, chunkEnd = 0;
        for (std::size_t i = 0; written && (i < t->shaCount || next != newest.end());) {
            if (i < t->shaCount && i == chunkEnd) {
                send(true);
                chunkFrom = i;
                chunkEnd = i + std::min(kAtATime, t->shaCount - i);
                written = written && ReadAt(fd_, chunk.data(), (chunkEnd - chunkFrom) * kShaEntry,
                                            t->ShasOffset() + chunkFrom * kShaEntry);
                continue;
            }
            const unsigned char* p = i < t->shaCount ? chunk.data() + (i - chunkFrom) * kShaEntry : nullptr;
            std::uint64_t h = p ? Get64(p) : 0;
            if (p && (next == newest.end() || h < next->h)) {
                ++i;
                if ((any && h <= last) || !(Get64(p + 8) & kHasSha) || !keep(Get64(p + 8)) || isNew(h))
                    continue;
                piece(p, kShaEntry);
            } else {
                h = next->h;
                const auto at = next;
                next = std::find_if(next + 1, newest.end(), hasSha);
                if (any && h <= last)
                    continue;
                auto& m = made.emplace_back();
                Put64(m.data(), h);
                Put64(m.data() + 8, at->value);
                std::memcpy(m.data() + 16, at->sha.data(), 32);
                piece(m.data(), kShaEntry);
            }
            any = true;
            last = h;
            ++shas;
        }
        send(true); // what points into the chunk goes out while it is there
    }
    if (!written) {
        ::unlinkat(dir_, temp.c_str(), 0); // cut short (a disk full, say): no file of this merge stays
        return false;
    }
    for (; bits && bucketsDone <= (1ull << bits); ++bucketsDone) {
        const std::uint32_t at = htole32(static_cast<std::uint32_t>(entries));
        std::memcpy(directory.data() + 4 * bucketsDone, &at, 4);
    }
    if (!directory.empty() && ::pwrite(fd.Get(), directory.data(), directory.size(), kHeader) !=
                                  static_cast<ssize_t>(directory.size())) {
        ::unlinkat(dir_, temp.c_str(), 0);
        return false;
    }
    std::memcpy(header, kMagic, sizeof kMagic);
    Put64(header + 8, t->key.k0);
    Put64(header + 16, t->key.k1);
    Put64(header + 24, std::min(t->generation + 1, kMaxGeneration));
    Put64(header + 32, entries);
    Put64(header + 40, shas);
    Put64(header + 48, bits);
    Put64(header + 56, HeaderCheck(header));
    if (::pwrite(fd.Get(), header, kHeader, 0) != static_cast<ssize_t>(kHeader) ||
        ::renameat(dir_, temp.c_str(), dir_, kFile) != 0) {
        ::unlinkat(dir_, temp.c_str(), 0);
        return false;
    }
    return true;
}

void SignatureCache::Begin()
{
    // A new cache file under a name of its own, then in place in one step.
    std::uint64_t key[2] = {};
    if (::getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key))
        return;
    unsigned char header[kHeader] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    Put64(header + 8, key[0]);
    Put64(header + 16, key[1]);
    Put64(header + 56, HeaderCheck(header));
    std::string temp;
    UniqueFd fd = NewFileBeside(dir_, kFile, temp);
    if (!fd.Valid() || !WriteAllTo(fd.Get(), Bytes(header, sizeof header)) ||
        ::renameat(dir_, temp.c_str(), dir_, kFile) != 0) {
        ::unlinkat(dir_, temp.c_str(), 0);
        return;
    }
    Open(false);
}

void SignatureCache::SetAsideFile(const std::string& why)
{
    setAside_ = "the cache file " + file_.string() + " " + why + ": set aside, a new one is begun";
    ::renameat(dir_, kFile, dir_, (std::string(kFile) + ".set-aside").c_str());
    Begin();
}

bool SignatureCache::Open(bool mayBegin)
{
    UniqueFd fd(::openat(dir_, kFile, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT && mayBegin)
            Begin();
        else if (mayBegin)
            SetAsideFile(std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        if (mayBegin)
            SetAsideFile("is not the user's own");
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char header[kHeader] = {};
    if (size < kHeader || !ReadAt(fd.Get(), header, kHeader, 0) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        if (!mayBegin)
            return false;
        if (size >= kHeader && std::memcmp(header, kFirstMagic, sizeof kFirstMagic) == 0)
            Begin(); // an earlier release's: begun again, nothing to tell
        else
            SetAsideFile("is no cache of this program's");
        return false;
    }
    auto t = std::make_shared<Table>();
    t->key = {Get64(header + 8), Get64(header + 16)};
    t->generation = Get64(header + 24);
    const std::uint64_t count = Get64(header + 32), shaCount = Get64(header + 40);
    t->directoryBits = Get64(header + 48);
    if (HeaderCheck(header) != Get64(header + 56) || count > kTableMax || shaCount > kTableMax ||
        t->generation > kMaxGeneration || t->directoryBits > kDirectoryBitsMax ||
        kHeader + DirectoryBytes(t->directoryBits) + count * kEntry + shaCount * kShaEntry > size) {
        if (mayBegin)
            SetAsideFile("is damaged");
        return false;
    }
    t->count = static_cast<std::size_t>(count);
    t->shaCount = static_cast<std::size_t>(shaCount);
    const std::uint64_t from = t->AddedOffset();
    const std::uint64_t addedCount = (size - from) / kAdded; // a record cut short at the end is passed over
    if (addedCount > kAddedReadMax) {
        if (mayBegin)
            SetAsideFile("has no room for what it should hold");
        return false;
    }
    // The file as it is now: its table read where it lies at each lookup,
    // or into memory; the records added read now (those others add later
    // are not seen until it is opened again).
    if (inMemory_) {
        t->owned.resize(static_cast<std::size_t>(from));
        if (!ReadAt(fd.Get(), t->owned.data(), t->owned.size(), 0))
            return false;
    } else {
        if (t->file.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0)); !t->file.Valid())
            return false;
    }
    t->added.resize(static_cast<std::size_t>(addedCount * kAdded));
    if (!ReadAt(fd.Get(), t->added.data(), t->added.size(), from))
        return false;
    AddedIndex added;
    std::shared_ptr<const Table> before;
    added.Reserve(static_cast<std::size_t>(addedCount) + kPendingMax);
    for (std::size_t i = 0; i < addedCount; ++i) {
        const unsigned char* p = t->added.data() + i * kAdded;
        added.Put(Get64(p), p);
    }
    {
        const std::lock_guard lock(m_);
        // What this process stored and has not written yet stays known.
        for (const Pending& pending : pending_) {
            const auto record = RecordFor(*t, pending);
            added.PutOwn(Get64(record.data()), record);
        }
        before = std::exchange(table_, std::move(t));
        added_ = std::move(added);
    }
    before.reset(); // let go outside the lock
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd.Release();
    logRecords_ = addedCount;
    return true;
}

void SignatureCache::Load()
{
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(folder_.parent_path(), ec);
        ::mkdir(folder_.c_str(), 0700);
    }
    // Only a folder of the user's own, which nobody else may write, held
    // open: every file of the cache is reached from it, so a folder on the
    // way swapped for another later leads nowhere. Root follows no link on
    // the way to it (another user may own a folder on the way).
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = ::geteuid() == 0 ? RESOLVE_NO_SYMLINKS : 0;
    dir_ = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, folder_.c_str(), &how, sizeof how));
    if (dir_ < 0 && errno == ENOSYS && !how.resolve)
        dir_ = ::open(folder_.c_str(), static_cast<int>(how.flags));
    if (dir_ < 0 || ::fstat(dir_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        setAside_ = "the cache folder " + folder_.string() + " is not the user's own: nothing is remembered";
        return; // no cache at all: every file is read
    }
    const std::lock_guard writing(write_);
    if (!Open(true))
        return;
    // A table past the bound (kept by a larger one before), or more added
    // than scans leave: merged now.
    std::size_t count = 0;
    {
        const std::lock_guard lock(m_);
        count = table_->count;
    }
    if (count > max_ + max_ / 8 || logRecords_ > 2 * mergeAfter_)
        Merge();
}

} // namespace qav
