#include "guard/guard_logic.h"

namespace qav {

std::string SystemProcessText(const TextList& spList)
{
    std::string text;
    for (const auto& entry : spList.Items()) {
        text += "\r\n";
        text += entry;
    }
    return text;
}

bool CheckPX(std::string_view name, std::string_view systemProcessText)
{
    return systemProcessText.find(name) == std::string_view::npos;
}

GuardDecision DecideTick(const std::vector<ProcessEntry>& snapshot, const TextList& XL, const TextList& AL,
                         std::string_view IList, std::string_view systemProcessText)
{
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const std::string& n = snapshot[i].name;
        if (IList.find(n) != std::string_view::npos || !CheckPX(n, systemProcessText))
            continue;
        const auto listed = XL.IndexOf(n);
        if (!listed || *listed >= AL.Count())
            return {GuardAction::Ask, i};
        if (AL.Item(*listed) != "True")
            return {GuardAction::Terminate, i};
    }
    return {};
}

} // namespace qav
