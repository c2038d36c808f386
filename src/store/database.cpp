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
    // A whole number, or one with a fraction: shown in plain decimal form.
    std::string_view fraction;
    if (const std::size_t point = item.find('.'); point != std::string_view::npos) {
        fraction = item.substr(point + 1);
        item = item.substr(0, point);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
            return {};
        while (!fraction.empty() && fraction.back() == '0')
            fraction.remove_suffix(1);
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
        return {};
    std::string shown = std::to_string(v);
    if (!fraction.empty())
        shown += "." + std::string(fraction);
    return shown;
}

bool IsNewerVersion(std::string_view a, std::string_view b)
{
    long long va = 0, vb = 0;
    if (a.empty() || std::from_chars(a.data(), a.data() + a.size(), va).ec != std::errc())
        return false;
    if (b.empty() || std::from_chars(b.data(), b.data() + b.size(), vb).ec != std::errc())
        return true;
    return va > vb;
}

} // namespace qav
