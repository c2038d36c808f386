#pragma once
// The files under the program folder: the signature database in Data/, the
// options and lists in Options/. Loading never fails as a whole: a missing or
// unreadable file leaves its list empty.

#include "store/database.h"
#include "store/options_format.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qav {

// The folder holding Data/ and Options/: $QUARLIN_HOME when set, otherwise
// the folder of the running executable.
std::filesystem::path DefaultProgramFolder();
std::filesystem::path ExecutablePath();
// The folder the program keeps its state in: DefaultProgramFolder() when the
// user may write there; otherwise (a system-wide install) the user's own
// $XDG_DATA_HOME/quarlin-av, given copies of the shipped files it lacks.
std::filesystem::path WritableProgramFolder();

struct ProgramFolder {
    std::filesystem::path root;
    std::filesystem::path Data(const char* name) const { return root / "Data" / name; }
    std::filesystem::path Options(const char* name) const { return root / "Options" / name; }
};

// Keeps the four database files open from the end of loading until the lists
// are saved. Nothing on this system is denied by it; it marks the database as
// in use by a running program.
class DatabaseHold {
public:
    DatabaseHold() = default;
    DatabaseHold(const DatabaseHold&) = delete;
    DatabaseHold& operator=(const DatabaseHold&) = delete;
    ~DatabaseHold() { Release(); }
    // Opens Version, QSignature, VBase and VNames in that order; the first that
    // cannot be opened ends the holding.
    void Hold(const ProgramFolder& folder);
    void Release();
    int Count() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

// Adds every item of the file at the end of the list; false when the file
// cannot be opened or read (the list is then unchanged).
bool LoadItems(const std::filesystem::path& file, TextList& list);

// The version text of Data/Version.qsm, or empty text.
std::string LoadVersion(const ProgramFolder& folder);

// Loads the database, then the system-process list and the program list, and
// holds the database files when the program list loaded.
void LoadList(const ProgramFolder& folder, SignatureDatabase& db, ProgramLists& lists, DatabaseHold& hold);

// The changes the options file asks for, in file order; nothing when the file
// cannot be read.
std::optional<std::vector<OptionChange>> LoadOptions(const ProgramFolder& folder);

// Writes Options/Options. False, with a reason, when it could not be written.
bool SaveOptions(const ProgramFolder& folder, const OptionFlags& flags, std::string* error = nullptr);

// Writes the system-process list and the program list, one item a line. An
// empty system-process list, or an empty program list, leaves no file. Releases
// the database hold.
bool SaveList(const ProgramFolder& folder, const ProgramLists& lists, DatabaseHold& hold, std::string* error = nullptr);

// One item a line, CR LF after each.
std::string FormatItems(const TextList& list);

} // namespace qav
