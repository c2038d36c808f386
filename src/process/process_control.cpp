#include "process/process_control.h"

#include <charconv>

namespace qav {

std::optional<int> ParsePid(std::string_view text)
{
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0)
        return std::nullopt;
    return v;
}

namespace XModule {

void ListProcesses(ProcessControl& control, TextList& names, TextList& ids, std::vector<std::uint64_t>* startTimes)
{
    std::vector<ProcessEntry> entries;
    control.Snapshot(entries);
    names.Clear();
    ids.Clear();
    names.Reserve(entries.size());
    ids.Reserve(entries.size());
    if (startTimes)
        startTimes->clear();
    for (auto& e : entries) {
        names.Add(std::move(e.name));
        ids.Add(std::to_string(e.pid));
        if (startTimes)
            startTimes->push_back(e.startTime);
    }
    names.SetListIndex(0);
    ids.SetListIndex(0);
}

} // namespace XModule
} // namespace qav
