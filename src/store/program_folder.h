#pragma once
// The program folder, which holds Data/ and Options/, and the hold on the
// database files while the program runs.

#include <filesystem>
#include <string_view>
#include <vector>

namespace qav {

std::filesystem::path ExecutablePath();
// The user's home folder: $HOME, or the one the user database names.
std::filesystem::path HomeFolder();

// Where this copy of the program keeps things. Either one program folder
// (a build, $QUARLIN_HOME, or an unpacked folder: the executables beside
// Data/ and Options/), or installed for the whole machine from a prefix:
// the executables in <prefix>/lib/quarlin-av, the shipped database in
// <prefix>/share/quarlin-av/Data, the machine's settings in /etc/quarlin-av
// and its database in /var/lib/quarlin-av (<prefix>/etc and <prefix>/var/lib
// for a prefix other than /usr).
struct Installation {
    std::filesystem::path folder;   // one program folder; empty when installed
    std::filesystem::path shipped;  // installed: holds Data/ as the package shipped it
    std::filesystem::path settings{}; // installed: the machine's settings
    std::filesystem::path machine;  // installed: the machine's state, kept by its update
    bool Installed() const { return folder.empty(); }
};
Installation InstallationOf(const std::filesystem::path& executable);
Installation ThisInstallation();

struct ProgramFolder {
    // The folder this program writes: Options/, Data/ of its own updates,
    // the update lock.
    std::filesystem::path root;
    // Folders holding Data/ in the order they are preferred when their
    // versions are equal (root among them); the newest version is read.
    // Empty: root's Data/ alone.
    std::vector<std::filesystem::path> databases{};
    // The machine's update settings (UpdateServer, UpdateKey,
    // UpdateTimeLimit) and the options new users start with. Empty: root's
    // Options/ holds all.
    std::filesystem::path settings{};
    // Whether root's Options/ may name an update server of its own (with its
    // key and time limit); the machine's folder follows its settings only.
    bool ownUpdateSettings = true;

    // Root's own database files, which its updates write.
    std::filesystem::path Data(const char* name) const { return root / "Data" / name; }
    std::filesystem::path Options(const char* name) const { return root / "Options" / name; }
    // Held by whoever changes Data/ (an update) or tidies what an update
    // left: one at a time.
    std::filesystem::path UpdateLock() const { return root / "Update.lock"; }
    // The Data/ folder to read: the newest database of those there are.
    std::filesystem::path Database() const;
    // The file an update setting is read from: root's Options/ when root names
    // an update server of its own there, otherwise the machine's settings.
    std::filesystem::path UpdateSetting(const char* name) const;
};

// Whether an update server's address names one: the address shipped stands
// for none (a host under ".invalid", which is never a real name).
bool NamesUpdateServer(std::string_view address);

// The program folder the user's programs use, with nothing made or copied:
// the one folder, or for an installed program the user's own
// $XDG_DATA_HOME/quarlin-av reading the newest of the machine's, the shipped
// and the user's own database. $QUARLIN_HOME names one folder instead.
ProgramFolder UserProgramFolder();
// The same, with the user's folder made where it is missing, starting with
// the options the machine gives new users.
ProgramFolder MakeUserProgramFolder();
// The machine's database of an installed program, which the machine's
// update keeps; the one folder otherwise.
ProgramFolder MachineProgramFolder();

// Keeps the four database files open from the end of loading until the lists
// are saved. Nothing on this system is denied by it; it marks the database as
// in use by a running program.
class DatabaseHold {
public:
    DatabaseHold() = default;
    DatabaseHold(const DatabaseHold&) = delete;
    DatabaseHold& operator=(const DatabaseHold&) = delete;
    DatabaseHold(DatabaseHold&& o) noexcept
        : fds_(std::move(o.fds_))
    {
        o.fds_.clear();
    }
    // Releases what this held and takes over what `o` held.
    DatabaseHold& operator=(DatabaseHold&& o) noexcept
    {
        if (this != &o) {
            Release();
            fds_.swap(o.fds_);
        }
        return *this;
    }
    ~DatabaseHold() { Release(); }
    // Opens Version, QSignature, VBase and VNames of the database in use, in
    // that order; the first that cannot be opened ends the holding.
    void Hold(const ProgramFolder& folder);
    void Release();
    int Count() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

} // namespace qav
