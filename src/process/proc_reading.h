#pragma once
// What the system says of one process by its identifier, read in one go:
// for the exec guard, which must decide before the process goes on.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qav {

// The real user of a process: from its process descriptor where the kernel
// tells (`pidfd` may be -1), else from its status; nothing once it has gone.
std::optional<uid_t> RealUidOf(int pidfd, pid_t pid);

// The state letter of a process ('T' when stopped), or '?'.
char StateLetterOf(pid_t pid);

// Fields of a process's memory that change with every start of a program
// and not between the files one start opens (the start of its code and of
// its stack); empty text when they cannot be read.
std::string ExecStampOf(pid_t pid);

} // namespace qav
