#pragma once
// What the system says of one process by its identifier, read in one go:
// for the exec guard, which must decide before the process goes on.

#include "store/file_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qav {

// The real user of a process: from its process descriptor where the kernel
// tells (`pidfd` may be -1), else from its status; nothing once it has gone.
std::optional<uid_t> RealUidOf(int pidfd, pid_t pid);

// Whose work a process counts as: its real user, or, in a user namespace
// below ours, the user of ours who made the outermost of them (every id such
// a namespace maps is that user's to hand out), or, where root made that
// namespace (a container), the namespace itself, never root; nothing once
// it has gone. A user's account is their uid; a namespace's is above every
// uid (kNamespaceAccounts and its inode).
using Account = std::uint64_t;
constexpr Account kNamespaceAccounts = Account(1) << 32;
std::optional<Account> AccountOf(int pidfd, pid_t pid);
// The user of ours who made the outermost user namespace below ours that
// holds the user namespace `userns` (open, as /proc/PID/ns/user is), or
// nothing where it is ours, or root made it (a container's ids, or those a
// sandbox made for a user, are not root's own work), or it cannot be told.
std::optional<uid_t> MakerOf(int userns);

// The state letter of a process ('T' when stopped), or '?'.
char StateLetterOf(pid_t pid);

// Fields of a process's memory that change with every start of a program
// and not between the files one start opens (the start of its code and of
// its stack); empty text when they cannot be read.
std::string ExecStampOf(pid_t pid);

// Whether the process runs the file (by device and inode).
bool RunsFile(pid_t pid, const FileIdentity& file);
// Ends the process the descriptor holds, unless it has ended; whether it was told to.
bool EndHeldProcess(int pidfd);
// Ends every process whose program is the file (by device and inode, as
// the kernel holds it, never asking its filesystem), of one user's (real
// uid) or of all; how many.
std::size_t EndProcessesRunning(const FileIdentity& file, std::optional<uid_t> of = std::nullopt);

} // namespace qav
