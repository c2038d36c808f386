/*
 * Builds PolicyLists from posted Lists on one worker thread. Post queues at most one job per
 * client, in turn order. Work builds the oldest job outside the lock, appends the result to done_
 * and signals the eventfd. Built drains the eventfd and hands back every result.
 */
#include "execguard/linux/lists_builder.h"

#include <algorithm>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qav::execguard {

// thread_ is declared last, so the worker starts only after the mutex, queues and eventfd exist.
ListsBuilder::ListsBuilder()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , thread_([this] { Work(); })
{
}

ListsBuilder::~ListsBuilder()
{
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void ListsBuilder::Post(std::uint64_t client, Lists lists)
{
    {
        std::lock_guard lock(m_);
        // A client already waiting keeps its place in turns_; only its lists are swapped.
        if (jobs_.find(client) == jobs_.end())
            turns_.push_back(client);
        jobs_[client] = std::move(lists);
    }
    cv_.notify_one();
}

void ListsBuilder::Forget(std::uint64_t client)
{
    std::lock_guard lock(m_);
    jobs_.erase(client);
    turns_.erase(std::remove(turns_.begin(), turns_.end(), client), turns_.end());
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<const PolicyLists>>> ListsBuilder::Built()
{
    std::uint64_t n = 0;
    // The read resets the eventfd counter so Fd stops polling readable; with nothing written, the
    // nonblocking read simply fails.
    [[maybe_unused]] const ssize_t r = ::read(wake_.Get(), &n, sizeof n);
    std::lock_guard lock(m_);
    return std::exchange(done_, {});
}

void ListsBuilder::Work()
{
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !turns_.empty(); });
        if (stop_)
            return;
        // Once extracted, a later Forget cannot cancel this build, and its result still reaches
        // done_.
        auto job = jobs_.extract(turns_.front());
        turns_.pop_front();
        lock.unlock();
        std::shared_ptr<const PolicyLists> built;
        try {
            built = std::make_shared<const PolicyLists>(std::move(job.mapped()));
        } catch (const std::bad_alloc&) {
        }
        lock.lock();
        done_.emplace_back(job.key(), std::move(built));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake_.Get(), &one, sizeof one);
    }
}

} // namespace qav::execguard
