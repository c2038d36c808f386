#pragma once
// The program folder, which holds Data/ and Options/, and the hold on the
// database files while the program runs.

#include <filesystem>
#include <vector>

namespace qav {

// The folder holding Data/ and Options/: $QUARLIN_HOME when set, otherwise
// the folder of the running executable.
std::filesystem::path DefaultProgramFolder();
std::filesystem::path ExecutablePath();
// The user's home folder: $HOME, or the one the user database names.
std::filesystem::path HomeFolder();
// The folder the program keeps its state in: DefaultProgramFolder() when the
// user may write there; otherwise (a system-wide install) the user's own
// $XDG_DATA_HOME/quarlin-av, given copies of the shipped files it lacks.
std::filesystem::path WritableProgramFolder();
// The folder WritableProgramFolder() would give, without making or copying
// anything: for telling which database is in use.
std::filesystem::path ProgramFolderInUse();

struct ProgramFolder {
    std::filesystem::path root;
    std::filesystem::path Data(const char* name) const { return root / "Data" / name; }
    std::filesystem::path Options(const char* name) const { return root / "Options" / name; }
    // Held by whoever changes Data/ (an update, the start-up copy of a newer
    // shipped database) or tidies what an update left: one at a time.
    std::filesystem::path UpdateLock() const { return root / "Update.lock"; }
};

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
    // Opens Version, QSignature, VBase and VNames in that order; the first that
    // cannot be opened ends the holding.
    void Hold(const ProgramFolder& folder);
    void Release();
    int Count() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

} // namespace qav
