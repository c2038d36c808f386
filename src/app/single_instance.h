#pragma once

#include <QLockFile>
#include <memory>

namespace qav {

// Takes the per-user lock of the running program. False when another
// instance holds it; a lock left by a program that ended without releasing
// it (a crash) is taken over.
std::unique_ptr<QLockFile> TakeInstanceLock(bool& anotherRuns);

} // namespace qav
