#pragma once
// Reading files for their signature. Only regular files are read; anything
// else (a folder, a FIFO, a device), or a file no longer there, has the
// signature "0", as an empty file does. A file that is there and could not
// be read has none: its verdict is the scans' error, never "unknown".

#include "scanner/collect.h"
#include "scanner/signature.h"
#include "store/database.h"
#include "store/quarantine.h"
#include "store/signature_cache.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qav::QScan_Module {

// The identity of the name a file was read by, in its folder (device and
// inode, a link's own for a link): what a delete must find there again.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
    bool Known() const { return inode != 0; }
};

struct FileCrc {
    bool ok = false;                    // the whole file was read
    bool overLimit = false;             // longer than the limit asked for, or of unknown length: not read
    std::uint64_t size = 0;             // bytes read
    std::optional<std::uint64_t> length; // the file's length when it was opened
    std::uint32_t crc = 0;
    int error = 0; // the system's error number when a file could not be opened or read
    FileId id;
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

// The SHA-256 (lowercase hex) of the file a target names, opened as
// ReadFileCrc opens it, when it is still the file that was read as `id` (any
// file when `id` is not known); empty text when it cannot be read, or the
// name now holds another file.
std::string ReadFileSha256(const ScanTarget& target, const FileId& id, std::stop_token stop = {});

// Deletes the file that was read as `id`: only while its folder still holds
// it under its name, never following a link (a link is itself deleted).
enum class DeleteResult {
    Deleted,     // removed now
    AlreadyGone, // no longer there under that name
    Refused,     // it stays: the system refused, or another file has taken the name
};
DeleteResult DeleteScannedFile(const ScanTarget& target, const FileId& id);

// What the program's removals do with the file read as `id`: with the
// quarantine on, the file is moved there (Moved; `entry` says where it is,
// `trimmed` the older entries that went to make room), else deleted as
// DeleteScannedFile deletes it. `why` says why a file stayed.
enum class RemoveResult { Deleted, Moved, AlreadyGone, Refused };
RemoveResult RemoveScannedFile(const ScanTarget& target, const FileId& id, const QuarantineSettings& quarantine,
                               QuarantineRecord about, std::string* why, QuarantineRecord* entry = nullptr,
                               std::vector<QuarantineRecord>* trimmed = nullptr);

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
