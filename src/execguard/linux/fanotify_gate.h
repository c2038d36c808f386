#pragma once
// The kernel's side of the exec guard: one fanotify group that holds every
// start of a program (FAN_OPEN_EXEC_PERM) on the marked filesystems until it
// is answered; the program file of each start, as the kernel opened it.

#include "execguard/exec_files.h"
#include "execguard/policy.h"
#include "platform/linux/unique_fd.h"
#include "process/proc_reading.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qav::execguard {

// A start held by the kernel until it is answered.
struct HeldStart {
    UniqueFd file;  // the program file, as the kernel opened it for this start
    UniqueFd pidfd; // the process starting it
    pid_t pid = 0;
    // Of a group read on another thread: that group, open while it is held.
    std::shared_ptr<const UniqueFd> group;
};

class FanotifyGate {
public:
    // Each event read costs two descriptors (the file and the process).
    static constexpr std::size_t kDescriptorsPerEvent = 2;

    // `shared`: its starts are answered from another thread than the one
    // that reads them, and hold the group open until they are.
    bool Open(std::string* why, bool shared = false);
    int Fd() const { return fan_ ? fan_->Get() : -1; }
    // Marks the filesystem holding `path` (or the folder `pathFd`, opened
    // O_PATH, names); false when the kernel refuses.
    bool MarkFilesystem(const std::string& path) const;
    bool MarkFilesystemAt(int pathFd) const;

    // Reads the starts waiting, at most `maxEvents` of them (one descriptor
    // each must be free), and hands each to `onStart`; false when the kernel
    // speaks another version of fanotify.
    bool Read(std::size_t maxEvents, const std::function<void(HeldStart)>& onStart);
    // Lets the start go on, or refuses it (EPERM); a start of another
    // group's through that group.
    void Respond(const HeldStart& start, bool allow);
    // Starts of the open file raise no event from now on, until it is
    // written to (the kernel then drops the mark) or ForgetIgnored; the mark
    // goes with the file when the kernel lets the file go from its memory.
    // False with errno where the kernel refuses.
    bool Ignore(int fd) const;
    void ForgetIgnored() const;
    void Close() { fan_.reset(); }

private:
    std::shared_ptr<UniqueFd> fan_;
    bool shared_ = false;
};

// One start of a program, with what is worked out of it, each once and
// where first needed: what the kernel says of its file, who starts it, as
// whose work it counts, the file's name and path, and how the process's
// memory stood before the start.
class ProgramStart {
public:
    // Looks at the file only (allocates nothing).
    explicit ProgramStart(HeldStart start) noexcept;
    HeldStart held;

    // What fstat said of the file; nothing where it could not say.
    const struct stat* Stat() const { return looked_ ? &st_ : nullptr; }
    // Its real user.
    std::optional<uid_t> Uid();
    std::optional<Account> AccountOf();
    const std::optional<ProgramFile>& File();
    const std::string& Stamp();
    // Of a start a served group read: nothing of its file may be read.
    bool Served() const { return held.group != nullptr; }
    // Its file was read for it (to bring what it names next into memory):
    // what still cannot be told without waiting is not asked for again.
    bool readForIt = false;
    // What it brings in next (its interpreter or loader), where it was read.
    std::optional<std::string> next;

private:
    struct stat st_ {};
    bool looked_ = false;
    std::optional<std::optional<uid_t>> uid_;
    std::optional<std::optional<Account>> account_;
    std::optional<std::optional<ProgramFile>> file_;
    std::optional<std::string> stamp_;
};

// The program file of a start, from what fstat said of it (`st`); nothing
// when no name can be had at all (the start is then let go on).
std::optional<ProgramFile> ProgramFileOf(const HeldStart& start, const struct stat& st);
// What an open program file brings in next (read through its descriptor).
NextFile NextOfProgram(int fd);
// The same, read only from what memory holds of the file; nothing where
// that would wait for its filesystem.
std::optional<NextFile> NextInMemory(int fd);
// The canonical path of a path a program file names (empty: none), looked
// up only through the kernel's cache of names; nothing where the lookup
// would wait for a filesystem.
std::optional<std::string> CanonicalPath(const std::string& path);

} // namespace qav::execguard
