#pragma once
// Putting a downloaded update into the database files. Downloads wait in a
// folder of their own; the new database is built whole in a staging folder
// and swapped in for the old one in one step, so a crash or power loss at
// any moment leaves either the old database or the new one, never a mix.

#include "store/program_folder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qav::update {

struct Downloaded {
    std::string name;           // "13.vsx", "13.vnx" or "13.qsb"
    std::filesystem::path body; // where its body was saved
    bool skipped = false;       // a system-signature file the server does not have
};

// One update at a time per program folder: held from the start of an update
// to its end.
std::filesystem::path UpdateLockFile(const ProgramFolder& folder);
// Where the bodies are saved while downloading.
std::filesystem::path DownloadFolder(const ProgramFolder& folder);
// Removes the download and staging folders an earlier update left.
void RemoveLeftovers(const ProgramFolder& folder);

// Builds the new database from the current files and the downloads (each
// body and a CR LF appended to its file, in download order), checks that
// every version adds as many virus names as signatures, writes the version,
// and swaps it in. Nothing changes on failure; `error` says why.
bool ApplyUpdate(const ProgramFolder& folder, const std::string& version, const std::vector<Downloaded>& files,
                 std::string* error);

} // namespace qav::update
