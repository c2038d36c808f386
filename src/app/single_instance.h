#pragma once

#include "platform/instance_name.h"

#include <QLockFile>
#include <QString>

#include <filesystem>
#include <memory>

namespace qav {

// What a start learns about other instances of the program of this user.
enum class OtherInstance { None, Runs, Unknown };

// Held for the life of the program, on the program folder the instance
// writes (wherever the runtime folder is): a lock file in it (a lock left by a
// crashed program is taken over) and a name of it held by this process.
// Either one held by another instance means that instance runs; one of them is
// enough to know that none does.
struct InstanceLock {
    std::unique_ptr<QLockFile> file;
    InstanceName name;
};

// Takes both for `folder`. `why` says what went wrong when the answer is Unknown.
std::unique_ptr<InstanceLock> TakeInstanceLock(const std::filesystem::path& folder, OtherInstance& other,
                                               QString* why = nullptr);

} // namespace qav
