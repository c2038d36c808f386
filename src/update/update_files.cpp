#include "update/update_files.h"

#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/state_files.h"
#include "update/update_plan.h"
#include "update/version_files.h"

#include <charconv>

#include <cstdint>
#include <map>
#include <system_error>

namespace qav::update {
namespace {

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

namespace {

// The number and kind of a downloaded file's name: "13.vhx" is 13, ".vhx".
std::pair<std::uint64_t, std::string> Split(const std::string& name)
{
    const std::size_t dot = name.find('.');
    std::uint64_t n = 0;
    std::from_chars(name.data(), name.data() + dot, n);
    return {n, name.substr(dot)};
}

// Writes a hash list in step with its signatures: the old lines (cut or
// filled with empty ones to the old signatures' count), then each version's
// hashes, or an empty line for each signature of a version without them.
bool WriteHashes(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t oldSignatures,
                 const std::vector<std::pair<std::uint64_t, const Downloaded*>>& versions, std::string* why)
{
    FileWriter out(to);
    out.KeepModeOf(from);
    std::uint64_t written = 0;
    ItemStream old([&](std::string_view item) {
        if (written < oldSignatures) {
            out.Write(item);
            out.Write("\r\n");
            ++written;
        }
    });
    if (FileLength(from)) {
        if (ReadInPieces(from, UINT64_MAX, [&](std::string_view piece) { old.Feed(piece); }) != ReadStatus::Ok) {
            *why = "cannot read " + from.string();
            return false;
        }
        old.Finish();
    }
    for (; written < oldSignatures; ++written)
        out.Write("\r\n");
    for (const auto& [count, body] : versions) {
        if (body) {
            out.Append(body->body, false);
            out.Write("\r\n");
        } else {
            for (std::uint64_t i = 0; i < count; ++i)
                out.Write("\r\n");
        }
    }
    return out.Finish(why);
}

std::uint64_t ItemsIn(const std::filesystem::path& file)
{
    std::uint64_t n = 0;
    ItemStream items([&](std::string_view) { ++n; });
    ReadInPieces(file, UINT64_MAX, [&](std::string_view piece) { items.Feed(piece); });
    items.Finish();
    return n;
}

} // namespace

std::optional<std::string> CheckSignatures(const std::vector<Downloaded>& files, const PublicKeys& keys)
{
    std::map<std::uint64_t, std::map<std::string, const Downloaded*>> versions;
    for (const Downloaded& f : files) {
        const auto [n, kind] = Split(f.name);
        versions[n][kind] = &f;
    }
    for (const auto& [n, got] : versions) {
        const auto sig = got.find(kVersionSignatureExt);
        if (sig == got.end() || sig->second->skipped)
            return "version " + std::to_string(n) + " is not signed";
        const auto text = SignedText(n, [&](const std::string& name) -> std::optional<std::filesystem::path> {
            const auto f = got.find(Split(name).second);
            if (f == got.end() || f->second->skipped)
                return std::nullopt;
            return f->second->body;
        });
        const auto signature = ReadWholeFile(sig->second->body, kSignatureFileMax);
        if (!text || !signature)
            return "cannot read the files of version " + std::to_string(n);
        if (!VerifySigned(*text, *signature, keys))
            return "the signature of version " + std::to_string(n) +
                   " does not match its files or any trusted key (Options/UpdateKey)";
    }
    return std::nullopt;
}

bool ApplyUpdate(const ProgramFolder& folder, const std::string& version, const std::vector<Downloaded>& files,
                 std::string* error, const PublicKeys* keys, std::optional<std::uint64_t> from)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        std::error_code ec;
        std::filesystem::remove_all(folder.root / "Data.new", ec);
        return false;
    };
    if (keys)
        if (const auto why = CheckSignatures(files, *keys))
            return fail(*why);

    // Every version's lists must pair up as the table says.
    std::map<std::string, std::map<std::string, std::uint64_t>> counts; // kind -> version -> entries
    for (const Downloaded& f : files) {
        const auto [n, kind] = Split(f.name);
        if (f.skipped || !VersionFileOf(kind))
            continue;
        const auto entries = EntriesOf(f.body);
        if (!entries)
            return fail("cannot read the downloaded " + f.name);
        counts[kind][std::to_string(n)] = *entries;
    }
    for (const VersionFileKind& kind : kVersionFiles) {
        if (!kind.pairsWith)
            continue;
        const VersionFileKind& other = *VersionFileOf(kind.pairsWith);
        auto& theirs = counts[other.ext];
        for (const auto& [v, n] : counts[kind.ext]) {
            if (!theirs.count(v) && !kind.hashes)
                return fail("version " + v + " adds " + kind.what + " without signatures");
            if (theirs[v] != n)
                return fail("version " + v + " adds " + std::to_string(theirs[v]) + " " + other.what + " but " +
                            std::to_string(n) + " " + kind.what);
        }
        // A list that must be there pairs with every version of its partner.
        if (kind.required)
            for (const auto& [v, n] : theirs)
                if (!counts[kind.ext].count(v) || counts[kind.ext][v] != n)
                    return fail("version " + v + " adds " + std::to_string(n) + " " + other.what + " but " +
                                std::to_string(counts[kind.ext][v]) + " " + kind.what);
    }

    // The database the versions are added to, and the folder the result goes to.
    const auto data = folder.Database();
    const auto target = folder.root / "Data";
    const auto staging = folder.root / "Data.new";
    if (from) {
        const auto text = ReadWholeFile(data / kVersionDataFile, 4096);
        const std::uint64_t now = LocalVersion(text ? VersionText(FirstItem(*text)) : std::string());
        if (now != *from)
            return fail("the database changed to version " + std::to_string(now) + " while the update ran from " +
                        std::to_string(*from) + ": update again");
    }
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
        if (IsDatabaseFile(name))
            continue;
        if (!CarryOver(data / name, staging / name, &why))
            return fail(why);
    }
    // The lists, each with every version's entries appended.
    for (const VersionFileKind& kind : kVersionFiles) {
        if (kind.hashes)
            continue;
        FileWriter out(staging / kind.dataFile);
        out.KeepModeOf(data / kind.dataFile);
        out.Append(data / kind.dataFile, true);
        for (const Downloaded& f : files)
            if (!f.skipped && Split(f.name).second == kind.ext) {
                out.Append(f.body, false);
                out.Write("\r\n");
            }
        if (!out.Finish(&why))
            return fail(why);
    }
    // The hash lists, where the old database or a version has them, line for
    // line with the signatures they confirm.
    for (const VersionFileKind& kind : kVersionFiles) {
        if (!kind.hashes)
            continue;
        const VersionFileKind& confirmed = *VersionFileOf(kind.pairsWith);
        bool any = FileLength(data / kind.dataFile).has_value();
        std::vector<std::pair<std::uint64_t, const Downloaded*>> versions;
        for (const Downloaded& f : files) {
            if (f.skipped || Split(f.name).second != confirmed.ext)
                continue;
            const std::string v = std::to_string(Split(f.name).first);
            const Downloaded* hashes = nullptr;
            for (const Downloaded& h : files)
                if (!h.skipped && h.name == v + kind.ext)
                    hashes = &h;
            any = any || hashes;
            versions.emplace_back(counts[confirmed.ext][v], hashes);
        }
        if (any && !WriteHashes(data / kind.dataFile, staging / kind.dataFile, ItemsIn(data / confirmed.dataFile),
                                versions, &why))
            return fail(why);
    }
    FileWriter v(staging / kVersionDataFile);
    v.KeepModeOf(data / kVersionDataFile);
    v.Write(version + "\r\n");
    if (!v.Finish(&why))
        return fail(why);

    // The new database is loaded as the program will load it before it may
    // take the old one's place.
    SignatureDatabase check;
    LoadProblems problems;
    LoadDatabaseFrom(staging, check, &problems);
    if (!problems.empty())
        return fail("the new database cannot be used: " + problems.front());
    if (const auto fault = DatabaseFault(check))
        return fail("the new database cannot be used: " + *fault);
    if (!SyncFolder(staging))
        return fail("cannot write " + staging.string() + " to the disk");

    // The one step that replaces the old database with the new.
    if (IsFolder(target) ? !ExchangeFolders(staging, target) : !RenameFile(staging, target, &why))
        return fail("cannot put the new database in place of " + target.string() + (why.empty() ? "" : ": " + why));
    SyncFolder(folder.root);
    std::filesystem::remove_all(staging, ec); // the old database
    return true;
}

} // namespace qav::update
