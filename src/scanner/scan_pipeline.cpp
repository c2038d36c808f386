#include "scanner/scan_pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qav::QScan_Module {

// What the workers share with the pipeline; it outlives the pipeline while a
// worker still finishes a read.
struct ScanPipeline::Shared {
    Shared(ReplyTo r, std::function<void()> rd, std::size_t a)
        : reply(std::move(r))
        , ready(std::move(rd))
        , ahead(a)
    {
    }
    ReplyTo reply;
    std::function<void()> ready;
    std::size_t ahead;
    std::atomic<bool> sizeLimit{false};
    std::stop_source stop;
    std::mutex m;
    std::condition_variable work;
    std::deque<ScanTarget> paths;                      // from index base on
    std::deque<std::optional<PipelineResult>> results; // from index base on
    std::size_t base = 0;                              // index of the next result to hand out
    std::size_t claimed = 0;                           // index of the next path to read
    bool stopped = false;

    void Work()
    {
        std::unique_lock lock(m);
        for (;;) {
            work.wait(lock, [&] { return stopped || (claimed < base + paths.size() && claimed < base + ahead); });
            if (stopped)
                return;
            const std::size_t i = claimed++;
            const ScanTarget target = paths[i - base];
            lock.unlock();

            PipelineResult r;
            r.limited = sizeLimit.load();
            r.file = ScanFile(target, r.limited, stop.get_token());
            r.size = r.file.length; // kept: the limit may change before the file's turn

            lock.lock();
            if (stopped)
                return;
            // Results are taken only once ready, so this one is still held.
            results[i - base] = std::move(r);
            if (i == base)
                reply.Post(ready);
        }
    }
};

ScanPipeline::ScanPipeline(ReplyTo reply, std::function<void()> ready, unsigned threads, std::size_t ahead)
    : s_(std::make_shared<Shared>(std::move(reply), std::move(ready), std::max<std::size_t>(ahead, 1)))
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
        RunInBackground([s = s_] { s->Work(); });
}

ScanPipeline::~ScanPipeline()
{
    Stop();
}

void ScanPipeline::Add(ScanTarget target)
{
    {
        std::lock_guard lock(s_->m);
        s_->paths.push_back(std::move(target));
        s_->results.emplace_back();
    }
    s_->work.notify_one();
}

void ScanPipeline::SetSizeLimit(bool on)
{
    s_->sizeLimit.store(on);
}

std::size_t ScanPipeline::Added() const
{
    std::lock_guard lock(s_->m);
    return s_->base + s_->paths.size();
}

std::optional<PipelineResult> ScanPipeline::Next()
{
    std::optional<PipelineResult> r;
    {
        std::lock_guard lock(s_->m);
        if (s_->results.empty() || !s_->results.front())
            return std::nullopt;
        r = std::move(s_->results.front());
        s_->results.pop_front();
        s_->paths.pop_front();
        ++s_->base;
    }
    s_->work.notify_all(); // room to read further ahead
    return r;
}

void ScanPipeline::Stop()
{
    {
        std::lock_guard lock(s_->m);
        s_->stopped = true;
    }
    s_->stop.request_stop();
    s_->work.notify_all();
}

} // namespace qav::QScan_Module
