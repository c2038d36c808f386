/*
 * Carries out the quarlin-db commands on a server folder: Update/ holds each published version's
 * files and Version.qsm, the state files (s.State) hold the lock, the base number and a publishing
 * marker, and the next version is staged in LF-separated lists (s.Next). Add signs files and
 * appends their entries to the staged lists under the lock; Publish writes them out as version
 * Version.qsm+1, optionally signs it, syncs, marks the publish, writes Version.qsm, then empties
 * the staged lists. FinishInterruptedPublish, run at the start of Add and Publish, settles a
 * publish that stopped midway. Check and BuildLocal read versions base+1 to Version.qsm as a
 * client would.
 */
#include "publish/server_folder.h"

#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "store/database.h"
#include "store/digest.h"
#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/shown_text.h"
#include "store/state_files.h"
#include "update/update_files.h"
#include "update/update_plan.h"
#include "update/version_files.h"
#include "update/version_signature.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace qav::publish {

namespace fs = std::filesystem;
using update::kVersionFiles;
using update::VersionFileKind;

namespace {

// A failed Result carrying the message that main prints.
Result Fail(const std::string& what)
{
    return {Result::Failed, what};
}

// One line of what a command did, formatted as printf does.
std::string Line(const char* format, ...)
{
    // vsnprintf consumes a va_list, so a copy is kept for the second pass: the first, with no
    // buffer, only measures, and the second writes into the string, whose buffer has room for the
    // terminator. A formatting error (n < 0) gives an empty line.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

// The database's list that a kind of version file adds to.
const TextList& ListOf(const SignatureDatabase& db, const VersionFileKind& kind)
{
    // Every extension not named here, .vsx among them, maps to the virus signature list VS.
    const std::string_view ext = kind.ext;
    if (ext == ".vnx")
        return db.VN;
    if (ext == ".qsb")
        return db.QSignature;
    if (ext == ".vhx")
        return db.VH;
    if (ext == ".qhx")
        return db.QH;
    return db.VS;
}

// Only the first line counts and it must be digits only: "12\r\n" gives 12, while "", "12x", "-1"
// or a number too large for 64 bits give nothing.
std::optional<std::uint64_t> Number(std::string_view text)
{
    text = text.substr(0, text.find_first_of("\r\n"));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

std::optional<std::uint64_t> ReadNumber(const fs::path& file)
{
    // A missing or unreadable file gives nothing, the same as a bad number.
    const auto text = ReadWholeFile(file, 64);
    return text ? Number(*text) : std::nullopt;
}

// The lines of a staged list (LF-separated, each ending in LF).
std::vector<std::string> StagedLines(const fs::path& file)
{
    // An unreadable or missing file reads as no lines.
    std::vector<std::string> lines;
    const auto text = ReadWholeFile(file, kListFileMax);
    if (!text)
        return lines;
    std::size_t at = 0;
    // A last line without its LF still counts, and blank lines stay: "a\n\nb\n" gives "a", "", "b"
    // (at moves 0, 2, 3, then 5, the size).
    while (at < text->size()) {
        const std::size_t end = text->find('\n', at);
        lines.push_back(text->substr(at, end - at));
        at = end == std::string::npos ? text->size() : end + 1;
    }
    return lines;
}

bool AppendStaged(const fs::path& file, const std::vector<std::string>& lines, std::string* why)
{
    // The whole list is rewritten, old lines and new, in one atomic write, so a reader sees either
    // the old list or the new one; a missing file starts empty.
    std::string text = ReadWholeFile(file, kListFileMax).value_or("");
    for (const auto& l : lines)
        text += l + "\n";
    return WriteFileAtomically(file, text, why);
}

// A version's list file: its entries with CR LF between them and none at the
// end (the client adds one after each file).
std::string VersionFile(const std::vector<std::string>& lines)
{
    // {"a", "b"} gives "a\r\nb"; no entries give an empty file.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\r\n" : "") + lines[i];
    return text;
}

// Holds the folder's lock: one publisher at a time.
struct Locked {
    // The lock lives in the state file "lock" and lasts as long as this object; callers check
    // Held() and give up when another quarlin-db has it.
    explicit Locked(const Server& s)
        : lock(s.State("lock"))
    {
    }
    FileLock lock;
};

// A publish stopped after the new Version.qsm and before the next version
// was emptied: that version is out, so its entries leave the next one. One
// stopped earlier left the next version as it was, to be published again.
void FinishInterruptedPublish(const Server& s)
{
    // "publishing" holds the number of the version being published; with no marker there is
    // nothing to settle.
    const auto publishing = ReadNumber(s.State("publishing"));
    if (!publishing)
        return;
    // If Version.qsm already names that version, it is out and its staged entries are cleared; a
    // missing Version.qsm compares unequal, so they stay. Either way the marker goes.
    if (ReadNumber(s.Update("Version.qsm")) == publishing)
        for (const VersionFileKind& kind : kVersionFiles)
            RemoveFile(s.Next(kind.ext));
    RemoveFile(s.State("publishing"));
}

bool IsServer(const Server& s)
{
    // Both Version.qsm and the base must hold whole numbers.
    return ReadNumber(s.Update("Version.qsm")) && ReadNumber(s.State("base"));
}

} // namespace

// Makes the folders, then optionally seeds one version from an existing database, then writes the
// base and Version.qsm, so the versions clients fetch are base+1 to Version.qsm.
Result Init(const Server& s, const std::string& from, bool empty, const Say& say)
{
    if (IsServer(s))
        return Fail(s.dir.string() + " is a server folder already");
    std::string why;
    // Each folder is made only if it is not one already, so a partly made folder can be made
    // again.
    for (const fs::path& f : {s.dir, s.dir / "Update", s.dir / ".quarlin-db"})
        if (!IsFolder(f) && !MakeFolder(f, &why))
            return Fail(why);
    KeepToOwner(s.State(""));
    std::uint64_t version = 0;
    if (!empty) {
        const Installation here = ThisInstallation();
        // --from wins; otherwise the installed program's shipped Data, or the Data beside this
        // program when it is not installed.
        const fs::path data = !from.empty() ? fs::path(from) : (here.Installed() ? here.shipped : here.folder) / "Data";
        SignatureDatabase db;
        LoadProblems problems;
        LoadDatabaseFrom(data, db, &problems);
        const auto v = update::LocalVersion(db.version);
        if (!problems.empty())
            return Fail(problems.front());
        // A version of 0, or no virus signatures, leaves nothing to seed.
        if (v == 0 || db.VS.Empty())
            return Fail("no database with a version in " + data.string() + " (--empty starts at version 0)");
        if (const auto fault = DatabaseFault(db))
            return Fail("the database in " + data.string() + ": " + *fault);
        // Everything up to its version as one version: what machines with
        // that database have already.
        version = v;
        const std::string n = std::to_string(v);
        for (const VersionFileKind& kind : kVersionFiles) {
            const TextList& list = ListOf(db, kind);
            // Required kinds are written even when empty; optional ones only when they have
            // entries.
            if ((kind.required || !list.Empty()) &&
                !WriteFileAtomically(s.Update(n + kind.ext), VersionFile(list.Items()), &why))
                return Fail(why);
        }
        say(Line("version %s: the %zu virus signatures and %zu system signatures of %s", n.c_str(), db.VS.Count(),
                 db.QSignature.Count(), ShownName(data.string()).c_str()));
    }
    // The base is one below the seeded version, so it is the only version to fetch: version 57
    // writes base 56 and Version.qsm "57\r\n"; --empty writes 0 and 0, an empty range. Version.qsm
    // comes last, after its files.
    if (!WriteFileAtomically(s.State("base"), std::to_string(version ? version - 1 : 0) + "\n", &why) ||
        !WriteFileAtomically(s.Update("Version.qsm"), std::to_string(version) + "\r\n", &why))
        return Fail(why);
    SyncFolder(s.dir / "Update");
    say(Line("%s: a server folder at version %llu; serve %s as /Update/", ShownName(s.dir.string()).c_str(),
             static_cast<unsigned long long>(version), ShownName((s.dir / "Update").string()).c_str()));
    return {};
}

namespace {

// The signature and hash of a file, computed as the scanner computes them.
struct Signed {
    std::string signature, hash;
};
// CRC and SHA-256 come from one read; a failed read reports its error number, or "not a regular
// file" when it has none.
std::optional<Signed> SignFile(const std::string& path, std::string* why)
{
    using namespace QScan_Module;
    // Both from one read: nothing can change between the two.
    const FileDigests read = ReadFileCrcAndSha256(ScanTarget(path));
    const FileCrc& crc = read.crc;
    if (!crc.ok) {
        *why = path + ": " + (crc.error ? std::strerror(crc.error) : "not a regular file");
        return std::nullopt;
    }
    // Files of 0 or 1 byte are refused, as the message says their signature would match every file
    // of that size.
    if (crc.size <= 1) {
        *why = path + ": has " + std::to_string(crc.size) + " bytes; its signature would be every such file's";
        return std::nullopt;
    }
    Signed s{SignatureText(SignatureValue(crc.crc, crc.size)), read.sha256};
    return s;
}

} // namespace

// Checks the name, takes the lock, settles any interrupted publish, signs every file, then appends
// only pairs not already staged.
Result Add(const Server& s, const std::optional<std::string>& name, const std::vector<std::string>& files,
           const Say& say)
{
    if (!IsServer(s))
        return Fail(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    const bool system = !name;
    std::string stored;
    if (name) {
        const auto form = StoredForm(*name);
        // The name must have a stored form and be one non-empty line.
        if (name->empty() || !form || name->find('\n') != std::string::npos)
            return Fail("the virus name must be one line of text");
        stored = *form;
    }
    Locked locked(s);
    if (!locked.lock.Held())
        return Fail("another quarlin-db is at work on " + s.dir.string());
    // Before staging anything, so entries of a version already out are cleared and not published
    // again with the new ones.
    FinishInterruptedPublish(s);
    // Every file first: one that cannot be read adds none.
    std::vector<Signed> sigs;
    for (const auto& f : files) {
        std::string why;
        const auto sig = SignFile(f, &why);
        if (!sig)
            return Fail(why);
        sigs.push_back(*sig);
    }
    const char* sigKind = system ? ".qsb" : ".vsx";
    const char* hashKind = system ? ".qhx" : ".vhx";
    std::vector<std::string> newSigs, newNames, newHashes;
    const auto stagedSigs = StagedLines(s.Next(sigKind));
    const auto stagedHashes = StagedLines(s.Next(hashKind));
    std::unordered_set<std::string> known;
    // The k-th staged signature pairs with the k-th staged hash; extra hashes past the shorter
    // list are left out of the set.
    for (std::size_t k = 0; k < stagedSigs.size() && k < stagedHashes.size(); ++k)
        known.insert(stagedSigs[k] + " " + stagedHashes[k]);
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        // Keyed on signature and hash together, so a file repeated in this same call is caught as
        // well as one staged before.
        if (!known.insert(sigs[i].signature + " " + sigs[i].hash).second) {
            say(ShownName(files[i]) + ": in the next version already");
            continue;
        }
        newSigs.push_back(sigs[i].signature);
        newHashes.push_back(sigs[i].hash);
        // For a system signature stored stays empty, and the names are never written.
        newNames.push_back(stored);
        say(ShownName(files[i]) + ": " + sigs[i].signature + " " + sigs[i].hash);
    }
    std::string why;
    // The names first, the signatures last: an interrupted add leaves no
    // signature without its name (a later add or publish evens them up).
    if ((!system && !AppendStaged(s.Next(".vnx"), newNames, &why)) || !AppendStaged(s.Next(hashKind), newHashes, &why) ||
        !AppendStaged(s.Next(sigKind), newSigs, &why))
        return Fail(why);
    return {};
}

namespace {

// The published files of a version, as a signature covers them.
std::optional<std::string> PublishedText(const Server& s, std::uint64_t version)
{
    // Each file of the version that exists is covered from Update/; SignedText decides which names
    // are asked for. Sign and Check both go through here, so signing and verifying see the same
    // text.
    return update::SignedText(version, [&](const std::string& name) -> std::optional<fs::path> {
        if (FileLength(s.Update(name)))
            return s.Update(name);
        return std::nullopt;
    });
}

bool SignVersion(const Server& s, std::uint64_t version, const std::string& key, std::string* why)
{
    const std::string n = std::to_string(version);
    const auto text = PublishedText(s, version);
    const auto sig = text ? update::SignText(*text, key, why) : std::nullopt;
    if (!sig) {
        *why = "cannot sign version " + n + ": " + (text ? *why : "its files cannot be read");
        return false;
    }
    return WriteFileAtomically(s.Update(n + ".sig"), *sig, why);
}

} // namespace

// Signs every version from base+1 to Version.qsm again, stopping at the first failure with the
// earlier versions already signed anew.
Result Sign(const Server& s, const std::string& keyFile, const Say& say)
{
    if (!IsServer(s))
        return Fail(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    const auto key = ReadWholeFile(keyFile, 64 * 1024);
    if (!key)
        return Fail("cannot read the key " + keyFile);
    Locked locked(s);
    if (!locked.lock.Held())
        return Fail("another quarlin-db is at work on " + s.dir.string());
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    const std::uint64_t version = ReadNumber(s.Update("Version.qsm")).value_or(0);
    std::string why;
    for (std::uint64_t v = base + 1; v <= version; ++v)
        if (!SignVersion(s, v, *key, &why))
            return Fail(why);
    SyncFolder(s.dir / "Update");
    // With no published versions the range reads backwards, as "versions 1 to 0".
    say(Line("versions %llu to %llu signed", static_cast<unsigned long long>(base + 1),
             static_cast<unsigned long long>(version)));
    return {};
}

// The steps run in the order a crash can survive: files, signature, sync, marker, Version.qsm,
// then clearing the staged lists. `before`, when set, is asked before each step and can stop the
// publish there.
Result Publish(const Server& s, const std::string& keyFile, const Say& say, const BeforeStep& before)
{
    // Stopped before a step: as a crash there would leave the folder.
    auto next = [&](PublishStep step) { return !before || before(step); };
    const Result stopped = Fail("stopped");
    if (!IsServer(s))
        return Fail(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    std::optional<std::string> key;
    if (!keyFile.empty() && !(key = ReadWholeFile(keyFile, 64 * 1024)))
        return Fail("cannot read the key " + keyFile);
    std::string why;
    // Signing an empty text tries the key before any file is written, so a bad key leaves the
    // folder untouched.
    if (key && !update::SignText("", *key, &why))
        return Fail("the key " + keyFile + ": " + why);
    Locked locked(s);
    if (!locked.lock.Held())
        return Fail("another quarlin-db is at work on " + s.dir.string());
    FinishInterruptedPublish(s);
    std::map<std::string, std::vector<std::string>> staged;
    for (const VersionFileKind& kind : kVersionFiles)
        staged[kind.ext] = StagedLines(s.Next(kind.ext));
    // Names or hashes alone do not count; NotDone makes the exit status 1.
    if (staged[".vsx"].empty() && staged[".qsb"].empty()) {
        say("nothing to publish (quarlin-db add puts signatures in the next version)");
        return {Result::NotDone, {}};
    }
    // An add cut short may have left names or hashes without their
    // signatures: only whole entries go out.
    for (const VersionFileKind& kind : kVersionFiles)
        if (kind.pairsWith)
            staged[kind.ext].resize(staged[kind.pairsWith].size());
    // IsServer above required a number here, so *current has a value.
    const auto current = ReadNumber(s.Update("Version.qsm"));
    // The new version's files go under Version.qsm+1, a number clients are not yet told about.
    const std::string n = std::to_string(*current + 1);
    // The files first, each whole or not at all; the version last.
    for (const VersionFileKind& kind : kVersionFiles) {
        if (!next(PublishStep::WriteFile))
            return stopped;
        if (kind.system && staged[".qsb"].empty()) {
            RemoveFile(s.Update(n + kind.ext)); // left by an earlier attempt
            continue;
        }
        if (!WriteFileAtomically(s.Update(n + kind.ext), VersionFile(staged[kind.ext]), &why))
            return Fail(why);
    }
    if (!next(PublishStep::Sign))
        return stopped;
    if (key) {
        if (!SignVersion(s, *current + 1, *key, &why))
            return Fail(why);
    } else {
        // Without a key, a .sig left by an earlier attempt would not match the new files, so it
        // goes.
        RemoveFile(s.Update(n + ".sig"));
    }
    if (!next(PublishStep::SyncFiles))
        return stopped;
    // The files must be on disk before the marker and the new Version.qsm name them.
    if (!SyncFolder(s.dir / "Update"))
        return Fail("cannot write " + (s.dir / "Update").string() + " to the disk");
    if (!next(PublishStep::MarkPublishing))
        return stopped;
    // From here on, a stop is settled by FinishInterruptedPublish on the next Add or Publish,
    // which looks at whether Version.qsm reached n.
    if (!WriteFileAtomically(s.State("publishing"), n + "\n", &why))
        return Fail(why);
    if (!next(PublishStep::WriteVersion))
        return stopped;
    // This write is the moment clients see the new version.
    if (!WriteFileAtomically(s.Update("Version.qsm"), n + "\r\n", &why))
        return Fail(why);
    SyncFolder(s.dir / "Update");
    if (!next(PublishStep::Finish))
        return stopped;
    // Version.qsm now equals the marker, so this empties the staged lists and removes the marker.
    FinishInterruptedPublish(s);
    // The counts are those after trimming, which is what went out.
    say(Line("version %s: %zu virus signatures, %zu system signatures%s", n.c_str(), staged[".vsx"].size(),
             staged[".qsb"].size(), key ? ", signed" : ""));
    return {};
}

namespace {

// How a version's list file reads: its entries, and what is wrong with its form.
struct ListFile {
    bool present = false;
    std::vector<std::string> items;
    std::vector<std::string> problems;
};
ListFile ReadList(const fs::path& file)
{
    // present tells "missing" apart from "there but unreadable", which is reported as a problem.
    ListFile l;
    const auto text = ReadWholeFile(file, update::kListFileMax);
    if (!text) {
        l.present = FileLength(file).has_value();
        if (l.present)
            l.problems.push_back("cannot be read, or is larger than " + std::to_string(update::kListFileMax) + " bytes");
        return l;
    }
    l.present = true;
    // As the client adds it: the body and a CR LF.
    ForEachItem(*text + "\r\n", [&](std::string_view item) { l.items.emplace_back(item); });
    // Only the first wrong line end is reported: in "a\nb" the LF at 1 follows 'a', not CR.
    for (std::size_t i = 0; i < text->size(); ++i)
        if (((*text)[i] == '\n' && (i == 0 || (*text)[i - 1] != '\r')) ||
            ((*text)[i] == '\r' && (i + 1 == text->size() || (*text)[i + 1] != '\n'))) {
            l.problems.push_back("has a line end that is not CR LF");
            break;
        }
    // The client appends its own CR LF, so a trailing one becomes an empty last entry.
    if (text->size() >= 2 && text->substr(text->size() - 2) == "\r\n")
        l.problems.push_back("ends with a line end, which adds an empty entry");
    if (text->find('\0') != std::string::npos)
        l.problems.push_back("holds a NUL byte");
    return l;
}

// The public keys of a key file, or nothing with `why`.
std::optional<update::PublicKeys> ReadPublicKeys(const std::string& keyFile, std::string* why)
{
    auto keys = update::ReadPublicKeyFile(keyFile, why);
    // The reader's reason is kept, with the key file named in front.
    if (!keys)
        *why = "the key " + keyFile + ": " + *why;
    return keys;
}

} // namespace

// Reads without the lock and needs only Version.qsm; a missing base counts as 0, so every version
// from 1 is checked.
Result Check(const Server& s, const std::string& keyFile, const Say& say)
{
    const auto version = ReadNumber(s.Update("Version.qsm"));
    if (!version)
        return Fail(s.Update("Version.qsm").string() + " is missing or holds no whole number");
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    std::optional<update::PublicKeys> keys;
    // The reason lives only in the if, and the keys are read before any version, so a bad key
    // fails at once.
    if (std::string why; !keyFile.empty() && !(keys = ReadPublicKeys(keyFile, &why)))
        return Fail(why);
    std::size_t problems = 0;
    // Every problem is counted and printed at once; the count decides the exit status.
    auto problem = [&](const std::string& what) {
        ++problems;
        say(ShownName(what));
    };
    std::uint64_t total = 0, totalSystem = 0;
    for (std::uint64_t v = base + 1; v <= *version; ++v) {
        const std::string n = std::to_string(v);
        std::map<std::string, ListFile> files;
        for (const VersionFileKind& kind : kVersionFiles) {
            files[kind.ext] = ReadList(s.Update(n + kind.ext));
            for (const auto& p : files[kind.ext].problems)
                problem(n + kind.ext + ": " + p);
        }
        for (const VersionFileKind& kind : kVersionFiles)
            if (kind.required && !files[kind.ext].present)
                problem(n + kind.ext + ": missing");
        // Counts are compared only when both files are there; a missing required file has been
        // reported already.
        auto counts = [&](const char* a, const char* b, const char* what) {
            if (files[a].present && files[b].present && files[a].items.size() != files[b].items.size())
                problem("version " + n + ": " + std::to_string(files[a].items.size()) + " signatures but " +
                        std::to_string(files[b].items.size()) + " " + what);
        };
        counts(".vsx", ".vnx", "names");
        counts(".vsx", ".vhx", "hashes");
        counts(".qsb", ".qhx", "system hashes");
        if (files[".qhx"].present && !files[".qsb"].present)
            problem("version " + n + ": system hashes without system signatures");
        for (const VersionFileKind& kind : kVersionFiles) {
            // Kinds paired with no other kind are signature lists, paired kinds with hashes are
            // hash lists, and the rest are names, left unchecked; empty entries are not checked.
            const bool signatures = !kind.pairsWith;
            if (!signatures && !kind.hashes)
                continue; // names: any text
            const auto& items = files[kind.ext].items;
            for (std::size_t i = 0; i < items.size(); ++i)
                if (!items[i].empty() && !(signatures ? IsSignatureText(items[i]) : IsHashText(items[i])))
                    problem(n + kind.ext + ": entry " + std::to_string(i + 1) + " is not " +
                            (signatures ? "a signature" : "a SHA-256"));
        }
        if (keys) {
            const auto text = PublishedText(s, v);
            const auto sig = ReadWholeFile(s.Update(n + ".sig"), update::kSignatureFileMax);
            // A missing .sig and one that fails verification are told apart.
            if (!sig)
                problem(n + ".sig: missing");
            else if (!text || !update::VerifySigned(*text, *sig, *keys))
                problem(n + ".sig: does not match the version's files or the key");
        }
        total += files[".vsx"].items.size();
        totalSystem += files[".qsb"].items.size();
    }
    // Only staged signature lines count as waiting, virus and system together.
    const auto pending = StagedLines(s.Next(".vsx")).size() + StagedLines(s.Next(".qsb")).size();
    say(Line("versions %llu to %llu: %llu virus signatures, %llu system signatures; %zu waiting to be "
             "published; %zu problem%s",
             static_cast<unsigned long long>(base + 1), static_cast<unsigned long long>(*version),
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(totalSystem), pending, problems,
             problems == 1 ? "" : "s"));
    // Any problem makes the exit status 1.
    return {problems ? Result::NotDone : Result::Done, {}};
}

// Runs the client's own update from an empty database up to the server's version inside
// OUT.building, then moves the resulting Data to OUT; the work folder is removed on every path.
Result BuildLocal(const Server& s, const fs::path& out, const std::string& keyFile, const Say& say)
{
    const auto version = ReadNumber(s.Update("Version.qsm"));
    if (!version)
        return Fail(s.Update("Version.qsm").string() + " is missing or holds no whole number");
    std::error_code ec;
    // symlink_status, so a link at OUT counts as there even if it points nowhere.
    if (fs::exists(fs::symlink_status(out, ec)))
        return Fail(out.string() + " exists already");
    std::optional<update::PublicKeys> keys;
    if (std::string why; !keyFile.empty() && !(keys = ReadPublicKeys(keyFile, &why)))
        return Fail(why);
    // The client's own update, from an empty database to the server's version.
    const fs::path work = out.string() + ".building";
    // A work folder left by an earlier run is cleared first.
    fs::remove_all(work, ec);
    std::string why;
    if (!MakeFolder(work, &why))
        return Fail(why);
    std::vector<update::Downloaded> files;
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    // The files a client would fetch for these versions, with the .sig files when keys are given;
    // a missing optional file is passed on as absent.
    for (const auto& name : update::DownloadList(base, *version, keys.has_value())) {
        const fs::path body = s.Update(name);
        const bool present = FileLength(body).has_value();
        if (!present && !update::IsOptionalFile(name)) {
            fs::remove_all(work, ec);
            return Fail(body.string() + " is missing");
        }
        files.push_back({name, body, !present});
    }
    // With no keys the pointer is null and the signatures are not checked.
    const bool ok =
        update::ApplyUpdate(ProgramFolder{work}, std::to_string(*version), files, &why, keys ? &*keys : nullptr);
    // OUT appears only after a full update, by renaming the built Data.
    if (ok && !RenameFile(work / "Data", out, &why)) {
        fs::remove_all(work, ec);
        return Fail(why);
    }
    fs::remove_all(work, ec);
    if (!ok)
        return Fail(why);
    say(Line("%s: the database at version %llu", ShownName(out.string()).c_str(),
             static_cast<unsigned long long>(*version)));
    return {};
}

// Makes the pair first, refuses an existing public key file, writes the private key, then the
// public one.
Result Keygen(const fs::path& key, const Say& say)
{
    std::string why;
    const auto pair = update::GenerateKeyPair(&why);
    if (!pair)
        return Fail("cannot make a key: " + why);
    const fs::path pub = key.string() + ".pub";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(pub, ec)))
        return Fail(pub.string() + " exists already");
    // Never over an existing key, and readable by its owner only from the start.
    if (!WriteNewPrivateFile(key, pair->privatePem, &why))
        return Fail(why);
    // If the public key cannot be written, the private one is removed, so no half pair is left.
    if (!WriteFileAtomically(pub, pair->publicPem, &why)) {
        RemoveFile(key);
        return Fail(why);
    }
    say(ShownName(key.string()) + ": the private key (sign with it: quarlin-db publish DIR --key " +
        ShownName(key.string()) + ")");
    say(ShownName(pub.string()) + ": the public key (copy it to Options/UpdateKey on every machine)");
    return {};
}

} // namespace qav::publish
