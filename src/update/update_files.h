#pragma once
// Putting a downloaded update into the database files. Downloads wait in a
// folder of their own; the new database is built whole in a staging folder
// and swapped in for the old one in one step, so a crash or power loss at
// any moment leaves either the old database or the new one, never a mix.

#include "store/program_folder.h"
#include "update/version_signature.h"

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qav::update {

struct Downloaded {
    std::string name;           // "13.vsx", "13.vnx", "13.qsb", "13.vhx", "13.qhx" or "13.sig"
    std::filesystem::path body; // where its body was saved
    bool skipped = false;       // an optional file the server does not have
};

// One update at a time per program folder: held from the start of an update
// to its end.
std::filesystem::path UpdateLockFile(const ProgramFolder& folder);
// Where the bodies are saved while downloading.
std::filesystem::path DownloadFolder(const ProgramFolder& folder);
// Removes the download and staging folders an earlier update left.
void RemoveLeftovers(const ProgramFolder& folder);

// Why the downloads are not what a trusted key signed, version by version
// (each needs its n.sig), or nothing when every version checks out.
std::optional<std::string> CheckSignatures(const std::vector<Downloaded>& files, const PublicKeys& keys);

// Builds the new database from the database in use (ProgramFolder::
// Database(), which may be another folder's) and the downloads (each body
// and a CR LF appended to its file, in download order), checks that every
// version adds as many virus names, and hashes where it has them, as
// signatures, keeps the hash lists line for line with their signatures,
// writes the version, loads the new database as the program would and puts
// it in root's Data/ only when it is sound. With `from`, the database in use
// must still be at that version (another folder's may have moved on). With
// `keys`, every version must carry a signature by one of them. Nothing
// changes on failure; `error` says why.
bool ApplyUpdate(const ProgramFolder& folder, const std::string& version, const std::vector<Downloaded>& files,
                 std::string* error, const PublicKeys* keys = nullptr, std::optional<std::uint64_t> from = std::nullopt);

} // namespace qav::update
