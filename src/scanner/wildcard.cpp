#include "scanner/wildcard.h"

namespace qav::QScan_Module {
namespace {

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool MatchPattern(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string> SplitPatterns(std::string_view patterns)
{
    if (patterns.empty())
        return {"*"};
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = patterns.find(';', start);
        parts.emplace_back(
            patterns.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos)
            break;
        start = semi + 1;
    }
    return parts;
}

std::string FNX(std::string_view path)
{
    for (int i = 0; i < 16; ++i) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return std::string(path);
}

} // namespace qav::QScan_Module
