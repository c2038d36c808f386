/*
 * Keeps, for each connection, the processes of questions that were let go while their programs
 * still run, and reports a question once every one of those processes has ended. Watch adds a
 * question. Poll appends one pollfd per held descriptor to the caller's array. After the poll,
 * Ended reads the revents from `from` on, resets each descriptor that fired, and then returns and
 * drops the questions that have no valid descriptor left. Forget drops a connection's questions,
 * and Descriptors counts the entries Poll will add.
 */
#include "execguard/linux/unanswered_questions.h"

#include <algorithm>

namespace qav::execguard {

void UnansweredQuestions::Watch(std::uint64_t client, std::uint64_t question, std::vector<UniqueFd> processes)
{
    // A question with no processes is not kept.
    if (processes.empty())
        return;
    const auto ofClient = [&](const Question& q) { return q.client == client; };
    // Once a connection holds kPerClient questions, its first one in the deque is erased before
    // the new one is appended, so the oldest goes first. With 8 held, a ninth Watch erases the
    // first and leaves 8.
    if (std::count_if(watched_.begin(), watched_.end(), ofClient) >= static_cast<std::ptrdiff_t>(kPerClient))
        watched_.erase(std::find_if(watched_.begin(), watched_.end(), ofClient));
    watched_.push_back(Question{client, question, std::move(processes)});
}

void UnansweredQuestions::Poll(std::vector<pollfd>& fds) const
{
    for (const Question& q : watched_)
        for (const UniqueFd& p : q.processes)
            fds.push_back({p.Get(), POLLIN, 0});
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> UnansweredQuestions::Ended(const std::vector<pollfd>& fds,
                                                                                   std::size_t from)
{
    std::vector<int> ended;
    // Any nonzero revents counts as ended, error and hang-up bits included. Entries before `from`
    // are not looked at.
    for (std::size_t i = from; i < fds.size(); ++i)
        if (fds[i].revents)
            ended.push_back(fds[i].fd);
    if (ended.empty())
        return {};
    // Matching is by descriptor number, so an entry whose descriptor no question holds any more is
    // ignored. The Valid check keeps descriptors that were already reset from matching.
    for (Question& q : watched_)
        for (UniqueFd& p : q.processes)
            if (p.Valid() && std::find(ended.begin(), ended.end(), p.Get()) != ended.end())
                p.Reset();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gone;
    // A question is reported only when none of its descriptors is valid, and it is erased in the
    // same pass, so it is reported once.
    for (auto q = watched_.begin(); q != watched_.end();) {
        if (std::any_of(q->processes.begin(), q->processes.end(), [](const UniqueFd& p) { return p.Valid(); })) {
            ++q;
            continue;
        }
        gone.emplace_back(q->client, q->question);
        q = watched_.erase(q);
    }
    return gone;
}

void UnansweredQuestions::Forget(std::uint64_t client)
{
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [&](const Question& q) { return q.client == client; }),
                   watched_.end());
}

std::size_t UnansweredQuestions::Descriptors() const
{
    std::size_t n = 0;
    for (const Question& q : watched_)
        n += q.processes.size();
    return n;
}

} // namespace qav::execguard
