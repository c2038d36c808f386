#pragma once
// Running processes: snapshots of names and identifiers, executable paths,
// termination, suspension, and deleting a program's file. One interface over
// the system's services, so that the subsystems get it handed in and a test
// can make a step fail that the real system cannot be made to fail.

#include "store/text_list.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

struct ProcessEntry {
    std::string name; // executable file name without folder
    int pid = 0;
    std::uint64_t startTime = 0; // with the identifier, names this process even after the identifier is reused
};

// A process to act on: its identifier and, when known, the start time a
// snapshot saw. With a start time, an action reaches the process only while
// the identifier still names that very process.
struct ProcessRef {
    ProcessRef(int id)
        : pid(id)
    {
    }
    ProcessRef(int id, std::uint64_t started)
        : pid(id)
        , startTime(started)
    {
    }
    int pid = 0;
    std::optional<std::uint64_t> startTime;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Replaces `out` with the running processes in the system's order, without
    // process 0 and kernel threads. False when no snapshot could be taken.
    virtual bool Snapshot(std::vector<ProcessEntry>& out) = 0;
    // The same list for a caller that asks many times a second, at less cost:
    // a process may be listed that has ended but not been reaped yet, so ask
    // IsRunning before acting on one. Its own state, apart from Snapshot's.
    virtual bool Follow(std::vector<ProcessEntry>& out) = 0;
    // True while the process referred to runs: it has not ended and, when a
    // start time is given, the identifier still names that process. One that
    // is found ended leaves Follow's list.
    virtual bool IsRunning(ProcessRef process) = 0;
    // The executable's path as the system reports it (a deleted one carries
    // " (deleted)"), or empty text. 0 stands for this program's own process.
    virtual std::string GetProcessPath(int pid) = 0;
    // The path of the process's executable file when that file is still there
    // (and the process is still the one referred to), otherwise empty text.
    // Only such a path is deleted, measured or scanned.
    virtual std::string ProcessFilePath(ProcessRef process) = 0;
    // Ends the process at once. True only when it has really ended within a
    // short wait: false for a process that had ended already, one the system
    // keeps alive, one that is no longer the process referred to, and for an
    // identifier of 0 or below. The exit code cannot be chosen here.
    virtual bool KillProcess(ProcessRef process, int exitCode = 0) = 0;
    // Holds every thread of the process; `IDX` then records the process
    // (decimal) so that it can be let go. Left as it was when nothing was held.
    virtual void SuspendProcess(int pid, std::string& IDX) = 0;
    // Lets the process recorded in `IDX` run again; nothing when it holds no number.
    virtual void ResumeProcess(const std::string& IDX) = 0;
    // Forgets the process the last resume acted on; a second call does nothing.
    virtual void CloseResumedThread() = 0;
    // Deletes a program's file; true when this call removed it.
    virtual bool DeleteFile(const std::string& path) = 0;
};

// The system's own process services.
std::unique_ptr<ProcessControl> MakeProcessControl();

// A process identifier as the lists show it: decimal, above 0, nothing else.
std::optional<int> ParsePid(std::string_view text);

namespace XModule {
// Replaces both lists with a fresh snapshot: names and decimal identifiers,
// always of equal length; the first entry of each becomes the current one.
// `startTimes`, when given, gets each process's start time in the same order.
void ListProcesses(ProcessControl& control, TextList& names, TextList& ids,
                   std::vector<std::uint64_t>* startTimes = nullptr);
} // namespace XModule

} // namespace qav
