#pragma once
// Builds users' lists into PolicyLists on a thread of its own, so that the
// loop answering the kernel never indexes a list; the lists in use stay in
// use until the new ones are whole.

#include "execguard/policy.h"
#include "platform/linux/unique_fd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qav::execguard {

class ListsBuilder {
public:
    ListsBuilder();
    ~ListsBuilder();
    ListsBuilder(const ListsBuilder&) = delete;
    ListsBuilder& operator=(const ListsBuilder&) = delete;

    // Readable when lists are built.
    int Fd() const { return wake_.Get(); }
    // The newest lists of a connection replace any still waiting, in their
    // place: connections take turns, however often one sends.
    void Post(std::uint64_t client, Lists lists);
    void Forget(std::uint64_t client);
    // What is built, with nothing for lists that could not be (no memory).
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PolicyLists>>> Built();

private:
    void Work();

    UniqueFd wake_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::uint64_t, Lists> jobs_;
    std::deque<std::uint64_t> turns_; // the connections whose lists wait, in order
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PolicyLists>>> done_;
    std::thread thread_;
};

} // namespace qav::execguard
