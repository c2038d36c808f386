/*
 * Computes each path's signature on a pool of threads and hands the results to a callback in path
 * order. Workers take indices from a shared counter, store each result and flag it ready. The
 * calling thread waits for the next index in order, so results that finish out of order are still
 * delivered in order.
 */
#include "scanner/scan_pool.h"

#include "scanner/signature.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qav::QScan_Module {
namespace {

FileResult ScanOne(const std::string& path, bool sizeLimit)
{
    FileResult r;
    if (sizeLimit) {
        const auto len = FileLength(path);
        // A file whose length cannot be read counts as over the limit and is not signed.
        if (!len || *len > kSizeLimit) {
            r.overLimit = true;
            return r;
        }
    }
    r.signature = FileSignature(path);
    return r;
}

} // namespace

void ScanInOrder(const std::vector<std::string>& paths, bool sizeLimit,
                 const std::function<void(std::size_t, const FileResult&)>& onResult, unsigned threads)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    if (threads == 1 || paths.size() < 2) {
        for (std::size_t i = 0; i < paths.size(); ++i)
            onResult(i, ScanOne(paths[i], sizeLimit));
        return;
    }

    std::vector<FileResult> results(paths.size());
    // A flag stored with release after its result is written means an acquire load that sees true
    // also sees that result.
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[paths.size()]);
    for (std::size_t i = 0; i < paths.size(); ++i)
        ready[i].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    std::size_t waitingFor = SIZE_MAX;

    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= paths.size() || stop.load())
                return;
            results[i] = ScanOne(paths[i], sizeLimit);
            ready[i].store(true, std::memory_order_release);
            // The waiter sets waitingFor and checks ready under the same lock, so this notify
            // cannot slip between its check and its wait.
            std::lock_guard lock(m);
            if (waitingFor == i)
                cv.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);

    try {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!ready[i].load(std::memory_order_acquire)) {
                std::unique_lock lock(m);
                waitingFor = i;
                cv.wait(lock, [&] { return ready[i].load(std::memory_order_acquire); });
                waitingFor = SIZE_MAX;
            }
            onResult(i, results[i]);
            results[i] = FileResult(); // the signature text is not needed any more
        }
    } catch (...) {
        stop = true;
        for (auto& t : pool)
            t.join();
        throw;
    }
    for (auto& t : pool)
        t.join();
}

} // namespace qav::QScan_Module
