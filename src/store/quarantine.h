#pragma once
// The user's quarantine: files the program removes as viruses, kept where
// they cannot run and can be restored. Each entry is a folder of its own
// holding the file's content (mode 0400) and a record of where it came from.
// A move never loses the file: at every moment it is whole in one of the two
// places (or, for a moment, in both).

#include "store/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qav {

struct QuarantineRecord {
    std::string id;
    std::string originalPath; // any bytes
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0; // permission bits
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::uint64_t size = 0;
    std::string signature; // the scanner's, where the remover knew it
    std::string sha256;    // of the content, where it was copied
    std::string virus;
    std::int64_t when = 0; // seconds since the epoch
    std::int64_t whenNsec = 0;
    std::string by; // what moved it
};

enum class QuarantineResult {
    Moved,       // in the quarantine now, gone from where it was
    AlreadyGone, // no longer there under that name
    Refused,     // it stays where it was; `why` says why
};

class Quarantine {
public:
    // The folder is made (mode 0700) where it is missing. `limitBytes`
    // bounds the contents' total size: the oldest entries go first, never
    // the newest.
    explicit Quarantine(std::filesystem::path folder, std::uint64_t limitBytes = kDefaultLimit);
    static constexpr std::uint64_t kDefaultLimit = 1ull << 30;

    const std::filesystem::path& Folder() const { return folder_; }

    // Moves the regular file `name` of the open folder `dir` (never through
    // a link), only while it is still the file `expected` (when known: the
    // same device and inode).
    // `about` gives the virus, signature and remover; the rest is read here.
    // `shownPath` is the path the record keeps.
    QuarantineResult Move(int dir, const std::string& name, const std::string& shownPath, const FileIdentity& expected,
                          QuarantineRecord about, std::string* why, QuarantineRecord* moved = nullptr);
    // The same for a path, its folders followed as the system follows them.
    QuarantineResult MovePath(const std::string& path, QuarantineRecord about, std::string* why,
                              QuarantineRecord* moved = nullptr);

    // The entries, oldest first.
    std::vector<QuarantineRecord> List() const;
    std::optional<QuarantineRecord> Find(const std::string& id) const;
    // Where an entry's content is, for checking it against the database.
    std::filesystem::path ContentOf(const std::string& id) const;

    // Puts the file back at `to` (empty: where it came from) with its mode
    // and times (and owner, for root). Never overwrites a file that is
    // there, never follows a link on the way; the folder must exist.
    bool Restore(const std::string& id, const std::string& to, std::string* why, std::string* restoredTo = nullptr);
    bool Delete(const std::string& id, std::string* why);

    // Entries removed to keep the total within the limit, oldest first.
    std::vector<QuarantineRecord> Trim();

    // Finishes what a crash interrupted: a move whose file is in the
    // quarantine is completed; one that had not got it yet is dropped
    // (the file is still where it was); an entry already restored goes.
    void Recover();

    // The quarantine folder's identity, where it exists: walks skip it.
    bool Identity(std::uint64_t* device, std::uint64_t* inode) const;

    // Whether `id` has the form of an entry's name (nothing else is touched).
    static bool IsEntryName(const std::string& id);

private:
    int Open(std::string* why) const;

    std::filesystem::path folder_;
    std::uint64_t limit_;
};

// Whether the program's removals go into the quarantine, where it is and
// how large it may grow.
struct QuarantineSettings {
    bool on = false;
    std::filesystem::path folder;
    std::uint64_t limit = Quarantine::kDefaultLimit;
};

// The record's text, and back (false for anything that is not one).
std::string FormatQuarantineRecord(const QuarantineRecord& r);
bool ParseQuarantineRecord(const std::string& text, QuarantineRecord& r);

} // namespace qav
