#pragma once
// What one start of a program brings in next (a script's interpreter, the
// ELF loader): a file the same start opens for running is part of it, not a
// program of its own to ask about.

#include "execguard/linux/fanotify_gate.h"
#include "store/file_identity.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace qav::execguard {

class StartChains {
public:
    using Clock = std::chrono::steady_clock;
    // `loader`: the machine's ELF loader, as programs name it (empty: none).
    explicit StartChains(std::string loader)
        : loader_(std::move(loader))
    {
    }

    // Whether this file is the interpreter or loader that the same start of
    // a program, let go on, brings in, as the file before it named; reads
    // what this file brings in next into `start.next`. That is read only
    // from memory, and the name it gives looked up (when the next file
    // comes) only through the kernel's cache of names, never waiting for a
    // filesystem: nothing where it cannot be read so, unless the file was
    // read for the start already (then it brings in nothing known). Nothing
    // of a served start's file is read.
    std::optional<bool> FollowsOn(ProgramStart& start, const std::string& path);
    // The start was answered: what a start let go on brings in next comes
    // after the answer, however long the user took; a start refused (or one
    // whose next file was not read) brings in nothing.
    void Answered(ProgramStart& start, bool allowed);
    // Whether the file is the machine's loader: the very file its path names
    // now (looked at again at most once a second, after an upgrade put
    // another in its place). Only root can change what that path names.
    bool MachineLoader(const FileIdentity& file);

private:
    struct Starting {
        std::string stamp;    // the process's memory before the start
        std::string expected; // the path of the next file of this start, as the file names it
        Clock::time_point at;
    };
    std::string loader_;
    FileIdentity loaderFile_; // as its path named it last
    Clock::time_point loaderLooked_{};
    std::unordered_map<pid_t, Starting> starting_;
};

} // namespace qav::execguard
