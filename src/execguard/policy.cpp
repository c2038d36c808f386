#include "execguard/policy.h"

#include <functional>

namespace qav::execguard {
namespace {

// Decisions kept at most per user: a burst of new program files (a build)
// must not grow the helper without bound.
constexpr std::size_t kMaxCached = 1u << 16;

TextList ToList(std::vector<std::string>& items)
{
    TextList list;
    list.Reserve(items.size());
    for (auto& item : items)
        list.Add(std::move(item));
    list.BuildIndex();
    return list;
}

} // namespace

std::size_t FileKeyHash::operator()(const FileKey& k) const
{
    std::size_t h = std::hash<std::string>()(k.name);
    for (std::uint64_t v : {k.device, k.inode, k.size, static_cast<std::uint64_t>(k.modified),
                            static_cast<std::uint64_t>(k.changed)})
        h = h * 1000003u ^ std::hash<std::uint64_t>()(v);
    return h;
}

UserPolicy::UserPolicy()
    : systemIndex_(std::make_unique<SystemProcesses>(system_))
{
}

void UserPolicy::SetLists(Lists lists)
{
    names_ = ToList(lists.names);
    actions_ = ToList(lists.actions);
    system_ = ToList(lists.system);
    systemIndex_ = std::make_unique<SystemProcesses>(system_);
    lists_ = std::move(lists);
    cache_.clear();
}

Decision UserPolicy::Decide(const FileKey& key, bool followUp)
{
    if (auto it = cache_.find(key); it != cache_.end())
        return it->second ? Decision::Allow : Decision::Deny;
    switch (JudgeName(key.name, names_, actions_, lists_.dismissed, *systemIndex_)) {
    case NameRule::Pass: Remember(key, true); return Decision::Allow;
    case NameRule::Block: Remember(key, false); return Decision::Deny;
    case NameRule::Unlisted: break;
    }
    if (!lists_.askBeforeRun) {
        Remember(key, true);
        return Decision::Allow;
    }
    return followUp ? Decision::Allow : Decision::Ask;
}

void UserPolicy::Remember(const FileKey& key, bool allow)
{
    if (cache_.size() >= kMaxCached)
        cache_.clear();
    cache_[key] = allow;
}

} // namespace qav::execguard
