// The list files' item rule: whole or in pieces, the same items; the first
// item agrees with the list.

#include "store/item_rule.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses where the data is cut in two.
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    const auto whole = qav::ParseItems(text);
    std::vector<std::string> streamed;
    qav::ItemStream stream([&](std::string_view item) { streamed.emplace_back(item); });
    stream.Feed(text.substr(0, cut));
    stream.Feed(text.substr(cut));
    stream.Finish();
    if (streamed != whole)
        __builtin_trap();
    const std::string first = qav::FirstItem(text);
    if (!whole.empty() && first != whole.front())
        __builtin_trap();
    return 0;
}
