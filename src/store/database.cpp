#include "store/database.h"

#include <charconv>

namespace qav {

std::string VersionText(std::string_view item)
{
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
    if (!item.empty() && item.front() == '+')
        item.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
        return {};
    return std::to_string(v);
}

} // namespace qav
