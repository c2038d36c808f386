#pragma once
// The files under the program folder: the signature database in Data/, the
// options and lists in Options/. Loading never fails as a whole: a missing or
// unreadable file leaves its list empty.

#include "store/database.h"
#include "store/file_io.h"
#include "store/options_format.h"
#include "store/program_folder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qav {

// List files larger than this are not read: a list of ten million signatures
// stays well below it.
inline constexpr std::uint64_t kListFileMax = 256ull << 20;

// The one reader of list and database files: hands every item of the file
// to `onItem` in order, until it returns false, reading a piece at a time,
// never more than kListFileMax. `expect`, where given, hears first how many
// items the file likely holds (from its first piece), so a caller can make
// room once. On anything but Ok the items handed on so far are to be dropped.
ReadStatus ForEachListItem(const std::filesystem::path& file, const std::function<bool(std::string_view)>& onItem,
                           LinkRule links = LinkRule::Follow,
                           const std::function<void(std::size_t)>& expect = {});

// Adds every item of the file at the end of the list; false when the file
// cannot be opened or read or is larger than kListFileMax (the list is then
// unchanged, and `status` says which).
bool LoadItems(const std::filesystem::path& file, TextList& list, ReadStatus* status = nullptr);

// What a load could not read, in a sentence each (for the user's eyes).
using LoadProblems = std::vector<std::string>;

// The version text of the database in use (Version.qsm), or empty text.
std::string LoadVersion(const ProgramFolder& folder);

// What `--version` prints: the program and its version, then the version of
// the database `folder` reads, and where it is.
std::string VersionLines(const char* program, const ProgramFolder& folder);

// Loads the database files into an empty database: the four, and the hash
// lists where they exist.
void LoadDatabase(const ProgramFolder& folder, SignatureDatabase& db, LoadProblems* problems = nullptr);
// The same from a database folder of any name.
void LoadDatabaseFrom(const std::filesystem::path& data, SignatureDatabase& db, LoadProblems* problems = nullptr);

// Loads the database, then the system-process list and the program list, and
// holds the database files when the program list loaded.
void LoadList(const ProgramFolder& folder, SignatureDatabase& db, ProgramLists& lists, DatabaseHold& hold,
              LoadProblems* problems = nullptr);

// The changes the options file asks for, in file order; nothing when the file
// cannot be read.
std::optional<std::vector<OptionChange>> LoadOptions(const ProgramFolder& folder);

// Finishes or undoes a save of the program list that a crash interrupted,
// removes temporary files that interrupted saves left in Options/, and the
// folders an interrupted database update left (unless an update runs). Run
// before the lists are loaded.
void TidyProgramFolder(const ProgramFolder& folder);

// Writes Options/Options, making Options/ when the program folder exists (it
// never makes the program folder). False, with a reason, when it could not be
// written.
bool SaveOptions(const ProgramFolder& folder, const OptionFlags& flags, std::string* error = nullptr);

// A switch kept in a file of its own, so that Options/Options stays as it
// is: the first line of Options/<name>, "True" or "False"; a missing file
// (or anything else) is "False". It is written only once it was on, or when
// the file is there already.
bool LoadSwitch(const ProgramFolder& folder, const char* name);
bool SaveSwitch(const ProgramFolder& folder, const char* name, bool on, std::string* error = nullptr);

// How large the quarantine may grow: the first line of
// Options/QuarantineLimit, a whole number of MB from 1 to 1048576; else
// 1024 MB.
std::uint64_t QuarantineLimit(const ProgramFolder& folder);

// "Ask Before Unknown Programs Start": the first line of Options/AskBeforeRun,
// "True" or "False"; a missing file (or anything else) is "False". A file of
// its own, so that Options/Options stays as it is.
bool LoadAskBeforeRun(const ProgramFolder& folder);
// Writes it; the file is written only once it was on, or is there already.
bool SaveAskBeforeRun(const ProgramFolder& folder, bool on, std::string* error = nullptr);

// Writes the system-process list and the program list, one item a line; the
// two files of the program list change together, even across a crash. An
// empty system-process list, or an empty program list, leaves no file. Names
// the files cannot give back as themselves (a line break in them) are not
// written: they last for this run only.
// Releases the database hold. On failure `error` names every file that failed.
bool SaveList(const ProgramFolder& folder, const ProgramLists& lists, DatabaseHold& hold, std::string* error = nullptr);

// One item a line, CR LF after each, each in the form that reads back as
// itself (StoredForm); an item no line can hold is left out.
std::string FormatItems(const TextList& list);
// The program list's two files: a pair whose name or action no line can
// hold is left out of both, so the others stay paired.
void FormatPairs(const TextList& names, const TextList& actions, std::string& namesOut, std::string& actionsOut);

} // namespace qav
