#pragma once
// Reads files for their signatures on worker threads and hands the results
// back in the order of the paths, so verdicts and log lines keep that order.

#include "scanner/file_signature.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qav::QScan_Module {

inline constexpr std::uint64_t kSizeLimit = 1000000; // bytes; a file of exactly this size is scanned

struct FileResult {
    bool overLimit = false;               // larger than the limit: not read
    std::string signature;                // empty when over the limit or not read (NotRead)
    int error = 0;                        // the system's error number when the file could not be read
    std::optional<std::uint64_t> length;  // the file's length when it could be opened
    FileIdentity id;                      // what was read, for removing exactly that file
};

// Reads one file for its signature. With `sizeLimit`, a file over kSizeLimit
// is not read. A stop request ends the read between two of its pieces.
FileResult ScanFile(const ScanTarget& target, bool sizeLimit, std::stop_token stop = {});

// Calls `onResult(i, result)` on the calling thread for every target, in order.
// With `sizeLimit`, files over kSizeLimit are not read.
void ScanInOrder(const std::vector<ScanTarget>& targets, bool sizeLimit,
                 const std::function<void(std::size_t, const FileResult&)>& onResult, unsigned threads = 0);

} // namespace qav::QScan_Module
