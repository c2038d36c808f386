#pragma once
// Running processes: snapshots of names and identifiers, executable paths,
// ending, holding and letting go, and deleting a program's file. One
// interface over the system's services, so that the subsystems get it handed
// in and a test can make a step fail that the real system cannot be made to.
//
// A process is named one way: by a ProcessRef (identifier and the start time
// a snapshot saw), and, from the moment it is acted on, by a ProcessHandle
// that holds on to exactly that process, so that a reused identifier can
// never be ended, stopped or continued.

#include "store/file_identity.h"
#include "store/text_list.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

struct ProcessEntry {
    std::string name; // the executable's file name without folder
    int pid = 0;
    std::uint64_t startTime = 0; // with the identifier, names this process even after the identifier is reused
    bool own = true;             // it runs as the user running this program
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

// A process held from the moment it was identified: it names that process and
// no other for as long as the handle lives.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ProcessHandle(ProcessRef process, int descriptor)
        : ref_(process)
        , fd_(descriptor)
    {
    }
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& o) noexcept;
    ProcessHandle& operator=(ProcessHandle&& o) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // False when the process had ended (or was not the one referred to) when
    // it was to be held.
    bool Held() const { return fd_ >= 0; }
    const ProcessRef& Ref() const { return ref_; }
    // Becomes readable once the process has ended: something to wait on.
    int Descriptor() const { return fd_; }
    // Whether this handle holds the process stopped (SuspendProcess).
    bool Suspended() const { return suspended_; }

private:
    friend class ProcessControl;
    ProcessRef ref_{0};
    int fd_ = -1;
    bool suspended_ = false;
};

enum class KillResult {
    Signalled, // told to end; it ends when the system has taken it down
    Gone,      // had ended already
    Refused,   // the system does not let this program end it
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Replaces `out` with the running processes in the system's order, without
    // process 0 and kernel threads. False when no snapshot could be taken.
    virtual bool Snapshot(std::vector<ProcessEntry>& out) = 0;
    // The same list for a caller that asks many times a second, at less cost:
    // a process may be listed that has ended but not been reaped yet, so ask
    // IsRunning before acting on one.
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
    // The identity of the file the process runs (while it is still the one
    // referred to), not known otherwise: what a removal of its program file
    // must find at its path.
    virtual FileIdentity ProcessFileIdentity(ProcessRef process) = 0;

    // Takes hold of the process referred to. The handle (which keeps the
    // reference) is not held when the process has ended, is no longer the one
    // referred to, or the identifier is 0 or below (those mean groups of
    // processes to the system).
    virtual ProcessHandle Open(ProcessRef process) = 0;
    // Tells the held process to end at once; Descriptor() turns readable when it has.
    virtual KillResult Kill(const ProcessHandle& process) = 0;
    // True once the held process has ended (also when it was never held).
    virtual bool HasEnded(const ProcessHandle& process) = 0;
    // Deletes a program's file; true when this call removed it.
    virtual bool DeleteFile(const std::string& path) = 0;

    // Holds every thread of the process; false when it could not be held.
    bool SuspendProcess(ProcessHandle& process);
    // Lets go a process that SuspendProcess holds; nothing otherwise.
    void ResumeProcess(ProcessHandle& process);

protected:
    // Stops (true) or continues (false) every thread of the held process.
    virtual bool Stop(const ProcessHandle& process, bool stop) = 0;
    // Gives up a descriptor a handle held.
    friend class ProcessHandle;
    static void Close(int descriptor);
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
