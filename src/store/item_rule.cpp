/*
 * Parses the comma-separated list files. Lines splits data at CR LF, LF or CR, and ItemsOfLine
 * splits each line into items; every reader here combines these two. ItemStream gives the same
 * items for data fed in pieces by carrying an unended line over. StoredForm finds a written form
 * that these rules read back unchanged.
 */
#include "store/item_rule.h"

namespace qav {
namespace {

// Items of one line (without its line end).
template <typename Emit>
void ItemsOfLine(std::string_view line, Emit&& onItem)
{
    std::size_t p = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (p < n && line[p] == ' ')
            ++p;
        if (p < n && line[p] == '"') {
            // Quotes have no escape: the item ends at the next quote, or at the line's end when
            // none closes it.
            const std::size_t close = line.find('"', p + 1);
            const std::size_t end = close == std::string_view::npos ? n : close;
            onItem(line.substr(p + 1, end - p - 1));
            // Whatever stands between the closing quote and the next comma is dropped.
            const std::size_t comma =
                close == std::string_view::npos ? std::string_view::npos : line.find(',', close + 1);
            if (comma == std::string_view::npos)
                return;
            p = comma + 1;
        } else {
            // Spaces before a comma stay in an unquoted item, and a line ending in a comma yields
            // a final empty item. Example: a, "b,c" x,d gives a, then b,c, then d.
            const std::size_t comma = line.find(',', p);
            if (comma == std::string_view::npos) {
                onItem(line.substr(p));
                return;
            }
            onItem(line.substr(p, comma - p));
            p = comma + 1;
        }
    }
}

template <typename OnLine>
void Lines(std::string_view data, OnLine&& onLine)
{
    std::size_t p = 0;
    const std::size_t n = data.size();
    while (p < n) {
        std::size_t e = p;
        while (e < n && data[e] != '\r' && data[e] != '\n')
            ++e;
        onLine(data.substr(p, e - p));
        // A CR followed directly by LF is one line end, and any other CR or LF is one by itself,
        // so a\r\n\nb gives a, then an empty line, then b.
        if (e < n && data[e] == '\r' && e + 1 < n && data[e + 1] == '\n')
            e += 2;
        else if (e < n)
            e += 1;
        p = e;
    }
}

} // namespace

std::optional<std::string> StoredForm(std::string_view item)
{
    if (item.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    auto readsBack = [&](std::string_view line) {
        int count = 0;
        bool same = false;
        ItemsOfLine(line, [&](std::string_view got) {
            ++count;
            same = got == item;
        });
        return count == 1 && same;
    };
    // Example: " x" read raw loses its leading space, so the quoted form is tried, and that form
    // gives it back whole.
    if (readsBack(item))
        return std::string(item);
    const std::string quoted = "\"" + std::string(item) + "\"";
    if (readsBack(quoted))
        return quoted;
    return std::nullopt;
}

void ForEachItem(std::string_view data, const std::function<void(std::string_view)>& onItem)
{
    Lines(data, [&](std::string_view line) { ItemsOfLine(line, onItem); });
}

void ItemStream::Feed(std::string_view piece)
{
    // Everything up to the last line end is whole lines. A CR at the very end
    // may be the first half of a CR LF: it waits for the next piece.
    std::size_t end = piece.find_last_of("\r\n");
    // Example: with the pieces a\r and \nb, the CR is carried with a, so the next piece makes
    // a\r\n one line end instead of adding an empty line; b then waits for Finish.
    if (end != std::string_view::npos && piece[end] == '\r' && end + 1 == piece.size())
        end = end == 0 ? std::string_view::npos : piece.find_last_of("\r\n", end - 1);
    if (end == std::string_view::npos) {
        carry_.append(piece);
        return;
    }
    const std::string_view lines = piece.substr(0, end + 1);
    // With nothing carried, whole lines are parsed straight from the piece without copying.
    if (carry_.empty()) {
        Lines(lines, [&](std::string_view line) { ItemsOfLine(line, onItem_); });
    } else {
        carry_.append(lines);
        Lines(carry_, [&](std::string_view line) { ItemsOfLine(line, onItem_); });
        carry_.clear();
    }
    carry_.append(piece.substr(end + 1));
}

void ItemStream::Finish()
{
    Lines(carry_, [&](std::string_view line) { ItemsOfLine(line, onItem_); });
    carry_.clear();
}

std::vector<std::string> ParseItems(std::string_view data)
{
    std::vector<std::string> out;
    Lines(data,
          [&](std::string_view line) { ItemsOfLine(line, [&](std::string_view item) { out.emplace_back(item); }); });
    return out;
}

std::string FirstItem(std::string_view data)
{
    // Only the first line is parsed and only its first item kept, so "x,y",z gives x,y.
    std::string_view line = data.substr(0, data.find_first_of("\r\n"));
    if (data.empty())
        return {};
    std::string first;
    bool done = false;
    ItemsOfLine(line, [&](std::string_view item) {
        if (!done)
            first = std::string(item);
        done = true;
    });
    return first;
}

std::vector<std::string_view> SplitLines(std::string_view data)
{
    std::vector<std::string_view> out;
    // The views point into data, which must outlive them.
    Lines(data, [&](std::string_view line) { out.push_back(line); });
    return out;
}

} // namespace qav
