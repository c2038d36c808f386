#include "execguard/policy.h"

#include "store/keyed_hash.h"

#include <functional>

namespace qav::execguard {
namespace {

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
    // Keyed over every field: a user cannot make files whose keys collide.
    std::string bytes;
    bytes.reserve(40 + k.name.size());
    for (std::uint64_t v : {k.device, k.inode, k.size, static_cast<std::uint64_t>(k.modified),
                            static_cast<std::uint64_t>(k.changed)})
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i)));
    bytes += k.name;
    return static_cast<std::size_t>(KeyedHash(bytes));
}

PolicyLists::PolicyLists(Lists lists)
    : names_(ToList(lists.names))
    , actions_(ToList(lists.actions))
    , system_(ToList(lists.system))
    , systemIndex_(std::make_unique<SystemProcesses>(system_))
{
    lists_ = std::move(lists);
}

NameRule PolicyLists::Judge(std::string_view name) const
{
    return JudgeName(name, names_, actions_, lists_.dismissed, *systemIndex_);
}

UserPolicy::UserPolicy()
    : lists_(std::make_shared<const PolicyLists>(Lists()))
{
}

void UserPolicy::Install(std::shared_ptr<const PolicyLists> lists)
{
    lists_ = std::move(lists);
    cache_.clear();
}

Decision UserPolicy::Decide(const FileKey& key, bool followUp)
{
    if (auto it = cache_.find(key); it != cache_.end())
        return it->second ? Decision::Allow : Decision::Deny;
    switch (lists_->Judge(key.name)) {
    case NameRule::Pass: Remember(key, true); return Decision::Allow;
    case NameRule::Block: Remember(key, false); return Decision::Deny;
    case NameRule::Unlisted: break;
    }
    if (!lists_->AskBeforeRun()) {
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
