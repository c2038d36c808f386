/*
 * Keeps the starts held for their read in held_, and counts them per account in heldByAccount_,
 * which Hold raises and Release lowers so that MayHold can cap each account. Reads of starts that
 * already went on wait in after_ with the uid and file to report. Finished turns a verdict into
 * what happens to its start, checking held starts before after_. Overdue releases holds past
 * limits_.hold.
 */
#include "execguard/read_book.h"

#include <algorithm>

namespace qav::execguard {
namespace {
// The account of starts whose user cannot be told: they share one bound.
constexpr Account kNobody = static_cast<uid_t>(-1);
} // namespace

// An absent account counts under kNobody, so all starts whose user is unknown share one bound.
// With heldPerAccount 32, an account holding 32 starts gets false for the 33rd.
bool ReadBook::MayHold(std::optional<Account> account) const
{
    const auto it = heldByAccount_.find(account.value_or(kNobody));
    return it == heldByAccount_.end() || it->second < limits_.heldPerAccount;
}

void ReadBook::Hold(std::uint64_t start, std::optional<Account> account, Clock::time_point now)
{
    // A start number already held is not counted a second time.
    if (held_.emplace(start, HeldRead{account, now}).second)
        ++heldByAccount_[account.value_or(kNobody)];
}

void ReadBook::After(std::uint64_t read, std::optional<uid_t> uid, std::optional<ProgramFile> file)
{
    after_[read] = AfterStart{uid, std::move(file)};
}

void ReadBook::Release(std::unordered_map<std::uint64_t, HeldRead>::iterator it)
{
    const auto count = heldByAccount_.find(it->second.account.value_or(kNobody));
    // The count is erased at zero, so the map keeps only accounts that still hold starts.
    if (count != heldByAccount_.end() && --count->second == 0)
        heldByAccount_.erase(count);
    held_.erase(it);
}

ReadBook::Outcome ReadBook::Finished(std::uint64_t read, const ContentVerdict& verdict, bool failClosed)
{
    using Kind = ContentVerdict::Kind;
    // A held start takes precedence: after_ is consulted only for reads not held.
    if (const auto it = held_.find(read); it != held_.end()) {
        Release(it);
        switch (verdict.kind) {
        case Kind::Virus: return {Then::RefuseVirus, {}, {}};
        case Kind::Clean: return {Then::Decide, {}, {}};
        // Unread with failClosed refuses the start; otherwise it goes on and is read again after.
        case Kind::Unread: return {failClosed ? Then::RefuseUnjudged : Then::ReadAfter, {}, {}};
        }
    }
    const auto after = after_.find(read);
    // A read the book does not know gives the default outcome, Nothing.
    if (after == after_.end())
        return {};
    Outcome o{verdict.kind == Kind::Virus ? Then::EndVirus : Then::Nothing, after->second.uid,
              std::move(after->second.file)};
    after_.erase(after);
    return o;
}

std::vector<std::uint64_t> ReadBook::Overdue(Clock::time_point now)
{
    std::vector<std::uint64_t> due;
    for (auto it = held_.begin(); it != held_.end();) {
        const auto next = std::next(it);
        // Held at time t with a hold of 3000 ms, the start is due at t+3000 ms or later.
        if (now - it->second.since >= limits_.hold) {
            due.push_back(it->first);
            Release(it);
        }
        it = next;
    }
    // The result is ordered by start number.
    std::sort(due.begin(), due.end()); // in the order they came
    return due;
}

std::optional<ReadBook::Clock::time_point> ReadBook::NextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [start, h] : held_)
        if (!next || h.since + limits_.hold < *next)
            next = h.since + limits_.hold;
    return next;
}

} // namespace qav::execguard
