#include "store/program_folder.h"

#include "store/database.h"
#include "store/file_io.h"
#include "store/item_rule.h"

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

namespace {

namespace fs = std::filesystem;

// The user's own program folder, for a program the user cannot write.
fs::path UserFolder()
{
    fs::path data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
        data = x;
    else
        data = HomeFolder() / ".local" / "share";
    return data / "quarlin-av";
}

std::string VersionIn(const fs::path& data)
{
    const auto text = ReadWholeFile(data / "Version.qsm", 4096);
    return text ? VersionText(FirstItem(*text)) : std::string();
}

// Whether the first line of the file names a server; a user's folder may
// hold the address shipped for none from an earlier version that copied it.
bool NamesServer(const fs::path& file)
{
    const auto text = ReadWholeFile(file, 4096);
    return text && NamesUpdateServer(FirstItem(*text));
}

// The update settings, read where they are each time: never copied.
bool IsUpdateSetting(const fs::path& name)
{
    return name == "UpdateServer" || name == "UpdateKey" || name == "UpdateTimeLimit";
}

} // namespace

bool NamesUpdateServer(std::string_view address)
{
    std::string_view host = address;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos)
        host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of(":/"));
    constexpr std::string_view kNone = ".invalid"; // never a real name
    return !host.empty() && !(host.size() >= kNone.size() && host.substr(host.size() - kNone.size()) == kNone);
}

Installation InstallationOf(const fs::path& executable)
{
    Installation in;
    const fs::path dir = executable.parent_path();
    // <prefix>/lib/quarlin-av or <prefix>/lib/<architecture>/quarlin-av,
    // without a database of its own beside the programs.
    fs::path lib = dir.parent_path();
    if (lib.filename() != "lib" && lib.parent_path().filename() == "lib")
        lib = lib.parent_path();
    if (dir.filename() != "quarlin-av" || lib.filename() != "lib" || IsFolder(dir / "Data")) {
        in.folder = dir;
        return in;
    }
    const fs::path prefix = lib.parent_path();
    in.shipped = prefix / "share" / "quarlin-av";
    if (prefix == "/usr") {
        in.settings = "/etc/quarlin-av";
        in.machine = "/var/lib/quarlin-av";
    } else {
        in.settings = prefix / "etc" / "quarlin-av";
        in.machine = prefix / "var" / "lib" / "quarlin-av";
    }
    return in;
}

Installation ThisInstallation()
{
    if (const char* home = std::getenv("QUARLIN_HOME"); home && *home) {
        Installation in;
        in.folder = home;
        return in;
    }
    return InstallationOf(ExecutablePath());
}

ProgramFolder UserProgramFolder()
{
    const Installation in = ThisInstallation();
    if (!in.Installed()) {
        if (std::getenv("QUARLIN_HOME") || ::access(in.folder.c_str(), W_OK) == 0)
            return ProgramFolder{in.folder, {}, {}, true};
        // A folder the user cannot write: its database and options are what
        // a machine's install would keep in /usr/share and /etc.
        return ProgramFolder{UserFolder(), {in.folder, UserFolder()}, in.folder / "Options", true};
    }
    return ProgramFolder{UserFolder(), {in.machine, in.shipped, UserFolder()}, in.settings, true};
}

ProgramFolder MakeUserProgramFolder()
{
    ProgramFolder folder = UserProgramFolder();
    std::error_code ec;
    const fs::path options = folder.root / "Options";
    if (folder.settings.empty() || fs::exists(fs::symlink_status(options, ec)))
        return folder;
    // A new user starts with the options the machine gives; the files go into
    // a folder of their own first, so that a start cut short leaves no half
    // set (a later start begins again).
    fs::create_directories(folder.root, ec);
    const fs::path staging = folder.root / "Options.new";
    fs::remove_all(staging, ec);
    if (!MakeFolder(staging))
        return folder;
    for (const std::string& name : FolderEntries(folder.settings)) {
        const fs::path from = folder.settings / name;
        if (!IsUpdateSetting(name) && fs::is_regular_file(fs::symlink_status(from, ec)))
            if (const auto text = ReadWholeFile(from, 16u << 20))
                WriteFileAtomically(staging / name, *text);
    }
    SyncFolder(staging);
    if (!RenameFile(staging, options))
        fs::remove_all(staging, ec);
    return folder;
}

ProgramFolder MachineProgramFolder()
{
    const Installation in = ThisInstallation();
    if (!in.Installed())
        return ProgramFolder{in.folder, {}, {}, true};
    return ProgramFolder{in.machine, {in.machine, in.shipped}, in.settings, false};
}

fs::path ProgramFolder::Database() const
{
    fs::path best;
    std::string bestVersion;
    for (const fs::path& d : databases) {
        const fs::path data = d / "Data";
        if (!IsFolder(data))
            continue;
        const std::string version = VersionIn(data);
        if (best.empty() || IsNewerVersion(version, bestVersion)) {
            best = data;
            bestVersion = version;
        }
    }
    return best.empty() ? root / "Data" : best;
}

fs::path ProgramFolder::UpdateSetting(const char* name) const
{
    if (settings.empty() || (ownUpdateSettings && NamesServer(Options("UpdateServer"))))
        return Options(name);
    return settings / name;
}

void DatabaseHold::Hold(const ProgramFolder& folder)
{
    Release();
    const std::filesystem::path data = folder.Database();
    for (const char* name : {"Version.qsm", "QSignature.qsm", "VBase.qsm", "VNames.qsm"}) {
        const int fd = ::open((data / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
