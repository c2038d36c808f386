#pragma once
// What a program file holds, for every start: the file the kernel is about
// to run is read through the event's descriptor (never by its name) and its
// signature looked up in the machine's database. A known virus never starts,
// whatever its name and for every user. Signatures are remembered by the
// file's identity, so a file started before is not read again.

#include "store/signature_cache.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qav::execguard {

class ContentCheck {
public:
    // `database`: a database folder (VBase.qsm, VNames.qsm, VHash.qsm), or
    // empty for the machine's newest; `cache`: where signatures are
    // remembered, or empty for nowhere; files larger than `limit` are not
    // read before they start.
    ContentCheck(std::filesystem::path database, std::filesystem::path cache, std::uint64_t limit);
    ~ContentCheck();

    // The virus the open program file is, or nothing (also for a file too
    // large to read now, or one that cannot be read: it starts).
    std::optional<std::string> VirusOf(int fd);

    // Reads the database again where its files changed (an update put a new
    // one in place), on a thread of its own: starts are judged by the old one
    // until the new one is whole. Looked at no more than once a second.
    void Follow();
    // Where the database was read from, and how many virus signatures it has.
    const std::filesystem::path& Folder() const { return folder_; }
    std::size_t Signatures() const { return signatures_.size(); }

private:
    struct Stamp {
        std::uint64_t inode = 0, size = 0;
        std::int64_t mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const Stamp&) const = default;
    };
    using Index = std::vector<std::pair<std::int32_t, std::uint32_t>>;
    struct Loaded {
        std::filesystem::path folder;
        Stamp stamp;
        Index signatures, systems;
    };
    std::filesystem::path Resolve() const;
    static Stamp StampOf(const std::filesystem::path& folder);
    static Loaded Load(const std::filesystem::path& folder);
    void Take(Loaded loaded);
    // Line `index` of a database file, or nothing.
    std::optional<std::string> LineOf(const char* file, std::size_t index) const;

    std::filesystem::path given_;
    std::filesystem::path folder_;
    Stamp stamp_;
    std::uint64_t limit_;
    // (signature, line) sorted by signature: 8 bytes a virus signature, so
    // a database of millions fits the service's memory.
    Index signatures_;
    Index systems_; // known good files win
    std::future<Loaded> loading_;
    // One buffer for every read, made once: a start costs no allocation.
    std::vector<char> buffer_;
    std::unique_ptr<SignatureCache> cache_;
    std::chrono::steady_clock::time_point lastLook_;
};

} // namespace qav::execguard
