#pragma once
// Reading of the program's list files: items separated by commas and line
// ends, leading spaces dropped, a leading double quote protecting commas.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// Calls `onItem` for every item of `data`, in order. Line ends are CR LF, a lone
// LF or a lone CR. An empty line gives one empty item; a final line end does
// not start another line.
void ForEachItem(std::string_view data, const std::function<void(std::string_view)>& onItem);

std::vector<std::string> ParseItems(std::string_view data);

// The same reading for data that arrives in pieces: the items come out as
// ForEachItem would give them for the whole.
class ItemStream {
public:
    explicit ItemStream(std::function<void(std::string_view)> onItem)
        : onItem_(std::move(onItem))
    {
    }
    void Feed(std::string_view piece);
    // The last line, if it had no line end.
    void Finish();

private:
    std::function<void(std::string_view)> onItem_;
    std::string carry_; // the part of a line not yet ended
};

// How `item` is written to a list file so that reading gives it back as the
// same single item: as it is, or in double quotes (which protect commas and
// leading spaces); nothing for an item no line of a list file can hold (a line
// break in it, or a comma or leading space together with a double quote).
std::optional<std::string> StoredForm(std::string_view item);

// The first item of `data`, or empty text when there is none.
std::string FirstItem(std::string_view data);

// Splits `data` into lines (CR LF, LF or CR); a final line end does not start
// another line.
std::vector<std::string_view> SplitLines(std::string_view data);

} // namespace qav
