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
// The cache is a file of fixed-size records in a folder of the user's own,
// each record checked by a keyed hash; a damaged record is passed over, and
// a cache file that is not the user's, is a link, or does not start as one
// is set aside and a new one begun. Records are appended (several scans may
// share one cache at once); the oldest go once it holds more than its bound.

#include "store/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
    explicit SignatureCache(std::filesystem::path folder, std::size_t maxEntries = kDefaultEntries,
                            std::chrono::nanoseconds settle = kSettleWindow);
    ~SignatureCache();
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;
    // About 25 MB in memory and in the file.
    static constexpr std::size_t kDefaultEntries = 250000;

    // Any thread. Find gives signatures only; NotAProgram whether the file's
    // first bytes were found to be no program's.
    std::optional<CachedSignature> Find(const FileIdentity& id) const;
    bool NotAProgram(const FileIdentity& id) const;
    void Store(const FileIdentity& id, const CachedSignature& value);
    // Writes what was stored since the last write; also done every few
    // hundred entries and at the end.
    void Flush();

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
    struct Hash {
        std::size_t operator()(const FileIdentity& id) const;
    };
    void Load();
    void Compact();
    // Puts an entry in memory, within the bound (the oldest go).
    void Keep(const FileIdentity& id, CachedSignature value);
    void Begin();
    void WriteLocked();

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::size_t max_;
    std::chrono::nanoseconds settle_;
    std::uint64_t key0_ = 0, key1_ = 0;
    int fd_ = -1;
    mutable std::shared_mutex m_; // looked up by every scan thread at once
    // Small, as there are many: the size is the identity's, and the few
    // SHA-256s are kept beside.
    struct Entry {
        std::uint32_t crc = 0;
        bool notProgram = false;
        bool hasSha = false;   // sha_ holds one
        std::uint64_t seq = 0; // later is newer
    };
    std::unordered_map<FileIdentity, Entry, Hash> map_;
    std::unordered_map<FileIdentity, std::string, Hash> sha_;
    std::uint64_t seq_ = 0;
    std::vector<std::pair<FileIdentity, CachedSignature>> pending_;
    std::size_t records_ = 0; // in the file
    std::string setAside_;
};

// The default place of a user's cache: $XDG_CACHE_HOME/quarlin-av, else
// ~/.cache/quarlin-av.
std::filesystem::path UserCacheFolder();

} // namespace qav
