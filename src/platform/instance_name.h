#pragma once
// A name that one process holds at a time, given up by the system when the
// process ends however it ends. It needs no folder, so it works where no
// lock file can be made (a read-only or full runtime folder).

#include <string>

namespace qav {

class InstanceName {
public:
    enum class Result { Taken, HeldByAnother, Unavailable };

    InstanceName() = default;
    ~InstanceName();
    InstanceName(const InstanceName&) = delete;
    InstanceName& operator=(const InstanceName&) = delete;

    // Takes `name` for this process; `why` says what went wrong when the
    // result is Unavailable.
    Result Take(const std::string& name, std::string* why = nullptr);

private:
    int fd_ = -1;
};

} // namespace qav
