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

std::string_view CheckText(ProgramCheck check)
{
    switch (check) {
    case ProgramCheck::ScannerDisabled: return "Scanner Disabled";
    case ProgramCheck::ScannerError: return "Scanner Error";
    case ProgramCheck::ExeNotFound: return "App EXE Not Found";
    case ProgramCheck::NotScanned: return "Not Scanned";
    case ProgramCheck::Scanned: break;
    }
    return {};
}

} // namespace qav
