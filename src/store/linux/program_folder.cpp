#include "store/program_folder.h"

#include "store/state_files.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace qav {

std::filesystem::path ExecutablePath()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::filesystem::path HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

std::filesystem::path DefaultProgramFolder()
{
    if (const char* home = std::getenv("QUARLIN_HOME"); home && *home)
        return std::filesystem::path(home);
    return ExecutablePath().parent_path();
}

namespace {

// The user's own copy of the program folder, for a shipped one the user
// cannot write.
std::filesystem::path UserCopy()
{
    std::filesystem::path data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
        data = x;
    else
        data = HomeFolder() / ".local" / "share";
    return data / "quarlin-av";
}

bool UsesShipped(const std::filesystem::path& shipped)
{
    return std::getenv("QUARLIN_HOME") || ::access(shipped.c_str(), W_OK) == 0;
}

} // namespace

std::filesystem::path WritableProgramFolder()
{
    const std::filesystem::path shipped = DefaultProgramFolder();
    if (UsesShipped(shipped))
        return shipped;
    const std::filesystem::path own = UserCopy();
    KeepUserCopy(ProgramFolder{shipped}, ProgramFolder{own});
    return own;
}

std::filesystem::path ProgramFolderInUse()
{
    const std::filesystem::path shipped = DefaultProgramFolder();
    if (UsesShipped(shipped) || ::access((UserCopy() / "Data").c_str(), F_OK) != 0)
        return shipped;
    return UserCopy();
}

void DatabaseHold::Hold(const ProgramFolder& folder)
{
    Release();
    for (const char* name : {"Version.qsm", "QSignature.qsm", "VBase.qsm", "VNames.qsm"}) {
        const int fd = ::open(folder.Data(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return;
        fds_.push_back(fd);
    }
}

void DatabaseHold::Release()
{
    for (int fd : fds_)
        ::close(fd);
    fds_.clear();
}

} // namespace qav
