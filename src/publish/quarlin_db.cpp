// quarlin-db: keeps an update server's folder. Signatures are added to the
// next version, which publish puts out in one step; check reads a folder as
// a client would; build-local makes a database folder for machines without
// a network; keygen makes the key pair that signs versions.

#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "store/database.h"
#include "store/digest.h"
#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/state_files.h"
#include "ui/shown_text.h"
#include "update/update_files.h"
#include "update/update_plan.h"
#include "update/version_signature.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

using namespace qav;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: quarlin-db init DIR [--from DATA | --empty]\n"
    "       quarlin-db add DIR --name NAME FILE...\n"
    "       quarlin-db add-system DIR FILE...\n"
    "       quarlin-db publish DIR [--key PRIVATE-KEY]\n"
    "       quarlin-db sign DIR --key PRIVATE-KEY\n"
    "       quarlin-db check DIR [--key PUBLIC-KEY]\n"
    "       quarlin-db build-local DIR OUT [--key PUBLIC-KEY]\n"
    "       quarlin-db keygen KEY\n"
    "Keeps the folder of an update server: DIR/Update/ is what the server serves\n"
    "as /Update/ (Version.qsm and each version's N.vsx, N.vnx, N.qsb, N.vhx,\n"
    "N.qhx, N.sig); DIR/.quarlin-db/ holds the next version until it is\n"
    "published, and must not be served.\n"
    "\n"
    "  init          make DIR a server folder. Its first version is the database\n"
    "                in DATA (default: the database this program ships with), so\n"
    "                machines that have it already fetch only what comes after;\n"
    "                with --empty, the server starts at version 0\n"
    "  add           add a virus signature for each FILE, named NAME, with the\n"
    "                file's SHA-256, to the next version\n"
    "  add-system    add a system signature (a known good file) for each FILE\n"
    "  publish       write the next version's files, then the new Version.qsm,\n"
    "                each in one step, so no client sees a version before its\n"
    "                files; with --key, also N.sig, signed by the private key\n"
    "  sign          sign every published version again with the private key\n"
    "                (first signing of a server, or a new key)\n"
    "  check         read every version as a client would: files present, counts\n"
    "                of signatures, names and hashes equal, signatures and hashes\n"
    "                well formed, line ends; with --key, each N.sig\n"
    "  build-local   write OUT, a Data/ folder holding every version of DIR, for\n"
    "                machines that cannot reach the server\n"
    "  keygen        make an Ed25519 key pair: KEY (private, kept by the\n"
    "                publisher only) and KEY.pub (for Options/UpdateKey)\n"
    "  --help        show this text\n"
    "\n"
    "Exit status: 0 done (check: no problem found), 1 check found problems, or\n"
    "nothing to publish, 2 usage error or a file that could not be read or\n"
    "written.\n";

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-db: %s\n%s", what.c_str(), kUsage);
    return 2;
}

int Error(const std::string& what)
{
    std::fprintf(stderr, "quarlin-db: %s\n", ShownName(what).c_str());
    return 2;
}

// The kinds of list a version carries, with the staged list that collects them.
constexpr const char* kKinds[] = {".vsx", ".vnx", ".qsb", ".vhx", ".qhx"};

struct Server {
    fs::path dir;
    fs::path Update(const std::string& name) const { return dir / "Update" / name; }
    fs::path State(const std::string& name) const { return dir / ".quarlin-db" / name; }
    fs::path Next(const char* kind) const { return State(std::string("next") + kind); }
};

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
    const auto text = ReadWholeFile(file, 64);
    return text ? Number(*text) : std::nullopt;
}

// The lines of a staged list (LF-separated, each ending in LF).
std::vector<std::string> StagedLines(const fs::path& file)
{
    std::vector<std::string> lines;
    const auto text = ReadWholeFile(file, kListFileMax);
    if (!text)
        return lines;
    std::size_t at = 0;
    while (at < text->size()) {
        const std::size_t end = text->find('\n', at);
        lines.push_back(text->substr(at, end - at));
        at = end == std::string::npos ? text->size() : end + 1;
    }
    return lines;
}

bool AppendStaged(const fs::path& file, const std::vector<std::string>& lines, std::string* why)
{
    std::string text = ReadWholeFile(file, kListFileMax).value_or("");
    for (const auto& l : lines)
        text += l + "\n";
    return WriteFileAtomically(file, text, why);
}

// A version's list file: its entries with CR LF between them and none at the
// end (the client adds one after each file).
std::string VersionFile(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\r\n" : "") + lines[i];
    return text;
}

// Holds the folder's lock: one publisher at a time.
struct Locked {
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
    const auto publishing = ReadNumber(s.State("publishing"));
    if (!publishing)
        return;
    if (ReadNumber(s.Update("Version.qsm")) == publishing)
        for (const char* kind : kKinds)
            RemoveFile(s.Next(kind));
    RemoveFile(s.State("publishing"));
}

bool IsServer(const Server& s)
{
    return ReadNumber(s.Update("Version.qsm")) && ReadNumber(s.State("base"));
}

int Init(const Server& s, const std::string& from, bool empty)
{
    if (IsServer(s))
        return Error(s.dir.string() + " is a server folder already");
    std::string why;
    for (const fs::path& f : {s.dir, s.dir / "Update", s.dir / ".quarlin-db"})
        if (!IsFolder(f) && !MakeFolder(f, &why))
            return Error(why);
    ::chmod(s.State("").c_str(), 0700);
    std::uint64_t version = 0;
    if (!empty) {
        const fs::path data = from.empty() ? DefaultProgramFolder() / "Data" : fs::path(from);
        SignatureDatabase db;
        LoadProblems problems;
        LoadDatabaseFrom(data, db, &problems);
        const auto v = update::LocalVersion(db.version);
        if (!problems.empty())
            return Error(problems.front());
        if (v == 0 || db.VS.Empty())
            return Error("no database with a version in " + data.string() + " (--empty starts at version 0)");
        if (const auto fault = DatabaseFault(db))
            return Error("the database in " + data.string() + ": " + *fault);
        // Everything up to its version as one version: what machines with
        // that database have already.
        version = v;
        const std::string n = std::to_string(v);
        auto write = [&](const char* kind, const TextList& list) {
            return WriteFileAtomically(s.Update(n + kind), VersionFile(list.Items()), &why);
        };
        if (!write(".vsx", db.VS) || !write(".vnx", db.VN) ||
            (!db.QSignature.Empty() && !write(".qsb", db.QSignature)) || (!db.VH.Empty() && !write(".vhx", db.VH)) ||
            (!db.QH.Empty() && !write(".qhx", db.QH)))
            return Error(why);
        std::printf("version %s: the %zu virus signatures and %zu system signatures of %s\n", n.c_str(),
                    db.VS.Count(), db.QSignature.Count(), ShownName(data.string()).c_str());
    }
    if (!WriteFileAtomically(s.State("base"), std::to_string(version ? version - 1 : 0) + "\n", &why) ||
        !WriteFileAtomically(s.Update("Version.qsm"), std::to_string(version) + "\r\n", &why))
        return Error(why);
    SyncFolder(s.dir / "Update");
    std::printf("%s: a server folder at version %llu; serve %s as /Update/\n", ShownName(s.dir.string()).c_str(),
                static_cast<unsigned long long>(version), ShownName((s.dir / "Update").string()).c_str());
    return 0;
}

// The signature and hash of a file, computed as the scanner computes them.
struct Signed {
    std::string signature, hash;
};
std::optional<Signed> SignFile(const std::string& path, std::string* why)
{
    using namespace QScan_Module;
    const ScanTarget target(path);
    const FileCrc crc = ReadFileCrc(target);
    if (!crc.ok) {
        *why = path + ": " + (crc.error ? std::strerror(crc.error) : "not a regular file");
        return std::nullopt;
    }
    if (crc.size <= 1) {
        *why = path + ": has " + std::to_string(crc.size) + " bytes; its signature would be every such file's";
        return std::nullopt;
    }
    Signed s{SignatureText(SignatureValue(crc.crc, crc.size)), ReadFileSha256(target, crc.id)};
    if (s.hash.empty()) {
        *why = path + ": changed while it was read";
        return std::nullopt;
    }
    return s;
}

int Add(const Server& s, const std::optional<std::string>& name, const std::vector<std::string>& files)
{
    if (!IsServer(s))
        return Error(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    const bool system = !name;
    std::string stored;
    if (name) {
        const auto form = StoredForm(*name);
        if (name->empty() || !form || name->find('\n') != std::string::npos)
            return Error("the virus name must be one line of text");
        stored = *form;
    }
    Locked locked(s);
    if (!locked.lock.Held())
        return Error("another quarlin-db is at work on " + s.dir.string());
    FinishInterruptedPublish(s);
    // Every file first: one that cannot be read adds none.
    std::vector<Signed> sigs;
    for (const auto& f : files) {
        std::string why;
        const auto sig = SignFile(f, &why);
        if (!sig)
            return Error(why);
        sigs.push_back(*sig);
    }
    const char* sigKind = system ? ".qsb" : ".vsx";
    const char* hashKind = system ? ".qhx" : ".vhx";
    std::vector<std::string> newSigs, newNames, newHashes;
    const auto stagedSigs = StagedLines(s.Next(sigKind));
    const auto stagedHashes = StagedLines(s.Next(hashKind));
    std::unordered_set<std::string> known;
    for (std::size_t k = 0; k < stagedSigs.size() && k < stagedHashes.size(); ++k)
        known.insert(stagedSigs[k] + " " + stagedHashes[k]);
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        if (!known.insert(sigs[i].signature + " " + sigs[i].hash).second) {
            std::printf("%s: in the next version already\n", ShownName(files[i]).c_str());
            continue;
        }
        newSigs.push_back(sigs[i].signature);
        newHashes.push_back(sigs[i].hash);
        newNames.push_back(stored);
        std::printf("%s: %s %s\n", ShownName(files[i]).c_str(), sigs[i].signature.c_str(), sigs[i].hash.c_str());
    }
    std::string why;
    // The names first, the signatures last: an interrupted add leaves no
    // signature without its name (a later add or publish evens them up).
    if ((!system && !AppendStaged(s.Next(".vnx"), newNames, &why)) || !AppendStaged(s.Next(hashKind), newHashes, &why) ||
        !AppendStaged(s.Next(sigKind), newSigs, &why))
        return Error(why);
    return 0;
}

// The published files of a version, as a signature covers them.
std::optional<std::string> PublishedText(const Server& s, std::uint64_t version)
{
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

int Sign(const Server& s, const std::string& keyFile)
{
    if (!IsServer(s))
        return Error(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    const auto key = ReadWholeFile(keyFile, 64 * 1024);
    if (!key)
        return Error("cannot read the key " + keyFile);
    Locked locked(s);
    if (!locked.lock.Held())
        return Error("another quarlin-db is at work on " + s.dir.string());
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    const std::uint64_t version = ReadNumber(s.Update("Version.qsm")).value_or(0);
    std::string why;
    for (std::uint64_t v = base + 1; v <= version; ++v)
        if (!SignVersion(s, v, *key, &why))
            return Error(why);
    SyncFolder(s.dir / "Update");
    std::printf("versions %llu to %llu signed\n", static_cast<unsigned long long>(base + 1),
                static_cast<unsigned long long>(version));
    return 0;
}

int Publish(const Server& s, const std::string& keyFile)
{
    if (!IsServer(s))
        return Error(s.dir.string() + " is not a server folder (quarlin-db init makes one)");
    std::optional<std::string> key;
    if (!keyFile.empty() && !(key = ReadWholeFile(keyFile, 64 * 1024)))
        return Error("cannot read the key " + keyFile);
    std::string why;
    if (key && !update::SignText("", *key, &why))
        return Error("the key " + keyFile + ": " + why);
    Locked locked(s);
    if (!locked.lock.Held())
        return Error("another quarlin-db is at work on " + s.dir.string());
    FinishInterruptedPublish(s);
    std::map<std::string, std::vector<std::string>> next;
    for (const char* kind : kKinds)
        next[kind] = StagedLines(s.Next(kind));
    if (next[".vsx"].empty() && next[".qsb"].empty()) {
        std::printf("nothing to publish (quarlin-db add puts signatures in the next version)\n");
        return 1;
    }
    // An add cut short may have left names or hashes without their
    // signatures: only whole entries go out.
    next[".vnx"].resize(next[".vsx"].size());
    next[".vhx"].resize(next[".vsx"].size());
    next[".qhx"].resize(next[".qsb"].size());
    const auto current = ReadNumber(s.Update("Version.qsm"));
    const std::string n = std::to_string(*current + 1);
    // The files first, each whole or not at all; the version last.
    for (const char* kind : kKinds) {
        const bool system = std::string_view(kind) == ".qsb" || std::string_view(kind) == ".qhx";
        if (system && next[".qsb"].empty()) {
            RemoveFile(s.Update(n + kind)); // left by an earlier attempt
            continue;
        }
        if (!WriteFileAtomically(s.Update(n + kind), VersionFile(next[kind]), &why))
            return Error(why);
    }
    if (key) {
        if (!SignVersion(s, *current + 1, *key, &why))
            return Error(why);
    } else {
        RemoveFile(s.Update(n + ".sig"));
    }
    if (!SyncFolder(s.dir / "Update"))
        return Error("cannot write " + (s.dir / "Update").string() + " to the disk");
    if (!WriteFileAtomically(s.State("publishing"), n + "\n", &why) ||
        !WriteFileAtomically(s.Update("Version.qsm"), n + "\r\n", &why))
        return Error(why);
    SyncFolder(s.dir / "Update");
    FinishInterruptedPublish(s);
    std::printf("version %s: %zu virus signatures, %zu system signatures%s\n", n.c_str(), next[".vsx"].size(),
                next[".qsb"].size(), key ? ", signed" : "");
    return 0;
}

// How a version's list file reads: its entries, and what is wrong with its form.
struct ListFile {
    bool present = false;
    std::vector<std::string> items;
    std::vector<std::string> problems;
};
ListFile ReadList(const fs::path& file)
{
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
    for (std::size_t i = 0; i < text->size(); ++i)
        if (((*text)[i] == '\n' && (i == 0 || (*text)[i - 1] != '\r')) ||
            ((*text)[i] == '\r' && (i + 1 == text->size() || (*text)[i + 1] != '\n'))) {
            l.problems.push_back("has a line end that is not CR LF");
            break;
        }
    if (text->size() >= 2 && text->substr(text->size() - 2) == "\r\n")
        l.problems.push_back("ends with a line end, which adds an empty entry");
    if (text->find('\0') != std::string::npos)
        l.problems.push_back("holds a NUL byte");
    return l;
}

// The public keys of a key file, or nothing with `why`.
std::optional<update::PublicKeys> ReadPublicKeys(const std::string& keyFile, std::string* why)
{
    const auto text = ReadWholeFile(keyFile, 1 << 20);
    auto keys = text ? update::ParsePublicKeys(*text, why) : std::nullopt;
    if (!keys)
        *why = "the key " + keyFile + ": " + (text ? *why : "cannot be read");
    return keys;
}

int Check(const Server& s, const std::string& keyFile)
{
    const auto version = ReadNumber(s.Update("Version.qsm"));
    if (!version)
        return Error(s.Update("Version.qsm").string() + " is missing or holds no whole number");
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    std::optional<update::PublicKeys> keys;
    if (std::string why; !keyFile.empty() && !(keys = ReadPublicKeys(keyFile, &why)))
        return Error(why);
    std::size_t problems = 0;
    auto problem = [&](const std::string& what) {
        ++problems;
        std::printf("%s\n", ShownName(what).c_str());
    };
    std::uint64_t total = 0, totalSystem = 0;
    for (std::uint64_t v = base + 1; v <= *version; ++v) {
        const std::string n = std::to_string(v);
        std::map<std::string, ListFile> files;
        for (const char* kind : kKinds) {
            files[kind] = ReadList(s.Update(n + kind));
            for (const auto& p : files[kind].problems)
                problem(n + kind + ": " + p);
        }
        for (const char* needed : {".vsx", ".vnx"})
            if (!files[needed].present)
                problem(n + needed + ": missing");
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
        for (const char* kind : {".vsx", ".qsb"})
            for (std::size_t i = 0; i < files[kind].items.size(); ++i)
                if (const auto& item = files[kind].items[i]; !item.empty() && !IsSignatureText(item))
                    problem(n + kind + ": entry " + std::to_string(i + 1) + " is not a signature");
        for (const char* kind : {".vhx", ".qhx"})
            for (std::size_t i = 0; i < files[kind].items.size(); ++i)
                if (const auto& item = files[kind].items[i]; !item.empty() && !IsHashText(item))
                    problem(n + kind + ": entry " + std::to_string(i + 1) + " is not a SHA-256");
        if (keys) {
            const auto text = PublishedText(s, v);
            const auto sig = ReadWholeFile(s.Update(n + ".sig"), update::kSignatureFileMax);
            if (!sig)
                problem(n + ".sig: missing");
            else if (!text || !update::VerifySigned(*text, *sig, *keys))
                problem(n + ".sig: does not match the version's files or the key");
        }
        total += files[".vsx"].items.size();
        totalSystem += files[".qsb"].items.size();
    }
    const auto pending = StagedLines(s.Next(".vsx")).size() + StagedLines(s.Next(".qsb")).size();
    std::printf("versions %llu to %llu: %llu virus signatures, %llu system signatures; %zu waiting to be "
                "published; %zu problem%s\n",
                static_cast<unsigned long long>(base + 1), static_cast<unsigned long long>(*version),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(totalSystem), pending, problems,
                problems == 1 ? "" : "s");
    return problems ? 1 : 0;
}

int BuildLocal(const Server& s, const fs::path& out, const std::string& keyFile)
{
    const auto version = ReadNumber(s.Update("Version.qsm"));
    if (!version)
        return Error(s.Update("Version.qsm").string() + " is missing or holds no whole number");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(out, ec)))
        return Error(out.string() + " exists already");
    std::optional<update::PublicKeys> keys;
    if (std::string why; !keyFile.empty() && !(keys = ReadPublicKeys(keyFile, &why)))
        return Error(why);
    // The client's own update, from an empty database to the server's version.
    const fs::path work = out.string() + ".building";
    fs::remove_all(work, ec);
    std::string why;
    if (!MakeFolder(work, &why))
        return Error(why);
    std::vector<update::Downloaded> files;
    const std::uint64_t base = ReadNumber(s.State("base")).value_or(0);
    for (const auto& name : update::DownloadList(base, *version, keys.has_value())) {
        const fs::path body = s.Update(name);
        const bool present = FileLength(body).has_value();
        if (!present && !update::IsOptionalFile(name)) {
            fs::remove_all(work, ec);
            return Error(body.string() + " is missing");
        }
        files.push_back({name, body, !present});
    }
    const bool ok =
        update::ApplyUpdate(ProgramFolder{work}, std::to_string(*version), files, &why, keys ? &*keys : nullptr);
    if (ok && !RenameFile(work / "Data", out, &why)) {
        fs::remove_all(work, ec);
        return Error(why);
    }
    fs::remove_all(work, ec);
    if (!ok)
        return Error(why);
    std::printf("%s: the database at version %llu\n", ShownName(out.string()).c_str(),
                static_cast<unsigned long long>(*version));
    return 0;
}

int Keygen(const fs::path& key)
{
    std::string why;
    const auto pair = update::GenerateKeyPair(&why);
    if (!pair)
        return Error("cannot make a key: " + why);
    const fs::path pub = key.string() + ".pub";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(pub, ec)))
        return Error(pub.string() + " exists already");
    // Never over an existing key, and readable by its owner only from the start.
    const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(key.string() + ": " + std::strerror(errno));
    const bool written = ::write(fd, pair->privatePem.data(), pair->privatePem.size()) ==
                             static_cast<ssize_t>(pair->privatePem.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !WriteFileAtomically(pub, pair->publicPem, &why)) {
        ::unlink(key.c_str());
        return Error(written ? why : key.string() + ": " + std::strerror(errno));
    }
    std::printf("%s: the private key (sign with it: quarlin-db publish DIR --key %s)\n"
                "%s: the public key (copy it to Options/UpdateKey on every machine)\n",
                ShownName(key.string()).c_str(), ShownName(key.string()).c_str(), ShownName(pub.string()).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return UsageError("a command is needed");
    if (args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string command = args[0];
    std::vector<std::string> plain;
    std::string key, from, name;
    bool empty = false, named = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            out = args[++i];
            return true;
        };
        if (a == "--") {
            plain.insert(plain.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--key") {
            if (!value(key))
                return UsageError("--key needs a file");
        } else if (a == "--from") {
            if (!value(from))
                return UsageError("--from needs a database folder");
        } else if (a == "--name") {
            if (!value(name))
                return UsageError("--name needs a virus name");
            named = true;
        } else if (a == "--empty") {
            empty = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + ShownName(a));
        } else {
            plain.push_back(a);
        }
    }
    auto wants = [&](std::size_t least, std::size_t most) { return plain.size() >= least && plain.size() <= most; };
    const Server s{plain.empty() ? fs::path() : fs::path(plain[0])};
    if (command == "init" && wants(1, 1) && !(empty && !from.empty()))
        return Init(s, from, empty);
    if (command == "add" && named && wants(2, SIZE_MAX))
        return Add(s, name, {plain.begin() + 1, plain.end()});
    if (command == "add-system" && !named && wants(2, SIZE_MAX))
        return Add(s, std::nullopt, {plain.begin() + 1, plain.end()});
    if (command == "publish" && wants(1, 1))
        return Publish(s, key);
    if (command == "sign" && wants(1, 1) && !key.empty())
        return Sign(s, key);
    if (command == "check" && wants(1, 1))
        return Check(s, key);
    if (command == "build-local" && wants(2, 2))
        return BuildLocal(s, plain[1], key);
    if (command == "keygen" && wants(1, 1))
        return Keygen(plain[0]);
    return UsageError("unknown command or wrong arguments: " + ShownName(command));
}
