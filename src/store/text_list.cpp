/*
 * Implements TextList's changes and lookups. Every change to the items calls Invalidate, which
 * drops the hash index, and BuildIndex rebuilds it only when a lookup next needs it. The index has
 * two parts: an open-addressed table of entry positions, and next_, which links each entry to the
 * next equal one so that NextEqual can walk every match for ForEachIndexOf. The selection current_
 * is moved only by Find on a hit and by SetListIndex, and Clear and Remove keep it in range.
 */
#include "store/text_list.h"

#include "store/keyed_hash.h"

#include <unordered_map>

namespace qav {

void TextList::Add(std::string item)
{
    Invalidate();
    items_.push_back(std::move(item));
}

void TextList::Clear()
{
    Invalidate();
    items_.clear();
    current_ = -1;
}

void TextList::Remove(std::size_t index)
{
    if (index >= items_.size())
        return;
    Invalidate();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    // Removing the current last entry moves the selection to the new last entry, and an empty list
    // gives -1. Removing an earlier entry leaves current_ unchanged, so it then points at the
    // following item.
    if (current_ >= static_cast<int>(items_.size()))
        current_ = static_cast<int>(items_.size()) - 1;
}

void TextList::Set(std::size_t index, std::string item)
{
    if (index >= items_.size())
        return;
    Invalidate();
    items_[index] = std::move(item);
}

void TextList::SetListIndex(int index)
{
    current_ = (index >= 0 && index < static_cast<int>(items_.size())) ? index : -1;
}

std::string TextList::Text() const
{
    return current_ >= 0 ? items_[static_cast<std::size_t>(current_)] : std::string();
}

namespace {

// Keyed, so that no list from outside can be made of names that collide.
std::size_t HashText(std::string_view s)
{
    return static_cast<std::size_t>(KeyedHash(s));
}

} // namespace

void TextList::BuildIndex() const
{
    if (indexed_)
        return;
    // The table size is a power of two, at least twice the item count and never under 16, so the
    // mask works and probing always reaches a free slot. For example, 20 items give 64 slots.
    std::size_t size = 16;
    while (size < items_.size() * 2)
        size <<= 1;
    slots_.assign(size, 0);
    next_.clear();
    // The last entry seen of each text that occurs more than once, by slot.
    std::unordered_map<std::size_t, std::uint32_t> last;
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        for (std::size_t s = HashText(items_[i]) & mask;; s = (s + 1) & mask) {
            if (slots_[s] == 0) {
                // The slot stores the index + 1 so that 0 can mean free.
                slots_[s] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            if (items_[slots_[s] - 1] == items_[i]) {
                // The slot keeps the first occurrence; the others are chained.
                if (next_.empty())
                    next_.assign(items_.size(), 0);
                // Example with items a,b,a,a: a's slot holds 1; the second a sets next_[0]=3 and
                // last=2; the third sets next_[2]=4, giving the chain 0→2→3.
                auto [at, fresh] = last.try_emplace(s, slots_[s] - 1);
                next_[at->second] = static_cast<std::uint32_t>(i + 1);
                at->second = static_cast<std::uint32_t>(i);
                break;
            }
        }
    }
    indexed_ = true;
}

std::optional<std::size_t> TextList::NextEqual(std::size_t index) const
{
    // Without an index, this scans forward and gives the same answer the chain would.
    if (!indexed_) {
        for (std::size_t i = index + 1; i < items_.size(); ++i)
            if (items_[i] == items_[index])
                return i;
        return std::nullopt;
    }
    if (next_.empty() || next_[index] == 0)
        return std::nullopt;
    return next_[index] - 1;
}

std::optional<std::size_t> TextList::IndexOf(std::string_view text) const
{
    // Short lists are cheaper to walk than to index.
    if (items_.size() <= 16 && !indexed_) {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == text)
                return i;
        return std::nullopt;
    }
    BuildIndex();
    const std::size_t mask = slots_.size() - 1;
    // Probing stops at the first free slot, because a text already in the table would have been
    // placed before any free slot on this path.
    for (std::size_t s = HashText(text) & mask;; s = (s + 1) & mask) {
        if (slots_[s] == 0)
            return std::nullopt;
        if (items_[slots_[s] - 1] == text)
            return slots_[s] - 1;
    }
}

bool TextList::Find(std::string_view text)
{
    auto i = IndexOf(text);
    if (!i)
        return false;
    current_ = static_cast<int>(*i);
    return true;
}

} // namespace qav
