#include "scanner/scan_pipeline.h"

#include "store/file_io.h"

#include <algorithm>

namespace qav::QScan_Module {

ScanPipeline::ScanPipeline(std::function<void()> ready, unsigned threads, std::size_t ahead)
    : ready_(std::move(ready))
    , ahead_(std::max<std::size_t>(ahead, 1))
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        workers_.emplace_back([this] { Work(); });
}

ScanPipeline::~ScanPipeline()
{
    Stop();
}

void ScanPipeline::Add(std::string path)
{
    {
        std::lock_guard lock(m_);
        paths_.push_back(std::move(path));
        results_.emplace_back();
    }
    work_.notify_one();
}

std::size_t ScanPipeline::Added() const
{
    std::lock_guard lock(m_);
    return base_ + paths_.size();
}

std::optional<PipelineResult> ScanPipeline::Next()
{
    std::optional<PipelineResult> r;
    {
        std::lock_guard lock(m_);
        if (results_.empty() || !results_.front())
            return std::nullopt;
        r = std::move(results_.front());
        results_.pop_front();
        paths_.pop_front();
        ++base_;
    }
    work_.notify_all(); // room to read further ahead
    return r;
}

void ScanPipeline::Stop()
{
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_)
        if (t.joinable())
            t.join();
    workers_.clear();
}

void ScanPipeline::Work()
{
    std::unique_lock lock(m_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || (claimed_ < base_ + paths_.size() && claimed_ < base_ + ahead_); });
        if (stop_)
            return;
        const std::size_t i = claimed_++;
        const std::string path = paths_[i - base_];
        lock.unlock();

        PipelineResult r;
        r.limited = sizeLimit_.load();
        r.size = FileLength(path); // kept: the limit may change before the file's turn
        r.file = ScanFile(path, r.limited, r.size);

        lock.lock();
        // Results are taken only once ready, so this one is still held.
        results_[i - base_] = std::move(r);
        const bool nextReady = i == base_;
        if (nextReady) {
            lock.unlock();
            ready_();
            lock.lock();
        }
    }
}

} // namespace qav::QScan_Module
