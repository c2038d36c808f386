#include "guard/guard_logic.h"

#include <cstring>

namespace qav {
namespace {

// Whether `text` holds `part`, in time linear in both: the texts searched
// may come from outside (a user's lists, sent to the root helper).
bool Holds(std::string_view text, std::string_view part)
{
    if (part.empty())
        return true;
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

} // namespace

SystemProcesses::SystemProcesses(const TextList& spList)
    : list_(spList)
{
    for (const auto& entry : spList.Items()) {
        joined_ += "\r\n";
        joined_ += entry;
    }
}

bool SystemProcesses::Contains(std::string_view name) const
{
    // One search over the entries joined by line ends finds what entry by
    // entry would, for a name without a line break; a name with one must not
    // match across the end of one entry and the start of the next.
    if (name.find_first_of("\r\n") == std::string_view::npos)
        return Holds(joined_, name);
    for (const auto& entry : list_.Items())
        if (Holds(entry, name))
            return true;
    return false;
}

bool CheckPX(std::string_view name, const TextList& spList)
{
    return !SystemProcesses(spList).Contains(name);
}

NameRule JudgeName(std::string_view name, const TextList& XL, const TextList& AL, std::string_view IList,
                   const SystemProcesses& system)
{
    if (Holds(IList, name) || system.Contains(name))
        return NameRule::Pass;
    const auto listed = XL.IndexOf(name);
    if (!listed || *listed >= AL.Count())
        return NameRule::Unlisted;
    return AL.Item(*listed) == "True" ? NameRule::Pass : NameRule::Block;
}

GuardDecision DecideTick(const std::vector<ProcessEntry>& snapshot, const TextList& XL, const TextList& AL,
                         std::string_view IList, const TextList& spList)
{
    const SystemProcesses system(spList);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // Another user's processes are the system's to this user: nothing
        // here may end them, and that user's own lists decide them.
        if (!snapshot[i].own)
            continue;
        switch (JudgeName(snapshot[i].name, XL, AL, IList, system)) {
        case NameRule::Pass: continue;
        case NameRule::Unlisted: return {GuardAction::Ask, i};
        case NameRule::Block: return {GuardAction::Terminate, i};
        }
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
