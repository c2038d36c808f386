#pragma once
// The reads the guard waits for: starts held until their program file is
// read, and reads of starts that went on. The book knows the starts by
// number only and says what a finished read means for its start; whoever
// holds the starts answers the kernel.

#include "execguard/policy.h"
#include "process/proc_reading.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace qav::execguard {

// What a program file is, as far as its content tells.
struct ContentVerdict {
    enum class Kind { Clean, Virus, Unread };
    Kind kind = Kind::Unread;
    std::string virus; // of a Virus: its name
    // Of a Clean file: its signature is remembered by its identity, on a
    // filesystem whose changes the kernel sees.
    bool remembered = false;
    std::optional<std::int32_t> signature; // where it was read or remembered
    bool judgedForUser = false;             // by the user's own viruses too
    bool usersOwn = false;                  // a virus of the user's own database only
};

class ReadBook {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t heldPerAccount = 32; // starts of one account waiting for reads
        // A start waits for its read no longer than this; then it goes on
        // and is read after.
        std::chrono::milliseconds hold{3000};
    };

    ReadBook() = default;
    explicit ReadBook(Limits limits)
        : limits_(limits)
    {
    }

    // Whether another start of the account (nothing: whose it is cannot be
    // told) may wait for its read.
    bool MayHold(std::optional<Account> account) const;
    // A start held while its file is read; the read has the start's number.
    void Hold(std::uint64_t start, std::optional<Account> account, Clock::time_point now);
    // A read of a start that went on, and what to tell of it if it proves a virus.
    void After(std::uint64_t read, std::optional<uid_t> uid, std::optional<ProgramFile> file);

    // What a finished read means for its start.
    enum class Then {
        Nothing,        // not the book's, or a read after its start that found no virus
        Decide,         // held: clean, or unread and read after now; the lists decide
        ReadAfter,      // held, unread: let it go on and read it after, then the lists decide
        RefuseVirus,    // held: a virus, refused
        RefuseUnjudged, // held, unread, failing closed
        EndVirus,       // a virus found after its start: its processes end
    };
    struct Outcome {
        Then then = Then::Nothing;
        // Of a read after its start.
        std::optional<uid_t> uid;
        std::optional<ProgramFile> file;
    };
    Outcome Finished(std::uint64_t read, const ContentVerdict& verdict, bool failClosed);

    // Held starts past their hold, taken out of the book: each goes on (and
    // is read after) or, failing closed, is refused.
    std::vector<std::uint64_t> Overdue(Clock::time_point now);
    std::optional<Clock::time_point> NextDeadline() const;
    std::size_t Held() const { return held_.size(); }
    std::size_t ReadingAfter() const { return after_.size(); }

private:
    struct HeldRead {
        std::optional<Account> account;
        Clock::time_point since;
    };
    struct AfterStart {
        std::optional<uid_t> uid;
        std::optional<ProgramFile> file;
    };
    void Release(std::unordered_map<std::uint64_t, HeldRead>::iterator it);

    Limits limits_;
    std::unordered_map<std::uint64_t, HeldRead> held_;
    std::unordered_map<std::uint64_t, AfterStart> after_;
    std::unordered_map<Account, std::size_t> heldByAccount_;
};

} // namespace qav::execguard
