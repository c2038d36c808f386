#pragma once
// The machine's database as the exec guard holds it: an index of its
// signatures, 8 bytes each, so that a database of millions fits the
// service's memory; hash lines and names are read from the files once a
// signature matched. The files are read by the store's one reader of list
// files, and content is judged by the scanner's rule, as the scans judge.

#include "execguard/read_book.h"
#include "scanner/signature.h"
#include "store/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qav::execguard {

// (signature, line) sorted by signature.
using SignatureIndex = std::vector<std::pair<std::int32_t, std::uint32_t>>;

struct MachineDatabase {
    std::filesystem::path folder;
    // What the kernel said of VBase.qsm before it was read: another
    // identity is another database.
    FileIdentity identity;
    SignatureIndex viruses, systems;

    // Whether a virus entry has the signature (it may still be a known good
    // file, or another content of that signature).
    bool MayBeVirus(std::int32_t signature) const;
};

// Signatures kept at most, of each list: more than any database holds
// today; the service's memory stays bounded.
inline constexpr std::size_t kMaxMachineSignatures = 8u << 20;

// Reads the index of a database folder (VBase.qsm, QSignature.qsm), never
// through a link in place of a file or the folder; a list that cannot be
// read is empty.
std::shared_ptr<const MachineDatabase> LoadMachineDatabase(const std::filesystem::path& folder, FileIdentity identity);

// The view the scanner's rule reads: entries from the index, hash lines
// (VHash.qsm, QHash.qsm) and names (VNames.qsm) from the files.
class MachineDatabaseView final : public QScan_Module::DatabaseView {
public:
    explicit MachineDatabaseView(const MachineDatabase& db)
        : db_(db)
    {
    }
    void ForEachEntry(List list, std::string_view signature, const std::function<bool(std::size_t)>& fn) const override;
    std::optional<std::string> HashLine(List list, std::size_t line) const override;
    std::string VirusName(std::size_t line) const override;

private:
    const MachineDatabase& db_;
};

// The verdict on content of signature value `signature`: by the machine's
// database and, where `user` is given, that user's own viruses.
// `contentHash`: the content's SHA-256, asked for only when a hash decides.
ContentVerdict JudgeContent(const MachineDatabase& db, std::int32_t signature, const PolicyLists* user,
                            const QScan_Module::ContentHash& contentHash);

} // namespace qav::execguard
