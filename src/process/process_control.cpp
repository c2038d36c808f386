/*
 * Gives ProcessHandle its move-only ownership of a process descriptor, builds suspend and resume
 * on the subclass's Stop, and turns a snapshot into the paired text lists the task window shows. A
 * handle closes its descriptor when destroyed or overwritten; a move leaves the source with -1 and
 * not suspended, so it no longer owns the process.
 */
#include "process/process_control.h"

#include <charconv>

namespace qav {

ProcessHandle::~ProcessHandle()
{
    ProcessControl::Close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept
    : ref_(o.ref_)
    , fd_(o.fd_)
    , suspended_(o.suspended_)
{
    // The moved-from handle counts as not held, and ResumeProcess on it does nothing.
    o.fd_ = -1;
    o.suspended_ = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept
{
    if (this != &o) {
        ProcessControl::Close(fd_);
        ref_ = o.ref_;
        fd_ = o.fd_;
        suspended_ = o.suspended_;
        o.fd_ = -1;
        o.suspended_ = false;
    }
    return *this;
}

bool ProcessControl::SuspendProcess(ProcessHandle& process)
{
    // A second suspend, or one on an unheld handle, changes nothing and reports the current state.
    if (!process.Held() || process.suspended_)
        return process.suspended_;
    process.suspended_ = Stop(process, true);
    return process.suspended_;
}

void ProcessControl::ResumeProcess(ProcessHandle& process)
{
    if (!process.suspended_)
        return;
    // Cleared before Stop, so a failed continue still leaves the handle not suspended and is never
    // retried.
    process.suspended_ = false;
    Stop(process, false);
}

std::optional<int> ParsePid(std::string_view text)
{
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit, so the end check rejects "12x"; "-5" and "0" parse
    // but fail v <= 0; overflow sets ec.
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
