#pragma once
// Reads files for their signatures on background threads while the caller
// goes on with other work: paths are added as they become known, results
// are taken in the order of the paths. Read-ahead is bounded, so memory does
// not grow with the number of paths; stopping abandons what is still unread
// and ends a read under way between two of its pieces, without waiting.

#include "async/background.h"
#include "scanner/scan_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qav::QScan_Module {

struct PipelineResult {
    FileResult file;
    std::optional<std::uint64_t> size; // the file's length when it could be read
    bool limited = false;              // read under the size limit: over the limit means not read
    std::optional<std::string> contentHash; // read when a matching signature has a hash to confirm
};

class ScanPipeline {
public:
    // `ready` is posted to `reply` whenever the next result in order has
    // become available.
    ScanPipeline(ReplyTo reply, std::function<void()> ready, unsigned threads = 0, std::size_t ahead = 64);
    ~ScanPipeline();
    ScanPipeline(const ScanPipeline&) = delete;
    ScanPipeline& operator=(const ScanPipeline&) = delete;

    void Add(ScanTarget target);
    // The size limit for files not started yet.
    void SetSizeLimit(bool on);
    // The next result in path order, or nothing while it is not read yet.
    std::optional<PipelineResult> Next();
    std::size_t Added() const;
    // Abandons the files still unread; a read under way stops at its next piece.
    void Stop();

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

} // namespace qav::QScan_Module
