#include "execguard/linux/start_chain.h"

#include <sys/stat.h>

namespace qav::execguard {
namespace {
// How long after a start went on (however long it was asked about) the
// file it brings in next is taken as part of it.
constexpr std::chrono::milliseconds kFollowsWithin{5000};
// Processes that ended mid-start are forgotten past this many.
constexpr std::size_t kMostStarting = 4096;
} // namespace

std::optional<bool> StartChains::FollowsOn(ProgramStart& start, const std::string& path)
{
    if (!start.Served()) {
        const auto named = NextInMemory(start.held.file.Get());
        if (!named && !start.readForIt)
            return std::nullopt;
        start.next = named ? named->path : std::string();
    }
    const auto now = Clock::now();
    const std::string& stamp = start.Stamp();
    const auto it = starting_.find(start.held.pid);
    // The name the file before it gave, as the kernel resolved it for this
    // very start moments ago (so it is in the kernel's cache of names now).
    return it != starting_.end() && !stamp.empty() && it->second.stamp == stamp &&
           now - it->second.at < kFollowsWithin &&
           (it->second.expected == path || CanonicalPath(it->second.expected) == path);
}

void StartChains::Answered(ProgramStart& start, bool allowed)
{
    const pid_t pid = start.held.pid;
    if (!allowed || !start.next || start.next->empty() || (*start.next)[0] != '/') {
        starting_.erase(pid);
        return;
    }
    const auto now = Clock::now();
    starting_[pid] = {start.Stamp(), *start.next, now};
    if (starting_.size() > kMostStarting)
        for (auto s = starting_.begin(); s != starting_.end();)
            s = now - s->second.at > kFollowsWithin ? starting_.erase(s) : std::next(s);
}

bool StartChains::MachineLoader(const FileIdentity& file)
{
    if (loader_.empty())
        return false;
    if (file.SameFile(loaderFile_))
        return true;
    const auto now = Clock::now();
    if (now - loaderLooked_ < std::chrono::seconds(1))
        return false;
    loaderLooked_ = now;
    struct stat st {};
    if (::stat(loader_.c_str(), &st) != 0)
        return false;
    loaderFile_ = IdentityOfStat(st, 0);
    return file.SameFile(loaderFile_);
}

} // namespace qav::execguard
