/*
 * Maps six option flags to bool fields and two-letter tokens, reads lines such as "SP_True" into
 * an ordered list of flag changes, and writes a flag set back as a header line plus one
 * TOKEN_True/TOKEN_False line per flag, CRLF-terminated, in kAllOptionFlags order.
 */
#include "store/options_format.h"

#include "store/item_rule.h"

namespace qav {

bool& OptionFlags::operator[](OptionFlag f)
{
    switch (f) {
    case OptionFlag::AV: return AV;
    case OptionFlag::SP: return SP;
    case OptionFlag::RT: return RT;
    case OptionFlag::DV: return DV;
    case OptionFlag::SL: return SL;
    case OptionFlag::ML: return ML;
    }
    // Values outside the six enumerators fall back to the AV field.
    return AV;
}

bool OptionFlags::operator[](OptionFlag f) const
{
    // Reuses the mutable switch; the result is only read, never written.
    return const_cast<OptionFlags&>(*this)[f];
}

std::string_view TokenName(OptionFlag f)
{
    switch (f) {
    case OptionFlag::AV: return "AV";
    case OptionFlag::SP: return "SP";
    case OptionFlag::RT: return "RT";
    case OptionFlag::DV: return "DV";
    case OptionFlag::SL: return "SL";
    case OptionFlag::ML: return "ML";
    }
    return {};
}

std::vector<OptionChange> ParseOptions(std::string_view fileContent)
{
    std::vector<OptionChange> changes;
    for (std::string_view line : SplitLines(fileContent)) {
        for (OptionFlag f : kAllOptionFlags) {
            const std::string_view name = TokenName(f);
            // "SP_True" matches token "SP" and yields value "True"; a line needs at least one
            // character after the underscore.
            if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == '_') {
                const std::string_view value = line.substr(name.size() + 1);
                // Values are case-sensitive, and anything else is skipped; repeated lines add one
                // change each, in file order.
                if (value == "True")
                    changes.emplace_back(f, true);
                else if (value == "False")
                    changes.emplace_back(f, false);
            }
        }
    }
    return changes;
}

std::string FormatOptions(const OptionFlags& flags)
{
    std::string out(kOptionsHeader);
    out += "\r\n";
    for (OptionFlag f : kAllOptionFlags) {
        out += TokenName(f);
        out += flags[f] ? "_True\r\n" : "_False\r\n";
    }
    return out;
}

} // namespace qav
