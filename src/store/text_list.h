#pragma once
// An ordered list of text with a current entry, the shape every hidden and
// visible list of the program has. Lookups go through a hash index that is
// rebuilt lazily after the list changes, so they stay O(1) on large databases
// while keeping the "first entry equal to the text" meaning.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

class TextList {
public:
    void Add(std::string item);
    void Clear();
    void Remove(std::size_t index);
    void Set(std::size_t index, std::string item);
    void Reserve(std::size_t n) { items_.reserve(n); }

    std::size_t Count() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    const std::string& Item(std::size_t index) const { return items_[index]; }
    const std::vector<std::string>& Items() const { return items_; }

    // Current entry: -1 when none is selected.
    int ListIndex() const { return current_; }
    void SetListIndex(int index);
    // Text of the current entry, or empty text when none is selected.
    std::string Text() const;

    // Index of the first entry equal to the text (case-sensitive).
    std::optional<std::size_t> IndexOf(std::string_view text) const;
    bool Contains(std::string_view text) const { return IndexOf(text).has_value(); }
    // Calls `fn` with the index of every entry equal to the text, in list
    // order, until it returns false.
    template <typename Fn>
    void ForEachIndexOf(std::string_view text, Fn fn) const
    {
        for (auto i = IndexOf(text); i && fn(*i); i = NextEqual(*i)) {
        }
    }
    // The list lookup: selects the first equal entry and reports whether
    // there was one; when there is none the selection stays where it was.
    bool Find(std::string_view text);

    // Builds the index now (it is otherwise built by the first lookup), so a
    // list can be searched from several threads afterwards.
    void BuildIndex() const;

private:
    // The next entry after `index` equal to it.
    std::optional<std::size_t> NextEqual(std::size_t index) const;
    void Invalidate()
    {
        indexed_ = false;
        slots_.clear();
        next_.clear();
    }

    std::vector<std::string> items_;
    int current_ = -1;
    mutable bool indexed_ = false;
    // Open addressing: each slot holds an entry's index + 1 (0 = free), the
    // first entry of each distinct text only.
    mutable std::vector<std::uint32_t> slots_;
    // For an entry with a later equal one: that one's index + 1 (0 = none);
    // empty while no text occurs twice.
    mutable std::vector<std::uint32_t> next_;
};

} // namespace qav
