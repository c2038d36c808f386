/*
 * Holds the process-wide signature cache and turns file reads and removals into text. A mutex
 * guards a shared pointer, so one thread can swap the cache while others take a reference to the
 * current one. SignatureOf maps a read to signature text, and FileSignature reads by path.
 * VerdictOfFile passes that text to LookupVerdict with a callback that reads the SHA-256.
 * ClassifyFile and LookupVirusName render the resulting verdict.
 */
#include "scanner/file_signature.h"

#include "scanner/signature.h"
#include "store/shown_text.h"
#include "ui/event_log.h"

#include <cerrno>
#include <mutex>

namespace qav::QScan_Module {
namespace {

std::mutex cacheLock;
std::shared_ptr<SignatureCache> cacheInUse;

} // namespace

void UseSignatureCache(std::shared_ptr<SignatureCache> cache)
{
    const std::lock_guard lock(cacheLock);
    cacheInUse = std::move(cache);
}

std::shared_ptr<SignatureCache> SignatureCacheInUse()
{
    const std::lock_guard lock(cacheLock);
    // A copy, so the caller keeps its cache alive even if another thread swaps it meanwhile.
    return cacheInUse;
}

const char* RemovalAction(RemoveResult result)
{
    switch (result) {
    case RemoveResult::Moved: return "Action: Moved To Quarantine";
    case RemoveResult::Deleted: return "Action: Deleted";
    case RemoveResult::AlreadyGone:
    // Both fall through to the error line.
    case RemoveResult::Refused: break;
    }
    return "Action: Error On Delete";
}

std::string LogRemoval(const Removal& removal, const std::string& path, const Detected* detected)
{
    const RemoveResult r = removal.result;
    // Only callers that found a virus pass detected; any result other than Moved or Deleted is
    // logged as "not deleted".
    if (detected)
        LogDetection(detected->name, path, detected->virus,
                     r == RemoveResult::Moved     ? "moved to quarantine"
                     : r == RemoveResult::Deleted ? "deleted"
                                                  : "not deleted");
    if (r == RemoveResult::Moved)
        LogQuarantine("moved", removal.entry.id, removal.entry.originalPath, removal.entry.virus, removal.entry.by);
    // Trimmed entries are logged whatever became of this file.
    for (const QuarantineRecord& t : removal.trimmed)
        LogQuarantine("trimmed", t.id, t.originalPath, t.virus, "the quarantine is over its size");
    if (r == RemoveResult::Moved || r == RemoveResult::Deleted || removal.why.empty())
        return {};
    // For example, a refused removal with a reason yields "PATH stays: WHY"; with no reason it
    // yields empty text.
    return ShownName(path) + " stays: " + ShownName(removal.why);
}

bool NotRead(int error)
{
    // ENOENT means the file is gone, which is not a miss.
    return error != 0 && error != ENOENT;
}

std::string SignatureOf(const FileCrc& read)
{
    if (!read.ok && NotRead(read.error))
        return {};
    // A read that failed only because the file is gone gives the signature of value 0.
    return SignatureText(read.ok ? SignatureValue(read.crc, read.size) : 0);
}

std::string FileSignature(const std::string& path, int* error, std::stop_token stop)
{
    // No folder is given, so the file is read by its path.
    const FileCrc r = ReadFileCrc(ScanTarget(path), std::move(stop));
    if (error)
        *error = r.error;
    return SignatureOf(r);
}

Verdict VerdictOfFile(const std::string& path, const SignatureDatabase& db, std::string* signature)
{
    const std::string s = FileSignature(path);
    if (signature)
        *signature = s;
    // The empty identity accepts any file at the path; the SHA-256 is read only if LookupVerdict
    // calls the callback.
    return LookupVerdict(s, db, [&] { return ReadFileSha256(ScanTarget(path), {}); });
}

std::string ClassifyFile(const std::string& path, const SignatureDatabase& db)
{
    return ScanText(VerdictOfFile(path, db));
}

std::string LookupVirusName(const std::string& path, const SignatureDatabase& db)
{
    return DialogText(VerdictOfFile(path, db));
}

} // namespace qav::QScan_Module
