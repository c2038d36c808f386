#pragma once
// Reading files for their signature. Only regular files are read; anything
// else (a folder, a FIFO, a device), or a file no longer there, has the
// signature "0", as an empty file does. A file that is there and could not
// be read has none: its verdict is the scans' error, never "unknown".

#include "scanner/collect.h"
#include "scanner/signature.h"
#include "store/database.h"
#include "store/file_identity.h"
#include "store/quarantine.h"
#include "store/signature_cache.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qav::QScan_Module {

struct FileCrc {
    bool ok = false;                    // the whole file was read
    bool overLimit = false;             // longer than the limit asked for, or of unknown length: not read
    std::uint64_t size = 0;             // bytes read
    std::optional<std::uint64_t> length; // the file's length when it was opened
    std::uint32_t crc = 0;
    int error = 0; // the system's error number when a file could not be opened or read
    // The identity of the name the file was read by, in its folder (a
    // link's own for a link): what a removal must find there again.
    FileIdentity id;
};

// The signature cache every read of this process consults and fills, or
// none (every file is read then). Any thread.
void UseSignatureCache(std::shared_ptr<SignatureCache> cache);
std::shared_ptr<SignatureCache> SignatureCacheInUse();

// Reads the file in chunks (memory does not grow with the file); a large file
// is read by two threads, each over its half. A stop request ends the read
// between two chunks (the result is then not ok, with ECANCELED). A file the
// walk found is read within the folder the walk read, by a name that is not
// a link (or, for a link to a file, through that link). With `limit`, a file
// longer than it is not read. A file the signature cache knows unchanged is
// not read at all; one read whole and unchanged meanwhile is remembered.
FileCrc ReadFileCrc(const ScanTarget& target, std::stop_token stop = {},
                    std::optional<std::uint64_t> limit = std::nullopt);

// The CRC-32 of an open regular file, read as ReadFileCrc reads (a large
// one by two threads), without the signature cache. With `upTo`, no more
// than one byte past it is read: a file that grew meanwhile says so by its
// size, and costs no more.
FileCrc CrcOfOpenFile(int fd, std::stop_token stop = {}, std::optional<std::uint64_t> upTo = std::nullopt);

// A file's CRC-32 and SHA-256 from one read, for callers that need both:
// each chunk goes through both while it is in the processor's cache. Opened
// and remembered as ReadFileCrc (the cache is skipped only where it lacks
// the SHA-256); one thread reads it all. `sha256` (lowercase hex) is empty
// unless `crc.ok`.
struct FileDigests {
    FileCrc crc;
    std::string sha256;
};
FileDigests ReadFileCrcAndSha256(const ScanTarget& target, std::stop_token stop = {});

// The SHA-256 (lowercase hex) of the file a target names, opened as
// ReadFileCrc opens it, when it is still the file that was read as `id` (any
// file when `id` is not known); empty text when it cannot be read, or the
// name now holds another file.
std::string ReadFileSha256(const ScanTarget& target, const FileIdentity& id, std::stop_token stop = {});

// The program's one way of removing a file it judged, the file that was
// read as `id` (device and inode): only while its folder still holds it
// under its name, never following a link (a link is itself removed). With
// the quarantine on, the file is moved there, the oldest entries going to
// make room; else it is deleted. The window runs it on the background pool:
// its removals of program files (MAIN::RemoveProgramFile) and the scans'
// removals of viruses (ScanController::RemoveVirus).
enum class RemoveResult { Deleted, Moved, AlreadyGone, Refused };
struct Removal {
    RemoveResult result = RemoveResult::Refused;
    std::string why;                        // why a file stayed
    QuarantineRecord entry;                 // where a file moved is
    std::vector<QuarantineRecord> trimmed;  // older entries that went to make room
};
Removal RemoveScannedFile(const ScanTarget& target, const FileIdentity& id, const QuarantineSettings& quarantine,
                          QuarantineRecord about);

// The scan log's line for a removal.
const char* RemovalAction(RemoveResult result);
// What became of a removed file, told one way by every remover: the
// detection (where the file was found as a virus: `name`, `virus`), the
// quarantine's entry and the entries trimmed go to the system log. Returns,
// where the file stayed, why ("PATH stays: WHY"), for the remover's own
// warnings; empty text otherwise.
struct Detected {
    std::string name;
    std::string virus;
};
std::string LogRemoval(const Removal& removal, const std::string& path, const Detected* detected = nullptr);

// Whether a read failed on a file that is there (no access, an I/O error, a
// link put in its place): the file was not judged. A file gone meanwhile
// was not missed.
bool NotRead(int error);
// The signature text of what a read gave: empty when the file was NotRead.
std::string SignatureOf(const FileCrc& read);

std::string FileSignature(const std::string& path, int* error = nullptr, std::stop_token stop = {});
// The file's verdict against the database (its SHA-256 read where a match
// asks for it), and its signature.
Verdict VerdictOfFile(const std::string& path, const SignatureDatabase& db, std::string* signature = nullptr);
// The scan commands' verdict of the file.
std::string ClassifyFile(const std::string& path, const SignatureDatabase& db);
// The suspicious-program dialog's verdict of the file.
std::string LookupVirusName(const std::string& path, const SignatureDatabase& db);

} // namespace qav::QScan_Module
