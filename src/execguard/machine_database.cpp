/*
 * Builds in-memory indexes of a database folder's signature lists and answers the scanner's
 * lookups from them. LoadMachineDatabase reads two list files into (signature, line) vectors
 * sorted by signature. MachineDatabaseView gives LookupVerdict the matching line numbers in file
 * order, and reads a hash or name line from its file only when asked. JudgeContent turns that
 * verdict into a ContentVerdict, taking in the user's own viruses when a user is given.
 */
#include "execguard/machine_database.h"

#include "execguard/policy.h"
#include "store/database.h"
#include "store/state_files.h"

#include <algorithm>

namespace qav::execguard {
namespace {

namespace fs = std::filesystem;

// Items that do not parse are still counted in `line`, so a stored line number stays the item's
// position in the file and can be looked up by LineOf in the hash file.
SignatureIndex ReadIndex(const fs::path& file)
{
    SignatureIndex out;
    std::uint32_t line = 0;
    const ReadStatus status = ForEachListItem(
        file,
        [&](std::string_view item) {
            // Past kMaxMachineSignatures items, the rest are counted but not kept.
            if (out.size() < kMaxMachineSignatures)
                if (const auto v = ParseSignature(item))
                    out.emplace_back(*v, line);
            ++line;
            return true;
        },
        LinkRule::Refuse, [&](std::size_t expected) { out.reserve(std::min(expected, kMaxMachineSignatures)); });
    // A failed read gives an empty index, and then no signature matches.
    if (status != ReadStatus::Ok)
        return {};
    // Pairs sort by signature and then by line, which is what lets ForEachEntry hand out a
    // signature's entries in list order.
    std::sort(out.begin(), out.end());
    // With 1000 reserved and 600 held, the slack of 400 is over 150 and the vector shrinks. With
    // 900 held, the slack of 100 is under 225 and it is kept.
    if (out.capacity() - out.size() > out.size() / 4)
        out.shrink_to_fit(); // the first piece promised more than the file held
    return out;
}

// Line `index` of a database file, or nothing.
std::optional<std::string> LineOf(const fs::path& file, std::size_t index)
{
    std::optional<std::string> found;
    std::size_t line = 0;
    const ReadStatus status = ForEachListItem(
        file,
        [&](std::string_view item) {
            // Every item counts, and reading stops once the line is found. A file with fewer items
            // gives nothing.
            if (line++ == index)
                found = std::string(item);
            return !found;
        },
        LinkRule::Refuse);
    // A line found is kept only when the read reports Ok.
    return status == ReadStatus::Ok ? found : std::nullopt;
}

std::pair<SignatureIndex::const_iterator, SignatureIndex::const_iterator> EntriesOf(const SignatureIndex& index,
                                                                                     std::int32_t value)
{
    // Only signatures are compared, so the 0 in the probe does not matter and the range spans
    // every line of that signature.
    return std::equal_range(index.begin(), index.end(), std::pair<std::int32_t, std::uint32_t>(value, 0),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

} // namespace

bool MachineDatabase::MayBeVirus(std::int32_t signature) const
{
    const auto [from, to] = EntriesOf(viruses, signature);
    return from != to;
}

std::shared_ptr<const MachineDatabase> LoadMachineDatabase(const fs::path& folder, FileIdentity identity)
{
    auto db = std::make_shared<MachineDatabase>();
    db->folder = folder;
    db->identity = identity;
    db->viruses = ReadIndex(folder / "VBase.qsm");
    db->systems = ReadIndex(folder / "QSignature.qsm");
    return db;
}

void MachineDatabaseView::ForEachEntry(List list, std::string_view signature,
                                       const std::function<bool(std::size_t)>& fn) const
{
    // Signature text that does not parse matches nothing, and `fn` is never called.
    const auto value = ParseSignature(signature);
    if (!value)
        return;
    // The index is sorted by line too: entries come in list order.
    const auto [from, to] = EntriesOf(list == List::Virus ? db_.viruses : db_.systems, *value);
    // Iteration stops at the range's end or as soon as `fn` returns false.
    for (auto it = from; it != to && fn(it->second); ++it) {
    }
}

std::optional<std::string> MachineDatabaseView::HashLine(List list, std::size_t line) const
{
    return LineOf(db_.folder / (list == List::Virus ? "VHash.qsm" : "QHash.qsm"), line);
}

std::string MachineDatabaseView::VirusName(std::size_t line) const
{
    // A missing name line gives an empty string.
    return LineOf(db_.folder / "VNames.qsm", line).value_or("");
}

ContentVerdict JudgeContent(const MachineDatabase& db, std::int32_t signature, const PolicyLists* user,
                            const QScan_Module::ContentHash& contentHash)
{
    // The signature is cast to unsigned for its text, so -1 becomes 4294967295.
    const QScan_Module::Verdict v =
        QScan_Module::LookupVerdict(QScan_Module::SignatureText(static_cast<std::uint32_t>(signature)),
                                    MachineDatabaseView(db), contentHash,
                                    user ? user->Viruses() : std::span<const QScan_Module::OwnVirus>());
    ContentVerdict out;
    if (v.kind == QScan_Module::SignatureKind::Virus) {
        out.kind = ContentVerdict::Kind::Virus;
        // A virus with no name in the database is reported as "Unknown Virus".
        out.virus = v.virusName.empty() ? std::string("Unknown Virus") : v.virusName;
        out.usersOwn = v.usersOwn;
        return out;
    }
    // Every verdict other than Virus is reported as Clean, with the signature and whether the
    // user's viruses were consulted.
    out.kind = ContentVerdict::Kind::Clean;
    out.signature = signature;
    out.judgedForUser = user != nullptr;
    return out;
}

} // namespace qav::execguard
