#include "scanner/scan_pool.h"

#include "scanner/signature.h"
#include "store/file_io.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qav::QScan_Module {
FileResult ScanFile(const ScanTarget& target, bool sizeLimit, std::stop_token stop)
{
    const FileCrc crc =
        ReadFileCrc(target, std::move(stop), sizeLimit ? std::optional<std::uint64_t>(kSizeLimit) : std::nullopt);
    FileResult r;
    // Under the limit, a file whose length is unknown is not scanned either.
    r.overLimit = crc.overLimit || (sizeLimit && !crc.length);
    r.error = crc.error;
    r.length = crc.length;
    r.id = crc.id;
    if (!r.overLimit)
        r.signature = SignatureOf(crc);
    return r;
}

namespace {

FileResult ScanOne(const ScanTarget& target, bool sizeLimit)
{
    return ScanFile(target, sizeLimit);
}

} // namespace

void ScanInOrder(const std::vector<ScanTarget>& paths, bool sizeLimit,
                 const std::function<void(std::size_t, const FileResult&)>& onResult, unsigned threads)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t n = paths.size();
    if (threads == 1 || n < 2) {
        for (std::size_t i = 0; i < n; ++i)
            onResult(i, ScanOne(paths[i], sizeLimit));
        return;
    }

    // The calling thread works too: it hands on the next result in order when
    // it is ready and otherwise scans the next unclaimed file, so it rarely
    // has to sleep, and helpers only wake it when it waits for them.
    std::vector<FileResult> results(n);
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]);
    for (std::size_t i = 0; i < n; ++i)
        ready[i].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> waitingFor{SIZE_MAX};
    std::mutex m;
    std::condition_variable cv;

    auto scan = [&](std::size_t i) {
        results[i] = ScanOne(paths[i], sizeLimit);
        ready[i].store(true);
        if (waitingFor.load() == i) {
            std::lock_guard lock(m);
            cv.notify_one();
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n && !stop.load();)
                scan(i);
        });
    auto finish = [&] {
        stop = true;
        for (auto& t : helpers)
            t.join();
    };

    try {
        for (std::size_t emit = 0; emit < n; ++emit) {
            while (!ready[emit].load()) {
                const std::size_t i = next.fetch_add(1);
                if (i < n) {
                    scan(i);
                    continue;
                }
                std::unique_lock lock(m);
                waitingFor = emit;
                cv.wait(lock, [&] { return ready[emit].load(); });
                waitingFor = SIZE_MAX;
            }
            onResult(emit, results[emit]);
            results[emit] = FileResult(); // the signature text is not needed any more
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

} // namespace qav::QScan_Module
