/*
 * Parses and checks the database's text items: version numbers, signatures as signed 32-bit
 * decimals, and the consistency of the signature, name and hash lists. Each function reads only
 * its arguments.
 */
#include "store/database.h"

#include "store/digest.h"

#include <charconv>
#include <cstdint>

namespace qav {

std::string VersionText(std::string_view item)
{
    // Example: " +007.50 " is trimmed to "007.50", the fraction becomes "5" and the whole part 7,
    // giving "7.5". "3.0" gives "3", while "3.", ".5" and "3.x" give empty text.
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

bool IsSignatureText(std::string_view item)
{
    // Eleven characters fit a sign and ten digits. Leading zeros and "-0" are refused, so each
    // value has exactly one accepted text.
    if (item.empty() || item.size() > 11)
        return false;
    std::string_view digits = item.front() == '-' ? item.substr(1) : item;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits.front() == '0') || item == "-0")
        return false;
    long long v = 0;
    std::from_chars(item.data(), item.data() + item.size(), v);
    // From at most eleven characters the value fits a long long. "2147483648" fails the range
    // test, and "-2147483648" passes it.
    return v >= INT32_MIN && v <= INT32_MAX;
}

std::optional<std::int32_t> ParseSignature(std::string_view item)
{
    std::int32_t v = 0;
    // Runs only after IsSignatureText has passed, so the int32 parse cannot overflow.
    if (!IsSignatureText(item) || std::from_chars(item.data(), item.data() + item.size(), v).ec != std::errc())
        return std::nullopt;
    return v;
}

std::optional<std::string> DatabaseFault(const SignatureDatabase& db)
{
    auto count = [](std::size_t n, const char* what) { return std::to_string(n) + " " + what; };
    // Only the first fault found is reported. Names must pair with virus signatures, and a hash
    // list may be empty, but if not it must pair with its signatures. Example: 3 signatures and 2
    // names gives "3 virus signatures but 2 virus names".
    if (db.VS.Count() != db.VN.Count())
        return count(db.VS.Count(), "virus signatures but ") + count(db.VN.Count(), "virus names");
    if (!db.VH.Empty() && db.VH.Count() != db.VS.Count())
        return count(db.VS.Count(), "virus signatures but ") + count(db.VH.Count(), "virus hashes");
    if (!db.QH.Empty() && db.QH.Count() != db.QSignature.Count())
        return count(db.QSignature.Count(), "system signatures but ") + count(db.QH.Count(), "system hashes");
    // Empty items pass, and the reported item number counts from 1.
    for (const auto& [list, what] : {std::pair{&db.VS, "virus signature"}, std::pair{&db.QSignature, "system signature"}})
        for (std::size_t i = 0; i < list->Count(); ++i)
            if (!list->Item(i).empty() && !IsSignatureText(list->Item(i)))
                return std::string(what) + " " + std::to_string(i + 1) + " is not a signature";
    for (const auto& [list, what] : {std::pair{&db.VH, "virus hash"}, std::pair{&db.QH, "system hash"}})
        for (std::size_t i = 0; i < list->Count(); ++i)
            if (!list->Item(i).empty() && !IsHashText(list->Item(i)))
                return std::string(what) + " " + std::to_string(i + 1) + " is not a SHA-256";
    return std::nullopt;
}

bool IsNewerVersion(std::string_view a, std::string_view b)
{
    long long va = 0, vb = 0;
    // Only the leading whole number is compared, so "2.9" against "2" is not newer. An unreadable
    // a is never newer, and a readable a beats an unreadable b, as "+5" or " 5" would be.
    if (a.empty() || std::from_chars(a.data(), a.data() + a.size(), va).ec != std::errc())
        return false;
    if (b.empty() || std::from_chars(b.data(), b.data() + b.size(), vb).ec != std::errc())
        return true;
    return va > vb;
}

} // namespace qav
