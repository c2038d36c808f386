#pragma once
// Running processes: snapshots of names and identifiers, executable paths,
// termination and suspension.

#include "store/text_list.h"

#include <memory>
#include <string>
#include <vector>

namespace qav {

struct ProcessEntry {
    std::string name; // executable file name without folder
    int pid = 0;
};

// Where snapshots come from. Polling /proc is the one source today; a source
// fed by kernel process events can take its place.
class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // Replaces `out` with the running processes in the system's order, without
    // process 0 and kernel threads. False when no snapshot could be taken.
    virtual bool Snapshot(std::vector<ProcessEntry>& out) = 0;
};

// One pass over /proc per snapshot: the folder stays open, each process's
// `stat` is read relative to it, and the executable's name is looked up only
// where the kernel may have cut it (15 characters), cached per process.
std::unique_ptr<ProcessSource> MakeProcSource();

namespace XModule {
// Replaces both lists with a fresh snapshot: names and decimal identifiers,
// always of equal length; the first entry of each becomes the current one.
void ListProcesses(TextList& names, TextList& ids);
} // namespace XModule

namespace Terminate_Module {
// The executable's path as the system reports it (a deleted one carries
// " (deleted)"), or empty text. 0 stands for this program's own process.
std::string GetProcessPath(int pid);
// The path of the process's executable file when that file is still there,
// otherwise empty text. Only such a path is deleted, measured or scanned.
std::string ProcessFilePath(int pid);
// Ends the process at once. True when the system accepted the request; an
// identifier of 0 or below is refused. The exit code cannot be chosen here.
bool KillProcess(int pid, int exitCode = 0);
} // namespace Terminate_Module

namespace Suspend_Process {
// Holds every thread of the process; `IDX` then records the process (decimal)
// so that it can be let go. Left as it was when nothing could be held.
void SuspendProcess(int pid, std::string& IDX);
// Lets the process recorded in `IDX` run again; nothing when it holds no number.
void ResumeProcess(const std::string& IDX);
// Forgets the process the last resume acted on; a second call does nothing.
void CloseResumedThread();
} // namespace Suspend_Process

} // namespace qav
