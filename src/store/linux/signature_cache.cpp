#include "store/signature_cache.h"

#include "platform/linux/unique_fd.h"
#include "store/file_io.h"
#include "store/keyed_hash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qav {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'Q', 'A', 'V', 'S', 'I', 'G', 'C', '1'};
constexpr std::size_t kHeader = 32;
constexpr std::size_t kBody = 8 * 8 + 4 + 4 + 8 + 32; // identity, crc, flags, size, sha-256
constexpr std::size_t kRecord = kBody + 8;            // and its keyed hash
// The flags, above the CRC in one 64-bit field.
constexpr std::uint64_t kHasSha = 1ull << 32;
constexpr std::uint64_t kNotProgram = 1ull << 33;
constexpr std::size_t kPendingMax = 256;
constexpr const char* kFile = "signatures";


void Put64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t Get64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The start of a cache file: what it is, and the key of its records' hashes.
bool WriteHeader(int fd, std::uint64_t key0, std::uint64_t key1)
{
    unsigned char header[kHeader] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    Put64(header + 8, key0);
    Put64(header + 16, key1);
    return WriteAllTo(fd, std::string_view(reinterpret_cast<const char*>(header), sizeof header));
}

// The identity's fields, in the order records keep them.
std::array<std::uint64_t, 8> FieldsOf(const FileIdentity& id)
{
    return {id.device,
            id.inode,
            id.size,
            static_cast<std::uint64_t>(id.mtimeSec),
            static_cast<std::uint64_t>(id.mtimeNsec),
            static_cast<std::uint64_t>(id.ctimeSec),
            static_cast<std::uint64_t>(id.ctimeNsec),
            id.filesystem};
}

// One record: the identity, the CRC and flags, the size, the SHA-256, and
// the keyed hash of all that.
void EncodeRecord(unsigned char* p, const FileIdentity& id, const CachedSignature& v, const SipKey& key)
{
    std::memset(p, 0, kRecord);
    const auto fields = FieldsOf(id);
    for (std::size_t i = 0; i < fields.size(); ++i)
        Put64(p + 8 * i, fields[i]);
    const bool sha = v.sha256.size() == 64 && !v.notProgram;
    Put64(p + 64, static_cast<std::uint64_t>(v.crc) | (sha ? kHasSha : 0) | (v.notProgram ? kNotProgram : 0));
    Put64(p + 72, v.size);
    if (sha)
        for (int i = 0; i < 32; ++i)
            p[80 + i] = static_cast<unsigned char>(HexDigit(v.sha256[2 * i]) * 16 + HexDigit(v.sha256[2 * i + 1]));
    Put64(p + kBody, SipHash24(key, std::string_view(reinterpret_cast<const char*>(p), kBody)));
}

bool RecordSound(const unsigned char* p, const SipKey& key)
{
    return SipHash24(key, std::string_view(reinterpret_cast<const char*>(p), kBody)) == Get64(p + kBody);
}

std::pair<FileIdentity, CachedSignature> DecodeRecord(const unsigned char* p)
{
    FileIdentity id{Get64(p),
                    Get64(p + 8),
                    Get64(p + 16),
                    static_cast<std::int64_t>(Get64(p + 24)),
                    static_cast<std::int64_t>(Get64(p + 32)),
                    static_cast<std::int64_t>(Get64(p + 40)),
                    static_cast<std::int64_t>(Get64(p + 48)),
                    Get64(p + 56)};
    CachedSignature v;
    const std::uint64_t crcFlags = Get64(p + 64);
    v.crc = static_cast<std::uint32_t>(crcFlags);
    v.size = Get64(p + 72);
    v.notProgram = crcFlags & kNotProgram;
    if ((crcFlags & kHasSha) && !v.notProgram) {
        static const char* hex = "0123456789abcdef";
        v.sha256.resize(64);
        for (int k = 0; k < 32; ++k) {
            v.sha256[2 * k] = hex[p[80 + k] >> 4];
            v.sha256[2 * k + 1] = hex[p[80 + k] & 15];
        }
    }
    return {id, std::move(v)};
}

// Records read or written at a time: memory stays small whatever the file holds.
constexpr std::size_t kRecordsAtATime = 4096;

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

} // namespace

fs::path UserCacheFolder()
{
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/')
        return fs::path(x) / "quarlin-av";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".cache" / "quarlin-av";
}

std::size_t SignatureCache::Hash::operator()(const FileIdentity& id) const
{
    // Keyed: the root service keeps a cache too, and a user makes files of
    // whatever size and times it likes.
    const auto fields = FieldsOf(id);
    return static_cast<std::size_t>(
        KeyedHash(std::string_view(reinterpret_cast<const char*>(fields.data()), sizeof(std::uint64_t) * fields.size())));
}

SignatureCache::SignatureCache(fs::path folder, std::size_t maxEntries, std::chrono::nanoseconds settle)
    : folder_(std::move(folder))
    , file_(folder_ / kFile)
    , max_(std::max<std::size_t>(maxEntries, 16))
    , settle_(settle)
{
    Load();
}

SignatureCache::~SignatureCache()
{
    Flush();
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t SignatureCache::Size() const
{
    const std::shared_lock lock(m_);
    return map_.size();
}

std::optional<CachedSignature> SignatureCache::Find(const FileIdentity& id) const
{
    const std::shared_lock lock(m_);
    const auto it = map_.find(id);
    if (it == map_.end() || it->second.notProgram)
        return std::nullopt;
    CachedSignature v{it->second.crc, id.size, {}};
    if (it->second.hasSha)
        if (const auto sha = sha_.find(id); sha != sha_.end())
            v.sha256 = sha->second;
    return v;
}

bool SignatureCache::NotAProgram(const FileIdentity& id) const
{
    const std::shared_lock lock(m_);
    const auto it = map_.find(id);
    return it != map_.end() && it->second.notProgram;
}

void SignatureCache::Store(const FileIdentity& id, const CachedSignature& value)
{
    const std::unique_lock lock(m_);
    if (fd_ < 0)
        return;
    // Only what covers the whole file is kept.
    if (value.size != id.size)
        return;
    Keep(id, value);
    pending_.emplace_back(id, value);
    if (pending_.size() >= kPendingMax)
        WriteLocked();
}

bool SignatureCache::Remember(int fd, const FileIdentity& before, std::chrono::system_clock::time_point readStart,
                              const CachedSignature& value)
{
    if (value.size != before.size || !Settled(before, readStart))
        return false;
    const auto after = IdentityOf(fd);
    if (!after || !(*after == before))
        return false;
    Store(before, value);
    return true;
}

void SignatureCache::Flush()
{
    const std::unique_lock lock(m_);
    WriteLocked();
}

void SignatureCache::WriteLocked()
{
    if (pending_.empty() || fd_ < 0)
        return;
    std::vector<unsigned char> out(pending_.size() * kRecord);
    for (std::size_t i = 0; i < pending_.size(); ++i)
        EncodeRecord(out.data() + i * kRecord, pending_[i].first, pending_[i].second, {key0_, key1_});
    pending_.clear();
    // One write of whole records at the end: other scans appending at the
    // same time never cut into them.
    if (!WriteAllTo(fd_, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()))) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    records_ += out.size() / kRecord;
    if (records_ > 2 * max_)
        Compact();
}

void SignatureCache::Keep(const FileIdentity& id, CachedSignature value)
{
    const bool hasSha = value.sha256.size() == 64 && !value.notProgram;
    const auto [at, added] = map_.try_emplace(id);
    const bool hadSha = !added && at->second.hasSha;
    at->second = Entry{value.crc, value.notProgram, hasSha, ++seq_};
    if (hasSha)
        sha_.insert_or_assign(id, std::move(value.sha256));
    else if (hadSha)
        sha_.erase(id);
    // The oldest go from memory once there are an eighth more than the
    // bound (the file keeps them until it is next compacted).
    if (map_.size() <= max_ + max_ / 8)
        return;
    std::vector<std::uint64_t> seqs;
    seqs.reserve(map_.size());
    for (const auto& [key, e] : map_)
        seqs.push_back(e.seq);
    const auto cut = seqs.begin() + static_cast<std::ptrdiff_t>(seqs.size() - max_);
    std::nth_element(seqs.begin(), cut, seqs.end());
    const std::uint64_t oldestKept = *cut;
    for (auto it = map_.begin(); it != map_.end();) {
        if (it->second.seq < oldestKept) {
            if (it->second.hasSha)
                sha_.erase(it->first);
            it = map_.erase(it);
        } else {
            ++it;
        }
    }
}

void SignatureCache::Begin()
{
    // A new cache file under a name of its own, then in place in one step.
    if (::getrandom(&key0_, sizeof key0_, 0) != sizeof key0_ || ::getrandom(&key1_, sizeof key1_, 0) != sizeof key1_)
        return;
    const fs::path temp = folder_ / (std::string(kFile) + ".new-" + std::to_string(::getpid()));
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() || !WriteHeader(fd.Get(), key0_, key1_) || ::rename(temp.c_str(), file_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    ::close(fd.Release());
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    records_ = 0;
}

void SignatureCache::Load()
{
    std::error_code ec;
    fs::create_directories(folder_.parent_path(), ec);
    ::mkdir(folder_.c_str(), 0700);
    // Only a folder of the user's own, which nobody else may write.
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        setAside_ = "the cache folder " + folder_.string() + " is not the user's own: nothing is remembered";
        return; // no cache at all: every file is read
    }
    auto setAside = [&](const std::string& why) {
        setAside_ = why + ": set aside, a new one is begun";
        map_.clear();
        sha_.clear();
        ::rename(file_.c_str(), (folder_ / (std::string(kFile) + ".set-aside")).c_str());
        Begin();
    };
    UniqueFd in(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.Valid()) {
        if (errno == ENOENT)
            Begin();
        else
            setAside("the cache file " + file_.string() + " cannot be opened: " + std::strerror(errno));
        return;
    }
    if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return setAside("the cache file " + file_.string() + " is not the user's own");
    const std::uint64_t cap = kHeader + static_cast<std::uint64_t>(3 * max_ + kPendingMax) * kRecord;
    if (static_cast<std::uint64_t>(st.st_size) < kHeader || static_cast<std::uint64_t>(st.st_size) > cap)
        return setAside("the cache file " + file_.string() + " has no room for what it should hold");
    unsigned char header[kHeader];
    if (!ReadAt(in.Get(), header, kHeader, 0) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return setAside("the cache file " + file_.string() + " is no cache of this program's");
    key0_ = Get64(header + 8);
    key1_ = Get64(header + 16);
    const std::size_t count = (static_cast<std::size_t>(st.st_size) - kHeader) / kRecord;
    const bool torn = (static_cast<std::size_t>(st.st_size) - kHeader) % kRecord != 0;
    // Read a piece at a time; nothing of it is believed unless every record
    // is sound. Newest last: a later record of a file replaces an earlier
    // one. A record cut short at the end (a scan ended mid-write) is passed
    // over; one that fails its hash anywhere else means damage.
    std::vector<unsigned char> piece(kRecordsAtATime * kRecord);
    const SipKey key{key0_, key1_};
    map_.reserve(std::min(count, max_ + max_ / 8 + 1));
    std::size_t sound = count;
    for (std::size_t from = 0; from < count && sound == count; from += kRecordsAtATime) {
        const std::size_t n = std::min(kRecordsAtATime, count - from);
        if (!ReadAt(in.Get(), piece.data(), n * kRecord, kHeader + from * kRecord))
            return setAside("the cache file " + file_.string() + " cannot be read");
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* p = piece.data() + i * kRecord;
            if (!RecordSound(p, key)) {
                if (from + i + 1 != count)
                    return setAside("the cache file " + file_.string() + " is damaged");
                sound = from + i;
                break;
            }
            auto [id, v] = DecodeRecord(p);
            if (v.size == id.size)
                Keep(id, std::move(v));
        }
    }
    records_ = count;
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (records_ > 2 * max_ || map_.size() > max_ || torn || sound < count)
        Compact();
}

void SignatureCache::Compact()
{
    // What the map holds (the newest, within the bound), written anew under
    // a name of its own a piece at a time and put in place in one step;
    // scans appending to the old file meanwhile only lose what they add (it
    // is read again another time).
    std::vector<std::pair<std::uint64_t, const FileIdentity*>> order;
    order.reserve(map_.size());
    for (const auto& [id, e] : map_)
        order.emplace_back(e.seq, &id);
    std::sort(order.begin(), order.end());
    if (order.size() > max_)
        order.erase(order.begin(), order.end() - static_cast<std::ptrdiff_t>(max_));
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    const fs::path temp = folder_ / (std::string(kFile) + ".new-" + std::to_string(::getpid()));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd.Valid() && WriteHeader(fd.Get(), key0_, key1_);
    std::vector<unsigned char> out;
    for (std::size_t from = 0; ok && from < order.size(); from += kRecordsAtATime) {
        const std::size_t n = std::min(kRecordsAtATime, order.size() - from);
        out.assign(n * kRecord, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const FileIdentity& id = *order[from + i].second;
            const Entry& e = map_.at(id);
            CachedSignature v{e.crc, id.size, {}, e.notProgram};
            if (e.hasSha)
                if (const auto sha = sha_.find(id); sha != sha_.end())
                    v.sha256 = sha->second;
            EncodeRecord(out.data() + i * kRecord, id, v, {key0_, key1_});
        }
        ok = WriteAllTo(fd.Get(), std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    }
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    records_ = order.size();
    fd.Reset();
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace qav
