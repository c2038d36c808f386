#pragma once
// Where users reach the guard: a socket in a folder of root's that no other
// user can replace anything in.

#include "platform/linux/unique_fd.h"

#include <string>

namespace qav::execguard {

// Whether a folder may hold the socket: root's, and no other user can
// replace what is in it (nor anything on the way to it); `why` says why not.
bool SafeFolder(const std::string& folder, std::string* why);

// Listens at the absolute `path` (its folder made where missing, and checked
// by SafeFolder); any user may connect. Only a socket an earlier run left
// there is replaced. An invalid descriptor, and `why`, where it cannot.
UniqueFd ListenForUsers(const std::string& path, std::string* why);

} // namespace qav::execguard
