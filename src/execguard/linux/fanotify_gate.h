#pragma once
// The kernel's side of the exec guard: one fanotify group that holds every
// start of a program (FAN_OPEN_EXEC_PERM) on the marked filesystems until it
// is answered; the program file of each start, as the kernel opened it.

#include "execguard/policy.h"
#include "platform/linux/unique_fd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qav::execguard {

// A start held by the kernel until it is answered.
struct HeldStart {
    UniqueFd file;  // the program file, as the kernel opened it for this start
    UniqueFd pidfd; // the process starting it
    pid_t pid = 0;
};

class FanotifyGate {
public:
    // Each event read costs two descriptors (the file and the process).
    static constexpr std::size_t kDescriptorsPerEvent = 2;

    bool Open(std::string* why);
    int Fd() const { return fan_.Get(); }
    // Marks the filesystem holding `path`; false when the kernel refuses.
    bool MarkFilesystem(const std::string& path) const;

    // Reads the starts waiting, at most `maxEvents` of them (one descriptor
    // each must be free), and hands each to `onStart`; false when the kernel
    // speaks another version of fanotify.
    bool Read(std::size_t maxEvents, const std::function<void(HeldStart)>& onStart);
    // Lets the start go on, or refuses it (EPERM).
    void Respond(const HeldStart& start, bool allow);
    // Starts of the open file raise no event from now on, until it is
    // written to (the kernel then drops the mark) or ForgetIgnored; the mark
    // goes with the file when the kernel lets the file go from its memory.
    // False with errno where the kernel refuses.
    bool Ignore(int fd) const;
    void ForgetIgnored() const;
    void Close() { fan_.Reset(); }

private:
    UniqueFd fan_;
};

// The program file of a start: its identity and name, and its path where one
// can be had.
struct ProgramFile {
    FileKey key;      // key.name: the name of the very file the kernel opened
    std::string path; // empty when the path is longer than the system gives
};
// Nothing when no name can be had at all (the start is then let go on).
std::optional<ProgramFile> ProgramFileOf(const HeldStart& start);

} // namespace qav::execguard
