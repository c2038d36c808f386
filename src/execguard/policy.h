#pragma once
// One user's side of the exec guard: the lists that user's tray program sent,
// and the verdicts found for program files since. The rules are the guard
// tick's, by the file name of the program, compared exactly as the tick
// compares.

#include "execguard/protocol.h"
#include "guard/guard_logic.h"
#include "store/file_identity.h"
#include "scanner/signature.h"
#include "store/text_list.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace qav::execguard {

// A program file as it is about to run: what it is, and the name it is
// known by.
struct FileKey {
    FileIdentity file;
    std::string name;
    bool operator==(const FileKey&) const = default;
};

// The program file of a start, and its path where one can be had (empty
// when it is longer than the system gives).
struct ProgramFile {
    FileKey key; // key.name: the name of the very file the kernel opened
    std::string path;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const;
};

// A user's lists made ready for lookups. Making it indexes every list, which
// takes a while for large lists: the helper makes it off its loop and puts
// it in use whole, so the lists in use change in one step.
class PolicyLists {
public:
    explicit PolicyLists(Lists lists);
    PolicyLists(const PolicyLists&) = delete;
    PolicyLists& operator=(const PolicyLists&) = delete;

    NameRule Judge(std::string_view name) const;

    // A virus of the user's own database that the machine's lacks.
    using Virus = QScan_Module::OwnVirus;
    // The user's own viruses of this signature (none for most).
    std::pair<const Virus*, const Virus*> VirusesOf(std::int32_t signature) const;
    // All of them, sorted by signature.
    std::span<const Virus> Viruses() const { return viruses_; }
    bool MayBeVirus(std::int32_t signature) const
    {
        const auto [from, to] = VirusesOf(signature);
        return from != to;
    }
    bool Active() const { return lists_.active; }
    bool AskBeforeRun() const { return lists_.askBeforeRun; }
    std::uint64_t Generation() const { return lists_.generation; }

private:
    Lists lists_;
    TextList names_, actions_, system_;
    std::vector<Virus> viruses_; // by signature
    std::unique_ptr<SystemProcesses> systemIndex_;
};

enum class Decision {
    Allow,
    Deny, // listed, and not as "True"
    Ask,  // not listed, and the user asks to be asked
};

class UserPolicy {
public:
    UserPolicy();
    // New lists: what was decided before is decided again.
    void Install(std::shared_ptr<const PolicyLists> lists);
    void SetLists(Lists lists) { Install(std::make_shared<const PolicyLists>(std::move(lists))); }
    bool Active() const { return lists_->Active(); }
    bool AskBeforeRun() const { return lists_->AskBeforeRun(); }
    const std::shared_ptr<const PolicyLists>& InUse() const { return lists_; }

    // The decision for a program file. A follow-up is a file the same start
    // of a program brings in (its interpreter, the loader): never asked about.
    Decision Decide(const FileKey& key, bool followUp);
    // What the user answered: kept for that file until the lists change.
    void Remember(const FileKey& key, bool allow);
    // How many decisions are kept.
    std::size_t Cached() const { return cache_.size(); }

    // Decisions kept at most: a burst of new program files (a build) must not
    // grow the helper without bound.
    static constexpr std::size_t kMaxCached = 8192;

private:
    std::shared_ptr<const PolicyLists> lists_;
    std::unordered_map<FileKey, bool, FileKeyHash> cache_;
};

} // namespace qav::execguard
