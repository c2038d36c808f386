/*
 * Formats a byte count as kilobytes text, cutting rather than rounding the decimals.
 */
#include "ui/size_text.h"

#include <charconv>

namespace qav {

std::string SizeTextKB(std::uint64_t bytes)
{
    const double kb = static_cast<double>(bytes) / 1024.0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kb, std::chars_format::general, 15);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('e') != std::string::npos) {
        // Beyond 15 digits: plain digits rather than an exponent.
        auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, kb, std::chars_format::fixed, 1);
        s.assign(buf, ec2 == std::errc() ? e2 : buf);
    }
    // 1600 bytes gives "1.5625": the dot is at index 1 and 3 < 6, so the text is cut to "1.5".
    if (const auto dot = s.find('.'); dot != std::string::npos && dot + 2 < s.size())
        s.resize(dot + 2);
    return s + " KB";
}

} // namespace qav
