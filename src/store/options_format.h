#pragma once
// The options file: a header line and one token line per flag.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qav {

enum class OptionFlag { AV, SP, RT, DV, SL, ML };
inline constexpr OptionFlag kAllOptionFlags[] = {OptionFlag::AV, OptionFlag::SP, OptionFlag::RT,
                                                 OptionFlag::DV, OptionFlag::SL, OptionFlag::ML};

// The six check boxes, as stored: AV anti-virus enabled, SP suspend suspicious
// programs, RT real-time program scan, DV delete found viruses, SL 1 MB scan
// size limit, ML show all information in the scan log.
struct OptionFlags {
    bool AV = false, SP = false, RT = false, DV = false, SL = false, ML = false;
    bool& operator[](OptionFlag f);
    bool operator[](OptionFlag f) const;
    bool operator==(const OptionFlags&) const = default;
};

inline constexpr std::string_view kOptionsHeader = "Quarlin-AV Options";

// One assignment read from the options file, in file order. The window applies
// them one by one, so a flag that changes on the way runs its click behaviour.
using OptionChange = std::pair<OptionFlag, bool>;

// Every line that equals a token exactly gives one change; others are ignored.
std::vector<OptionChange> ParseOptions(std::string_view fileContent);

// The seven CR LF lines of the options file.
std::string FormatOptions(const OptionFlags& flags);

std::string_view TokenName(OptionFlag f);

} // namespace qav
