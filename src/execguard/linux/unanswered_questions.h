#pragma once
// Questions let go at their deadline whose programs still run: once every
// start a question held has ended, the user's window about it has nothing
// left to ask, and is told so.

#include "platform/linux/unique_fd.h"

#include <cstdint>
#include <deque>
#include <poll.h>
#include <utility>
#include <vector>

namespace qav::execguard {

class UnansweredQuestions {
public:
    // Only questions that held a few starts are watched, and a few for each
    // connection (the oldest goes first): far fewer descriptors than a
    // connection may hold while asking.
    static constexpr std::size_t kMostStarts = 4;
    static constexpr std::size_t kPerClient = 8;

    // `processes`: descriptors of the question's starts' processes.
    void Watch(std::uint64_t client, std::uint64_t question, std::vector<UniqueFd> processes);
    // Adds a poll entry for every process watched (-1 for one ended: not polled).
    void Poll(std::vector<pollfd>& fds) const;
    // The questions whose programs have all ended, by the poll's entries
    // from `from` on; found by descriptor, so a connection forgotten since
    // the poll took its own along. (client, question) each.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Ended(const std::vector<pollfd>& fds, std::size_t from);
    void Forget(std::uint64_t client);
    std::size_t Descriptors() const;

private:
    struct Question {
        std::uint64_t client = 0;
        std::uint64_t question = 0;
        std::vector<UniqueFd> processes; // an invalid one has ended
    };
    std::deque<Question> watched_;
};

} // namespace qav::execguard
