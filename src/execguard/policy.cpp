/*
 * Turns a user's received Lists into structures ready for lookups, and caches the allow or deny
 * decision for each program file. PolicyLists builds TextLists of names, actions and system
 * processes, plus a vector of parsed user viruses sorted by signature. UserPolicy holds the lists
 * in use behind a shared_ptr. Decide answers from the cache first, then from the name rule, then
 * from the ask-before-run setting. Install swaps the lists and empties the cache, so earlier
 * decisions are not carried over.
 */
#include "execguard/policy.h"

#include "store/keyed_hash.h"

#include "store/database.h"
#include "store/digest.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

namespace qav::execguard {
namespace {

// Items are moved out, which leaves the caller's strings moved-from. The index is built once,
// after every item has been added.
TextList ToList(std::vector<std::string>& items)
{
    TextList list;
    list.Reserve(items.size());
    for (auto& item : items)
        list.Add(std::move(item));
    list.BuildIndex();
    return list;
}

// "SIGNATURE SHA256|- NAME"; nothing for an item malformed.
std::optional<PolicyLists::Virus> ToVirus(std::string_view item)
{
    // `a` is the first space and `b` the second, and the name is everything after `b`, spaces
    // included. For example, "12 - Foo Bar" gives signature "12", no hash and name "Foo Bar".
    // Without two spaces the item gives nothing.
    const std::size_t a = item.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : item.find(' ', a + 1);
    if (b == std::string_view::npos)
        return std::nullopt;
    PolicyLists::Virus v;
    const std::string_view signature = item.substr(0, a), sha = item.substr(a + 1, b - a - 1);
    const auto value = ParseSignature(signature);
    if (!value)
        return std::nullopt;
    v.signature = *value;
    // "-" stands for no hash. Anything else must be hash text, and it is stored in lowercase.
    if (sha != "-") {
        if (!IsHashText(sha))
            return std::nullopt;
        v.sha256 = LowerHex(sha);
    }
    v.name = std::string(item.substr(b + 1));
    return v;
}

} // namespace

std::size_t FileKeyHash::operator()(const FileKey& k) const
{
    // Keyed over every field: a user cannot make files whose keys collide.
    std::string bytes;
    // 56 is 7 fields of 8 bytes each, written low byte first, and the name's bytes follow.
    bytes.reserve(56 + k.name.size());
    const FileIdentity& f = k.file;
    // The time fields are cast to 64-bit unsigned, so negative values wrap the same way every
    // time.
    for (std::uint64_t v : {f.device, f.inode, f.size, static_cast<std::uint64_t>(f.mtimeSec),
                            static_cast<std::uint64_t>(f.mtimeNsec), static_cast<std::uint64_t>(f.ctimeSec),
                            static_cast<std::uint64_t>(f.ctimeNsec)})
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
    // Malformed virus items are dropped without notice.
    viruses_.reserve(lists.viruses.size());
    for (const std::string& item : lists.viruses)
        if (auto v = ToVirus(item))
            viruses_.push_back(std::move(*v));
    // Sorted for VirusesOf's equal_range. std::sort does not keep the received order among equal
    // signatures.
    std::sort(viruses_.begin(), viruses_.end(),
              [](const Virus& a, const Virus& b) { return a.signature < b.signature; });
    // The raw virus texts are freed once parsed, before the rest of the lists is kept.
    lists.viruses.clear();
    lists.viruses.shrink_to_fit();
    lists_ = std::move(lists);
}

std::pair<const PolicyLists::Virus*, const PolicyLists::Virus*> PolicyLists::VirusesOf(std::int32_t signature) const
{
    // The probe has only its signature set, and only signatures are compared. The iterators become
    // pointers, and a signature with no viruses gives two equal pointers.
    const auto [from, to] = std::equal_range(viruses_.begin(), viruses_.end(), Virus{signature, {}, {}},
                                             [](const Virus& a, const Virus& b) { return a.signature < b.signature; });
    return {viruses_.data() + (from - viruses_.begin()), viruses_.data() + (to - viruses_.begin())};
}

NameRule PolicyLists::Judge(std::string_view name) const
{
    // The dismissed text is searched as received, while the other lists go through their indexes.
    return JudgeName(name, names_, actions_, lists_.dismissed, *systemIndex_);
}

// Starts with empty default lists, which are neither active nor asking.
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
    // A cached entry, including an answer stored through Remember, decides before the lists are
    // looked at.
    if (auto it = cache_.find(key); it != cache_.end())
        return it->second ? Decision::Allow : Decision::Deny;
    switch (lists_->Judge(key.name)) {
    // Listed files are cached either way; unlisted ones fall through.
    case NameRule::Pass: Remember(key, true); return Decision::Allow;
    case NameRule::Block: Remember(key, false); return Decision::Deny;
    case NameRule::Unlisted: break;
    }
    // When the user does not ask to be asked, an unlisted file is allowed and cached.
    if (!lists_->AskBeforeRun()) {
        Remember(key, true);
        return Decision::Allow;
    }
    // Neither outcome is cached, so a later start of the same file that is not a follow-up still
    // asks.
    return followUp ? Decision::Allow : Decision::Ask;
}

void UserPolicy::Remember(const FileKey& key, bool allow)
{
    // At the cap the whole cache is dropped, not one entry. With 8192 kept, a new decision leaves
    // 1.
    if (cache_.size() >= kMaxCached)
        cache_.clear();
    cache_[key] = allow;
}

} // namespace qav::execguard
