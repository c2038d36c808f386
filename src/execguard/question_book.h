#pragma once
// The questions open with the users' tray programs. One question for one
// program file of one connection; more starts of the same file wait for the
// same answer. The book knows the held starts by number only: whoever holds
// them answers the kernel for each start a closed question gives back.

#include "execguard/policy.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qav::execguard {

class QuestionBook {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t perClient = 4;           // questions open for one connection
        std::size_t waitingPerQuestion = 64; // starts held by one question
    };

    enum class Asked {
        Opened, // a new question: send it
        Joined, // the start waits for a question already open
        Full,   // questions enough are open for this connection: let it start
        Crowded // the question holds starts enough: let it start
    };
    struct AskResult {
        Asked asked = Asked::Full;
        std::uint64_t question = 0;
    };

    // A question that ended, with the starts it held.
    struct Closed {
        std::uint64_t question = 0;
        std::uint64_t client = 0;
        FileKey key;
        std::vector<std::uint64_t> starts;
    };

    QuestionBook() = default;
    explicit QuestionBook(Limits limits)
        : limits_(limits)
    {
    }

    AskResult Ask(std::uint64_t client, const FileKey& key, const std::string& path, std::uint64_t start,
                  Clock::time_point deadline);
    // The answer of `client` to its own question; nothing for a question
    // that is not open, or not that connection's.
    std::optional<Closed> Answer(std::uint64_t client, std::uint64_t question);
    // Every question whose deadline has come.
    std::vector<Closed> Due(Clock::time_point now);
    // Every question of a connection that is gone.
    std::vector<Closed> OfClient(std::uint64_t client);
    // A start whose process has ended: taken out of its question. The
    // question comes back closed when it held nothing else.
    std::optional<Closed> StartGone(std::uint64_t start);

    std::optional<Clock::time_point> NextDeadline() const;
    // Every start held, and the question holding it.
    std::vector<std::uint64_t> HeldStarts() const;
    std::size_t Open() const { return questions_.size(); }

private:
    struct Question {
        std::uint64_t client = 0;
        FileKey key;
        std::string path;
        Clock::time_point deadline;
        std::vector<std::uint64_t> starts;
    };
    Closed Close(std::map<std::uint64_t, Question>::iterator it);

    Limits limits_;
    std::map<std::uint64_t, Question> questions_;
    std::uint64_t last_ = 0;
};

} // namespace qav::execguard
