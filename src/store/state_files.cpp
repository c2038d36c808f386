/*
 * Reads and writes a program folder's files: the signature database from the Data/ folder
 * Database() picks, and the user's lists and switches in root's Options/. List files stream
 * through ForEachListItem into LoadItems, which adds nothing from a read that failed. LoadList
 * loads the database and all three lists and takes the DatabaseHold only when both program lists
 * loaded with items; SaveList releases it before writing. XList and AList are saved through .new
 * files and a commit marker, so TidyProgramFolder can finish or drop a save that was cut off.
 */
#include "store/state_files.h"

#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/quarantine.h"

#include <algorithm>
#include <charconv>

namespace qav {

ReadStatus ForEachListItem(const std::filesystem::path& file, const std::function<bool(std::string_view)>& onItem,
                           LinkRule links, const std::function<void(std::size_t)>& expect)
{
    // Once onItem returns false, `more` stays false and later items are not passed on, but the
    // file is still read to its end so the status covers the whole file.
    bool more = true; // the rest is read, and not looked at
    ItemStream items([&](std::string_view item) { more = more && onItem(item); });
    // The length is asked for only when a size hint is wanted; a missing length counts as 0.
    const std::uint64_t size = expect ? FileLength(file).value_or(0) : 0;
    bool first = true;
    const ReadStatus s = ReadInPieces(
        file, kListFileMax,
        [&](std::string_view piece) {
            // The hint is given once, from the first piece, and only for a file within
            // kListFileMax.
            if (first && expect && size <= kListFileMax) {
                // As many items as the first piece's lines promise for the whole file.
                const auto lines = static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')) + 1;
                // Lines in the first piece scaled to the file, plus 16: 99 newlines in a 4096-byte
                // piece of a 40960-byte file give 100 * 40960 / 4096 + 16 = 1016.
                expect(static_cast<std::size_t>(lines * size / piece.size() + 16));
            }
            first = false;
            if (more)
                items.Feed(piece);
        },
        links);
    // Only a complete read that the callback never stopped is finished.
    if (s == ReadStatus::Ok && more)
        items.Finish();
    return s;
}

bool LoadItems(const std::filesystem::path& file, TextList& list, ReadStatus* status)
{
    // Read aside first: a file that turns out too large adds nothing.
    TextList read;
    const ReadStatus s = ForEachListItem(
        file,
        [&](std::string_view item) {
            read.Add(std::string(item));
            return true;
        },
        LinkRule::Follow,
        [&](std::size_t expected) { read.Reserve(expected); });
    if (status)
        *status = s;
    if (s != ReadStatus::Ok)
        return false;
    // An empty list takes the read items whole; otherwise they are appended after the items it
    // already holds.
    if (list.Empty()) {
        list = std::move(read);
    } else {
        list.Reserve(list.Count() + read.Count());
        for (const auto& item : read.Items())
            list.Add(item);
    }
    // The list's index is put on its first item whenever it has any, whether or not this file
    // added some.
    if (!list.Empty())
        list.SetListIndex(0);
    return true;
}

std::string LoadVersion(const ProgramFolder& folder)
{
    auto data = ReadWholeFile(folder.Database() / "Version.qsm");
    // A missing Version.qsm gives empty text.
    return data ? VersionText(FirstItem(*data)) : std::string();
}

std::string VersionLines(const char* program, const ProgramFolder& folder)
{
    const std::filesystem::path data = folder.Database();
    const auto text = ReadWholeFile(data / "Version.qsm");
    const std::string db = text ? VersionText(FirstItem(*text)) : std::string();
    // Without a version file the second line reads "database version unknown (" followed by the
    // Data/ path and ")".
    return std::string(program) + " " + QAV_VERSION + "\ndatabase version " + (db.empty() ? "unknown" : db) + " (" +
           data.string() + ")\n";
}

namespace {

bool LoadReporting(const std::filesystem::path& file, TextList& list, LoadProblems* problems)
{
    ReadStatus status = ReadStatus::Ok;
    const bool ok = LoadItems(file, list, &status);
    // Only a file over kListFileMax is reported, in MB (the byte limit shifted right by 20); other
    // failed reads only make the result false.
    if (status == ReadStatus::TooLarge && problems)
        problems->push_back(file.string() + " is larger than " + std::to_string(kListFileMax >> 20) +
                            " MB and was not read");
    return ok;
}

// Each hash file is loaded only where FileLength finds it, so a missing one is skipped without a
// problem being reported.
void LoadHashes(const std::filesystem::path& data, SignatureDatabase& db, LoadProblems* problems)
{
    // Optional: without them every signature stands alone, as it always has.
    for (auto [name, list] : {std::pair{"VHash.qsm", &db.VH}, std::pair{"QHash.qsm", &db.QH}})
        if (std::filesystem::path file = data / name; FileLength(file))
            LoadReporting(file, *list, problems);
}

} // namespace

// The results of the loads are not checked; a list whose file failed keeps what it held.
void LoadDatabaseFrom(const std::filesystem::path& data, SignatureDatabase& db, LoadProblems* problems)
{
    auto version = ReadWholeFile(data / "Version.qsm");
    db.version = version ? VersionText(FirstItem(*version)) : std::string();
    LoadReporting(data / "VBase.qsm", db.VS, problems);
    LoadReporting(data / "VNames.qsm", db.VN, problems);
    LoadReporting(data / "QSignature.qsm", db.QSignature, problems);
    LoadHashes(data, db, problems);
}

void LoadDatabase(const ProgramFolder& folder, SignatureDatabase& db, LoadProblems* problems)
{
    LoadDatabaseFrom(folder.Database(), db, problems);
}

void LoadList(const ProgramFolder& folder, SignatureDatabase& db, ProgramLists& lists, DatabaseHold& hold,
              LoadProblems* problems)
{
    auto load = [&](const std::filesystem::path& file, TextList& list) { return LoadReporting(file, list, problems); };
    // Only SPList is emptied before loading; every other list that already holds items gets the
    // file's items appended.
    lists.SPList.Clear();
    const std::filesystem::path data = folder.Database();
    const auto version = ReadWholeFile(data / "Version.qsm");
    db.version = version ? VersionText(FirstItem(*version)) : std::string();
    load(data / "VBase.qsm", db.VS);
    load(data / "VNames.qsm", db.VN);
    load(folder.Options("SPList"), lists.SPList);
    load(data / "QSignature.qsm", db.QSignature);
    LoadHashes(data, db, problems);

    const bool xOk = load(folder.Options("XList"), lists.XList);
    // AList is read only when XList loaded.
    const bool aOk = xOk && load(folder.Options("AList"), lists.AList);
    // A failure or an empty file in either clears both, so the pair is never half loaded, and the
    // hold is not taken.
    if (!xOk || !aOk || lists.XList.Empty() || lists.AList.Empty()) {
        lists.XList.Clear();
        lists.AList.Clear();
        return;
    }
    hold.Hold(folder);
}

std::optional<std::vector<OptionChange>> LoadOptions(const ProgramFolder& folder)
{
    // A missing or unreadable file gives nullopt, unlike a file with no valid lines, which gives
    // an empty vector.
    auto data = ReadWholeFile(folder.Options("Options"));
    if (!data)
        return std::nullopt;
    return ParseOptions(*data);
}

namespace {

// The program list is two files that must change together. Both new files
// are written beside the old ones, then a marker says they are complete, then
// they replace the old ones. Whoever finds the marker finishes the job, so a
// crash at any moment leaves both lists old or both new.
constexpr const char* kPairFiles[] = {"XList", "AList"};
constexpr const char* kPairMarker = "ListPair.commit";

// "XList" gives Options/XList.new.
std::filesystem::path NewOf(const ProgramFolder& folder, const char* name)
{
    return folder.Options((std::string(name) + ".new").c_str());
}

// The Options folder, made when the program folder exists; never the
// program folder itself.
bool OptionsFolder(const ProgramFolder& folder, std::string* error)
{
    // A missing program folder is not made here; only Options/ under an existing root is.
    if (!IsFolder(folder.root)) {
        if (error)
            *error = "the program folder " + folder.root.string() + " does not exist";
        return false;
    }
    return MakeFolder(folder.root / "Options", error);
}

bool IsLeftoverTemp(std::string_view name)
{
    static const std::string_view ours[] = {"Options",   "SPList",    "XList",    "AList",
                                            "XList.new", "AList.new", kPairMarker};
    for (std::string_view base : ours) {
        // A leftover is one of these names, ".tmp-" and 10 digits or lowercase letters (5 + 10 =
        // 15 extra characters): "XList.tmp-0a1b2c3d4e" matches, "XList.tmp-ABCDEFGHIJ" does not.
        if (name.size() != base.size() + 15 || name.substr(0, base.size()) != base ||
            name.substr(base.size(), 5) != ".tmp-")
            continue;
        bool suffix = true;
        for (char c : name.substr(base.size() + 5))
            suffix = suffix && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
        if (suffix)
            return true;
    }
    return false;
}

// Keeps the first error and adds the others to it, so every file that failed is named.
void AddError(std::string* error, const std::string& what)
{
    // Errors are joined with "; ": "a" then "b" gives "a; b"; empty text adds nothing.
    if (error && !what.empty())
        *error += (error->empty() ? "" : "; ") + what;
}

} // namespace

void TidyProgramFolder(const ProgramFolder& folder)
{
    {
        // Folders an interrupted update left behind, unless an update runs now.
        const FileLock update(folder.UpdateLock());
        // The leftover folders are removed only when this lock could be taken here, not while an
        // update holds it.
        if (update.Held()) {
            std::error_code ec;
            std::filesystem::remove_all(folder.root / "Data.download", ec);
            std::filesystem::remove_all(folder.root / "Data.new", ec);
        }
    }
    const auto options = folder.root / "Options";
    // A marker means both .new files were complete: each that still exists replaces its list.
    // Without it any .new file is an unfinished save and is removed; the marker goes in either
    // case.
    if (ReadWholeFile(folder.Options(kPairMarker))) {
        for (const char* name : kPairFiles)
            if (FileLength(NewOf(folder, name)))
                RenameFile(NewOf(folder, name), folder.Options(name));
        SyncFolder(options);
    } else {
        for (const char* name : kPairFiles)
            RemoveFile(NewOf(folder, name));
    }
    RemoveFile(folder.Options(kPairMarker));
    for (const auto& name : FolderEntries(options))
        if (IsLeftoverTemp(name))
            RemoveFile(options / name);
}

bool SaveOptions(const ProgramFolder& folder, const OptionFlags& flags, std::string* error)
{
    // The Options folder must exist or be made before the seven lines are written atomically.
    return OptionsFolder(folder, error) && WriteFileAtomically(folder.Options("Options"), FormatOptions(flags), error);
}

std::uint64_t QuarantineLimit(const ProgramFolder& folder)
{
    // At most 4096 bytes are read; the first item must be a whole decimal number of MB from 1 to
    // 1048576. "512" gives 536870912 bytes; "0", "12MB" or a missing file give the default.
    if (const auto data = ReadWholeFile(folder.Options("QuarantineLimit"), 4096)) {
        const std::string first = FirstItem(*data);
        std::uint64_t mb = 0;
        const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), mb);
        if (ec == std::errc() && end == first.data() + first.size() && mb >= 1 && mb <= (1u << 20))
            return mb << 20;
    }
    return Quarantine::kDefaultLimit;
}

bool LoadSwitch(const ProgramFolder& folder, const char* name)
{
    const auto data = ReadWholeFile(folder.Options(name), 4096);
    // Only a first item of exactly "True" switches on; a missing file reads as off.
    return data && FirstItem(*data) == "True";
}

bool SaveSwitch(const ProgramFolder& folder, const char* name, bool on, std::string* error)
{
    // Switching off a switch that has no file writes nothing; otherwise "True" or "False" is
    // written with CR LF.
    if (!on && !FileLength(folder.Options(name)))
        return true; // never switched on: no file
    return OptionsFolder(folder, error) && WriteFileAtomically(folder.Options(name), on ? "True\r\n" : "False\r\n", error);
}

bool LoadAskBeforeRun(const ProgramFolder& folder)
{
    return LoadSwitch(folder, "AskBeforeRun");
}

bool SaveAskBeforeRun(const ProgramFolder& folder, bool on, std::string* error)
{
    return SaveSwitch(folder, "AskBeforeRun", on, error);
}

std::string FormatItems(const TextList& list)
{
    std::string out;
    for (const auto& item : list.Items())
        if (const auto form = StoredForm(item)) {
            out += *form;
            out += "\r\n";
        }
    return out;
}

void FormatPairs(const TextList& names, const TextList& actions, std::string& namesOut, std::string& actionsOut)
{
    // The shorter list is padded with "" so each index is checked as a pair, but padding is never
    // written: 3 names and 2 actions write 3 and 2 lines.
    const std::size_t n = std::max(names.Count(), actions.Count());
    for (std::size_t i = 0; i < n; ++i) {
        const auto name = i < names.Count() ? StoredForm(names.Item(i)) : std::optional<std::string>("");
        const auto action = i < actions.Count() ? StoredForm(actions.Item(i)) : std::optional<std::string>("");
        if (!name || !action)
            continue; // a pair the files cannot hold: kept for this run only, the others stay paired
        if (i < names.Count())
            namesOut += *name + "\r\n";
        if (i < actions.Count())
            actionsOut += *action + "\r\n";
    }
}

bool SaveList(const ProgramFolder& folder, const ProgramLists& lists, DatabaseHold& hold, std::string* error)
{
    // Released first, and also when the save fails.
    hold.Release();
    std::string problems;
    if (!OptionsFolder(folder, &problems)) {
        AddError(error, problems);
        return false;
    }
    bool ok = true;
    // A failed step records its message and clears `ok` but does not stop later steps; it returns
    // whether it succeeded.
    auto step = [&](bool done, const std::string& what) {
        if (!done) {
            AddError(&problems, what);
            ok = false;
        }
        return done;
    };
    std::string why;
    // An empty SPList removes its file rather than leaving an empty one.
    if (lists.SPList.Empty())
        step(RemoveFile(folder.Options("SPList")), "cannot remove " + folder.Options("SPList").string());
    else
        step(WriteFileAtomically(folder.Options("SPList"), FormatItems(lists.SPList), &why), why);

    if (lists.XList.Empty()) {
        // An emptied program list leaves neither file behind.
        for (const char* name : kPairFiles)
            step(RemoveFile(folder.Options(name)), "cannot remove " + folder.Options(name).string());
    } else {
        std::string contents[2];
        FormatPairs(lists.XList, lists.AList, contents[0], contents[1]);
        bool written = true;
        // Writing stops at the first .new file that fails.
        for (int i = 0; i < 2 && written; ++i) {
            why.clear();
            written = step(WriteFileAtomically(NewOf(folder, kPairFiles[i]), contents[i], &why), why);
        }
        const auto options = folder.root / "Options";
        why.clear();
        // The folder is synced before the marker is written, so the marker never stands for .new
        // files that are not yet recorded; a failed sync leaves `why` empty, and the generic
        // message is used.
        if (written && step(SyncFolder(options) && WriteFileAtomically(folder.Options(kPairMarker), "", &why),
                            why.empty() ? "cannot write " + folder.Options(kPairMarker).string() : why)) {
            SyncFolder(options);
            bool renamed = true;
            for (const char* name : kPairFiles) {
                why.clear();
                // `step` runs before `&& renamed`, so the second rename is tried even after the
                // first failed.
                renamed = step(RenameFile(NewOf(folder, name), folder.Options(name), &why), why) && renamed;
            }
            SyncFolder(options);
            // A rename that failed leaves the marker: the next start finishes the pair.
            if (renamed)
                RemoveFile(folder.Options(kPairMarker));
        } else {
            // Nothing was committed: the .new files are removed and both old lists stay as they
            // were.
            for (const char* name : kPairFiles)
                RemoveFile(NewOf(folder, name));
        }
    }
    // Every failed step's message reaches the caller's error, after whatever it already held.
    AddError(error, problems);
    return ok;
}

} // namespace qav
