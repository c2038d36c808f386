/*
 * Keeps the open questions in a map ordered by id. Ask either opens a question or adds the start
 * to one already open. Answer, Due, OfClient and StartGone all end a question through Close, which
 * removes it and returns its held start numbers. The caller then answers the kernel for each of
 * them.
 */
#include "execguard/question_book.h"

#include <algorithm>

namespace qav::execguard {

// Scans every question. A question of the same client and file takes the start; the client's other
// questions only count toward perClient. With perClient 4, a fifth distinct file gives Full with
// question 0.
QuestionBook::AskResult QuestionBook::Ask(std::uint64_t client, const FileKey& key, const std::string& path,
                                          std::uint64_t start, Clock::time_point deadline)
{
    std::size_t open = 0;
    for (auto& [id, q] : questions_) {
        if (q.client != client)
            continue;
        if (q.key == key) {
            if (q.starts.size() >= limits_.waitingPerQuestion)
                return {Asked::Crowded, id};
            q.starts.push_back(start);
            return {Asked::Joined, id};
        }
        ++open;
    }
    if (open >= limits_.perClient)
        return {Asked::Full, 0};
    // Ids start at 1 and only grow, so a late answer to a closed id finds nothing; 0 means no
    // question.
    const std::uint64_t id = ++last_;
    questions_.emplace(id, Question{client, key, path, deadline, {start}});
    return {Asked::Opened, id};
}

QuestionBook::Closed QuestionBook::Close(std::map<std::uint64_t, Question>::iterator it)
{
    // Key and starts are moved out before erase, which invalidates the iterator.
    Closed c{it->first, it->second.client, std::move(it->second.key), std::move(it->second.starts)};
    questions_.erase(it);
    return c;
}

std::optional<QuestionBook::Closed> QuestionBook::Answer(std::uint64_t client, std::uint64_t question)
{
    const auto it = questions_.find(question);
    if (it == questions_.end() || it->second.client != client)
        return std::nullopt;
    return Close(it);
}

std::vector<QuestionBook::Closed> QuestionBook::Due(Clock::time_point now)
{
    std::vector<Closed> due;
    // next is taken first because Close erases it.
    for (auto it = questions_.begin(); it != questions_.end();) {
        auto next = std::next(it);
        if (it->second.deadline <= now)
            due.push_back(Close(it));
        it = next;
    }
    return due;
}

std::vector<QuestionBook::Closed> QuestionBook::OfClient(std::uint64_t client)
{
    std::vector<Closed> gone;
    for (auto it = questions_.begin(); it != questions_.end();) {
        auto next = std::next(it);
        if (it->second.client == client)
            gone.push_back(Close(it));
        it = next;
    }
    return gone;
}

std::optional<QuestionBook::Closed> QuestionBook::StartGone(std::uint64_t start)
{
    // Only the first question holding the start is changed. The question stays open, and nothing
    // is returned, while other starts remain.
    for (auto it = questions_.begin(); it != questions_.end(); ++it) {
        auto& starts = it->second.starts;
        const auto s = std::find(starts.begin(), starts.end(), start);
        if (s == starts.end())
            continue;
        starts.erase(s);
        if (!starts.empty())
            return std::nullopt;
        return Close(it);
    }
    return std::nullopt;
}

// A linear scan; nothing when no question is open.
std::optional<QuestionBook::Clock::time_point> QuestionBook::NextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [id, q] : questions_)
        if (!next || q.deadline < *next)
            next = q.deadline;
    return next;
}

std::vector<std::uint64_t> QuestionBook::HeldStarts() const
{
    std::vector<std::uint64_t> all;
    for (const auto& [id, q] : questions_)
        all.insert(all.end(), q.starts.begin(), q.starts.end());
    return all;
}

} // namespace qav::execguard
