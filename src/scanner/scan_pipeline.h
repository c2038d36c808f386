#pragma once
// Reads files for their signatures on worker threads while the caller goes
// on with other work: paths are added as they become known, results are
// taken in the order of the paths. Read-ahead is bounded, so memory does not
// grow with the number of paths; stopping abandons what is still unread.

#include "scanner/scan_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qav::QScan_Module {

struct PipelineResult {
    FileResult file;
    std::optional<std::uint64_t> size; // the file's length when it could be read
    bool limited = false;              // read under the size limit: over the limit means not read
};

class ScanPipeline {
public:
    // `ready` is called on a worker thread whenever the next result in order
    // has become available; it must only arrange for Next to be called.
    explicit ScanPipeline(std::function<void()> ready, unsigned threads = 0, std::size_t ahead = 64);
    ~ScanPipeline();
    ScanPipeline(const ScanPipeline&) = delete;
    ScanPipeline& operator=(const ScanPipeline&) = delete;

    void Add(std::string path);
    // The size limit for files not started yet.
    void SetSizeLimit(bool on) { sizeLimit_.store(on); }
    // The next result in path order, or nothing while it is not read yet.
    std::optional<PipelineResult> Next();
    std::size_t Added() const;
    // Abandons the files still unread and waits for the workers to end.
    void Stop();

private:
    void Work();

    std::function<void()> ready_;
    std::size_t ahead_;
    std::atomic<bool> sizeLimit_{false};
    mutable std::mutex m_;
    std::condition_variable work_;
    std::deque<std::string> paths_;                     // from index base_ on
    std::deque<std::optional<PipelineResult>> results_; // from index base_ on
    std::size_t base_ = 0;                              // index of the next result to hand out
    std::size_t claimed_ = 0;                           // index of the next path to read
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

} // namespace qav::QScan_Module
