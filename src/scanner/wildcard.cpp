#include "scanner/wildcard.h"

#include <cctype>
#include <utility>

namespace qav::QScan_Module {
namespace {

unsigned char Fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The character classes of "[[:name:]]", tested in the C locale.
using ClassTest = int (*)(int);
ClassTest FindClass(const std::string& name)
{
    static const std::pair<const char*, ClassTest> classes[] = {
        {"alnum", ::isalnum}, {"alpha", ::isalpha}, {"blank", ::isblank}, {"cntrl", ::iscntrl},
        {"digit", ::isdigit}, {"graph", ::isgraph}, {"lower", ::islower}, {"print", ::isprint},
        {"punct", ::ispunct}, {"space", ::isspace}, {"upper", ::isupper}, {"xdigit", ::isxdigit}};
    for (const auto& [n, test] : classes)
        if (name == n)
            return test;
    return nullptr;
}

enum class Bracket { Match, NoMatch, Literal, Fail };

// Matches one name character against the bracket expression that starts
// after the "[" at pattern[p]; on a match `p` ends after the closing "]". An
// unterminated expression stands for a literal "["; an ill-formed one
// matches nothing (Fail), as the C library's matcher has it.
Bracket MatchBracket(std::string_view pat, std::size_t& p, unsigned char nameChar)
{
    auto at = [&](std::size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
    const unsigned char fn = Fold(nameChar);
    const bool negate = at(p) == '!' || at(p) == '^';
    if (negate)
        ++p;
    unsigned char c = at(p++);
    bool matched = false;
    unsigned char cold = 0;
    bool haveCold = false;
    // A member `m` of the list: a match for `against` unless it starts a range;
    // otherwise it is remembered as the start of one and the next character read.
    auto Member = [&](unsigned char m, unsigned char against, bool dashEndStartsRange) {
        const bool isRange = at(p) == '-' && at(p + 1) != 0 && (dashEndStartsRange || at(p + 1) != ']');
        if (!isRange && m == against)
            return true;
        cold = m;
        haveCold = true;
        c = at(p++);
        return false;
    };
    // A collating symbol "[.x.]" whose "[" was read and whose "." is at p: one
    // character, taken as it stands, case and all; false when ill-formed.
    auto CollatingSymbol = [&](unsigned char& symbol) {
        std::size_t q = p + 1;
        while (!(at(q) == '.' && at(q + 1) == ']')) {
            if (at(q) == 0)
                return false;
            ++q;
        }
        if (q != p + 2)
            return false;
        symbol = at(p + 1);
        p = q + 2;
        return true;
    };
    for (;;) {
        cold = 0;
        haveCold = false;
        if (c == '\\') {
            if (at(p) == 0)
                return Bracket::Fail;
            c = Fold(at(p++));
            if ((matched = Member(c, fn, false)))
                break;
        } else if (c == '[' && at(p) == ':') {
            const std::size_t start = p;
            std::string name;
            bool isClass = true;
            for (;;) {
                c = at(++p);
                if (c == ':' && at(p + 1) == ']') {
                    p += 2;
                    break;
                }
                if (c < 'a' || c >= 'z') {
                    isClass = false;
                    break;
                }
                name += static_cast<char>(c);
            }
            if (isClass) {
                const ClassTest test = FindClass(name);
                if (!test)
                    return Bracket::Fail;
                if (test(nameChar)) {
                    matched = true;
                    break;
                }
                c = at(p++);
            } else {
                // Not a class name after all: "[" as an ordinary character.
                p = start;
                c = '[';
                if ((matched = Member(c, fn, false)))
                    break;
            }
        } else if (c == '[' && at(p) == '=' && at(p + 1) != 0 && at(p + 2) == '=' && at(p + 3) == ']') {
            // An equivalence class of one character: that character, case and all.
            const unsigned char symbol = at(p + 1);
            p += 4;
            if (symbol == nameChar) {
                matched = true;
                break;
            }
            c = at(p++);
        } else if (c == '[' && at(p) == '.') {
            // A collating symbol: one character, which may start a range.
            if (!CollatingSymbol(c))
                return Bracket::Fail;
            // After a collating symbol even "-]" starts a range, as in the C library.
            if ((matched = Member(c, nameChar, true)))
                break;
        } else if (c == 0) {
            return Bracket::Literal;
        } else {
            c = Fold(c);
            if ((matched = Member(c, fn, false)))
                break;
        }
        if (haveCold && c == '-' && at(p) != ']') {
            unsigned char cend = at(p++);
            if (cend == '[' && at(p) == '.') {
                // The end of the range as a collating symbol.
                if (!CollatingSymbol(cend))
                    return Bracket::Fail;
            } else {
                if (cend == '\\')
                    cend = at(p++);
                if (cend == 0)
                    return Bracket::Fail;
                cend = Fold(cend);
            }
            if (cold <= fn && fn <= cend) {
                matched = true;
                break;
            }
            c = at(p++);
        }
        if (c == ']')
            break;
    }
    if (!matched)
        return negate ? Bracket::Match : Bracket::NoMatch;
    // Skip the rest of the expression that already matched, as the C library
    // does.
    for (unsigned char d; (d = at(p++)) != ']';) {
        if (d == 0)
            return Bracket::Literal;
        if (d == '\\') {
            if (at(p) == 0)
                return Bracket::Fail;
            ++p;
        } else if (d == '[' && at(p) == ':') {
            const std::size_t start = p;
            for (int length = 1;; ++length) {
                d = at(++p);
                if (length == 256)
                    return Bracket::Fail;
                if (at(p) == ':' && at(p + 1) == ']')
                    break;
                if (d < 'a' || d >= 'z') {
                    p = start - 2; // not a class: on from the ":"
                    break;
                }
            }
            p += 2;
        } else if (d == '[' && at(p) == '=') {
            if (at(++p) == 0)
                return Bracket::Fail;
            d = at(++p);
            if (d != '=' || at(p + 1) != ']')
                return Bracket::Fail;
            p += 2;
        } else if (d == '[' && at(p) == '.') {
            for (;;) {
                d = at(++p);
                if (d == 0)
                    return Bracket::Fail;
                if (d == '.' && at(p + 1) == ']')
                    break;
            }
            p += 2;
        }
    }
    return negate ? Bracket::NoMatch : Bracket::Match;
}

enum class Step { Match, NoMatch, Fail };

// Matches the single-character element at pattern[p] (not a "*") against
// `c`; on a match `p` moves past the element.
Step MatchOne(std::string_view pat, std::size_t& p, unsigned char c)
{
    const unsigned char e = static_cast<unsigned char>(pat[p]);
    if (e == '?') {
        ++p;
        return Step::Match;
    }
    if (e == '\\') {
        if (p + 1 >= pat.size())
            return Step::Fail; // a trailing backslash matches nothing
        if (Fold(static_cast<unsigned char>(pat[p + 1])) != Fold(c))
            return Step::NoMatch;
        p += 2;
        return Step::Match;
    }
    if (e == '[') {
        std::size_t q = p + 1;
        switch (MatchBracket(pat, q, c)) {
        case Bracket::Match: p = q; return Step::Match;
        case Bracket::NoMatch: return Step::NoMatch;
        case Bracket::Fail: return Step::Fail;
        case Bracket::Literal: break;
        }
    }
    if (Fold(e) != Fold(c))
        return Step::NoMatch;
    ++p;
    return Step::Match;
}

} // namespace

bool MatchPattern(std::string_view pattern, std::string_view name)
{
    // The usual backtracking over the last "*": every other element matches
    // exactly one character.
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t q = p;
            const Step s = MatchOne(pattern, q, static_cast<unsigned char>(name[n]));
            if (s == Step::Match) {
                p = q;
                ++n;
                continue;
            }
        }
        if (starP == std::string_view::npos)
            return false;
        p = starP;
        n = ++starN;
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
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace qav::QScan_Module
