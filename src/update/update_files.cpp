#include "update/update_files.h"

#include "store/file_io.h"
#include "store/item_rule.h"

#include <cstdint>
#include <map>
#include <system_error>

namespace qav::update {
namespace {

bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The number of list entries the body adds: its items with the CR LF that
// follows it in the database file.
std::optional<std::uint64_t> EntriesOf(const std::filesystem::path& body)
{
    std::uint64_t n = 0;
    ItemStream items([&](std::string_view) { ++n; });
    if (ReadInPieces(body, UINT64_MAX, [&](std::string_view piece) { items.Feed(piece); }) != ReadStatus::Ok)
        return std::nullopt;
    items.Feed("\r\n");
    items.Finish();
    return n;
}

} // namespace

std::filesystem::path UpdateLockFile(const ProgramFolder& folder)
{
    return folder.UpdateLock();
}

std::filesystem::path DownloadFolder(const ProgramFolder& folder)
{
    return folder.root / "Data.download";
}

void RemoveLeftovers(const ProgramFolder& folder)
{
    std::error_code ec;
    std::filesystem::remove_all(DownloadFolder(folder), ec);
    std::filesystem::remove_all(folder.root / "Data.new", ec);
}

bool ApplyUpdate(const ProgramFolder& folder, const std::string& version, const std::vector<Downloaded>& files,
                 std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        std::error_code ec;
        std::filesystem::remove_all(folder.root / "Data.new", ec);
        return false;
    };

    // Every version's signatures and names must pair up.
    std::map<std::string, std::uint64_t> signatures, names;
    for (const Downloaded& f : files) {
        if (f.skipped || !(EndsWith(f.name, ".vsx") || EndsWith(f.name, ".vnx")))
            continue;
        const auto n = EntriesOf(f.body);
        if (!n)
            return fail("cannot read the downloaded " + f.name);
        (EndsWith(f.name, ".vsx") ? signatures : names)[f.name.substr(0, f.name.size() - 4)] = *n;
    }
    for (const auto& [v, n] : signatures)
        if (names[v] != n)
            return fail("version " + v + " adds " + std::to_string(n) + " virus signatures but " +
                        std::to_string(names[v]) + " virus names");
    for (const auto& [v, n] : names)
        if (!signatures.count(v))
            return fail("version " + v + " adds virus names without signatures");

    const auto data = folder.root / "Data";
    const auto staging = folder.root / "Data.new";
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    std::string why;
    if (!MakeFolder(staging, &why))
        return fail(why);
    if (IsFolder(data) && !SameModeAs(staging, data))
        return fail("cannot give " + staging.string() + " the mode of " + data.string());
    // Whatever else the database folder holds goes along as it is: files,
    // links and folders, with their modes.
    for (const std::string& name : FolderEntries(data)) {
        if (name == "VBase.qsm" || name == "VNames.qsm" || name == "QSignature.qsm" || name == "Version.qsm")
            continue;
        if (!CarryOver(data / name, staging / name, &why))
            return fail(why);
    }
    for (const auto& [target, ext] :
         {std::pair{"VBase.qsm", ".vsx"}, std::pair{"VNames.qsm", ".vnx"}, std::pair{"QSignature.qsm", ".qsb"}}) {
        FileWriter out(staging / target);
        out.KeepModeOf(data / target);
        out.Append(data / target, true);
        for (const Downloaded& f : files)
            if (!f.skipped && EndsWith(f.name, ext)) {
                out.Append(f.body, false);
                out.Write("\r\n");
            }
        if (!out.Finish(&why))
            return fail(why);
    }
    FileWriter v(staging / "Version.qsm");
    v.KeepModeOf(data / "Version.qsm");
    v.Write(version + "\r\n");
    if (!v.Finish(&why))
        return fail(why);
    if (!SyncFolder(staging))
        return fail("cannot write " + staging.string() + " to the disk");

    // The one step that replaces the old database with the new.
    if (IsFolder(data) ? !ExchangeFolders(staging, data) : !RenameFile(staging, data, &why))
        return fail("cannot put the new database in place of " + data.string() + (why.empty() ? "" : ": " + why));
    SyncFolder(folder.root);
    std::filesystem::remove_all(staging, ec); // the old database
    return true;
}

} // namespace qav::update
