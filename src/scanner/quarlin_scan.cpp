// quarlin-scan: scans files and folder trees against the signature database
// and prints the scan log. It never deletes or changes a file; with
// --quarantine it moves each virus found into the user's quarantine.

#include "process/process_control.h"
#include "scanner/collect.h"
#include "scanner/scan_pool.h"
#include "scanner/scan_report.h"
#include "scanner/signature.h"
#include "scanner/wildcard.h"
#include "store/scan_log.h"
#include "store/state_files.h"
#include "ui/event_log.h"
#include "store/shown_text.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace qav;

namespace {

// Printed whole by --help on standard output, and after each usage error on standard error.
constexpr const char* kUsage = "Usage: quarlin-scan [--home DIR] [--all] [--size-limit] [--executables]\n"
                               "                   [--quarantine] [--cache DIR | --no-cache] PATH...\n"
                               "       quarlin-scan [--home DIR] [--all] [--size-limit] [--quarantine]\n"
                               "                   [--cache DIR | --no-cache] --running\n"
                               "Scans the *.exe and *.com files under each folder PATH (a file PATH is\n"
                               "scanned whatever its name), or with --running the program files of the\n"
                               "running processes, against the signature database and prints the scan log.\n"
                               "Where the database confirms a signature by the file's SHA-256 (Data/VHash.qsm,\n"
                               "Data/QHash.qsm), a file whose signature matches but whose content differs is\n"
                               "no virus: a line on standard error says so.\n"
                               "\n"
                               "  --home DIR     program folder holding Data/ (default: $QUARLIN_HOME, or\n"
                               "                 the folder of this program, or the newest of the\n"
                               "                 machine's, the shipped and your own database)\n"
                               "  --running      scan the running programs (each process by its name)\n"
                               "  --all          log every file, not only viruses\n"
                               "  --size-limit   do not scan files larger than 1000000 bytes\n"
                               "  --executables  under a folder, also scan every other program file: one\n"
                               "                 with an execute bit, or an ELF, PE or #! script header\n"
                               "  --quarantine   move each virus found into your quarantine (Quarantine/\n"
                               "                 of the program folder; see quarlin-quarantine)\n"
                               "  --cache DIR    remember signatures in DIR (default: ~/.cache/quarlin-av):\n"
                               "                 a file unchanged since a scan read it is not read again\n"
                               "  --no-cache     read every file, remember nothing\n"
                               "  --cache-settle MS  remember only files left alone MS milliseconds\n"
                               "                 before they were read (default: 2000)\n"
                               "  --help         show this text\n"
                               "  --version      show the program's and the database's versions\n"
                               "\n"
                               "Exit status: 0 no virus found and every file read, 1 a virus found, 2 usage\n"
                               "or database error, or the log could not be written, 3 no virus found but a\n"
                               "file or folder could not be read (logged as \"Result: Error\" with --all).\n";

// Prints the reason followed by the usage text; status 2 matches the exit statuses listed in
// kUsage.
int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-scan: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Collects log lines in one buffer and writes them in large chunks. Once a write fails, the first
// error is kept and later output is dropped, so main can report it once at the end.
class Output {
public:
    void Line(std::string_view s)
    {
        // Lines end as lines do here, so that grep and friends read them.
        buf_.append(s);
        buf_ += '\n';
        // 1 << 16 is 65536 bytes; once the buffer grows past that it is written out, which keeps
        // memory bounded on long scans.
        if (buf_.size() > 1 << 16)
            Flush();
    }
    // False once anything could not be written (a full disk, a closed pipe).
    bool Flush()
    {
        // After the first failure nothing more is written. A failure that leaves errno at 0 is
        // recorded as EIO, so Error() is never 0 after a failure.
        if (error_ == 0 &&
            (std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size() || std::fflush(stdout) != 0))
            error_ = errno ? errno : EIO;
        // The buffer is cleared on failure too, so lines dropped after an error do not pile up.
        buf_.clear();
        return error_ == 0;
    }
    int Error() const { return error_; }

private:
    std::string buf_;
    int error_ = 0;
};

// The file or folder name goes through ShownName, so odd bytes in it are printed escaped like the
// log's names.
void CannotRead(const std::string& path, int error, const char* what)
{
    std::fprintf(stderr, "quarlin-scan: cannot read %s %s: %s\n", what, ShownName(path).c_str(), std::strerror(error));
}

} // namespace

int main(int argc, char** argv)
{
    SetEventSource("quarlin-scan");
    std::string home;
    bool all = false, sizeLimit = false, running = false, showVersion = false, executables = false;
    QuarantineSettings quarantine;
    bool useCache = true;
    std::string cacheFolder;
    std::chrono::nanoseconds settle = kSettleWindow;
    std::vector<std::string> args;
    // After "--", every argument is a path, even one that starts with a dash.
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // is() accepts the bare option or the option followed by "=": is("--home") holds for
        // "--home" and "--home=/x", but not for "--homely".
        auto is = [&](const char* option) { return a == option || a.rfind(std::string(option) + "=", 0) == 0; };
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && a == "--version") {
            showVersion = true;
        } else if (options && a == "--all") {
            all = true;
        } else if (options && a == "--size-limit") {
            sizeLimit = true;
        } else if (options && a == "--executables") {
            executables = true;
        } else if (options && a == "--running") {
            running = true;
        } else if (options && a == "--quarantine") {
            quarantine.on = true;
        } else if (options && a == "--no-cache") {
            useCache = false;
        } else if (options && (is("--cache") || is("--home"))) {
            // --home DIR, --home=DIR; the same for --cache.
            const std::string option = a.substr(0, a.find('='));
            std::string& value = option == "--cache" ? cacheFolder : home;
            if (a == option) {
                if (i + 1 >= argc)
                    return UsageError(option + " needs a folder");
                value = argv[++i];
            } else {
                value = a.substr(option.size() + 1);
            }
            // An empty value is refused in both forms, "--home=" and "--home ''".
            if (value.empty())
                return UsageError(option + " needs a folder");
        } else if (options && a == "--cache-settle") {
            // Only the separate-argument form exists here. from_chars must use up the whole
            // argument: "2000" passes, while "2s", a missing argument (an empty string) or a
            // number beyond unsigned range fail.
            unsigned ms = 0;
            const char* v = i + 1 < argc ? argv[++i] : "";
            const auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
            if (ec != std::errc() || *end != 0)
                return UsageError("--cache-settle needs a number of milliseconds");
            settle = std::chrono::milliseconds(ms);
        } else if (options && a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + ShownName(a));
        } else {
            args.push_back(a);
        }
    }
    // --version is handled before the PATH checks, so no path is needed or checked with it.
    if (showVersion) {
        const ProgramFolder shown = home.empty() ? UserProgramFolder() : ProgramFolder{home};
        std::fputs(VersionLines("quarlin-scan", shown).c_str(), stdout);
        return 0;
    }
    if (running && !args.empty())
        return UsageError("--running scans the running programs: give no PATH");
    if (!running && args.empty())
        return UsageError("no file or folder to scan");
    // Every PATH is checked before the database loads, so one missing path ends the run with
    // status 2 before anything is scanned.
    for (const auto& a : args) {
        struct stat st {};
        if (::stat(a.c_str(), &st) != 0) {
            std::fprintf(stderr, "quarlin-scan: %s: %s\n", ShownName(a).c_str(), std::strerror(errno));
            return 2;
        }
    }

    // The newest database there is: the machine's, the shipped one, or the
    // user's own after the user's updates.
    const ProgramFolder folder = home.empty() ? UserProgramFolder() : ProgramFolder{home};
    const std::filesystem::path data = folder.Database();
    // The quarantine's folder and limit are set even without --quarantine, because the folder walk
    // below also uses the folder.
    quarantine.folder = folder.root / "Quarantine";
    quarantine.limit = QuarantineLimit(folder);
    SignatureDatabase db;
    // Each entry gives a database file, the list it fills and whether it is required. VBase.qsm
    // and VNames.qsm must load; the other three may be unreadable and are then skipped.
    for (auto [name, list, needed] : {std::tuple{"VBase.qsm", &db.VS, true}, std::tuple{"VNames.qsm", &db.VN, true},
                                      std::tuple{"QSignature.qsm", &db.QSignature, false},
                                      std::tuple{"VHash.qsm", &db.VH, false}, std::tuple{"QHash.qsm", &db.QH, false}}) {
        ReadStatus status = ReadStatus::Ok;
        // A load failure other than an unreadable optional file ends the run with status 2, for
        // example a VHash.qsm that is too large.
        if (LoadItems(data / name, *list, &status) || (!needed && status == ReadStatus::Unreadable))
            continue;
        std::fprintf(
            stderr, "quarlin-scan: the signature database file %s %s\n", ShownName((data / name).string()).c_str(),
            status == ReadStatus::TooLarge ? ("is larger than " + std::to_string(kListFileMax >> 20) + " MB").c_str()
                                           : "cannot be read");
        return 2;
    }
    // A fault DatabaseFault reports is only a warning: the scan goes on with the database as
    // loaded.
    if (const auto fault = DatabaseFault(db))
        std::fprintf(stderr, "quarlin-scan: warning: %s in %s\n", fault->c_str(),
                     ShownName(data.string()).c_str());
    // The indexes are built once, after every list is loaded and before the first lookup.
    db.BuildIndexes();

    using namespace QScan_Module;
    if (useCache) {
        // Without --cache the user's cache folder is used. Text from SetAside is reported on
        // standard error, and the scan still goes on with the cache.
        auto cache = std::make_shared<SignatureCache>(cacheFolder.empty() ? UserCacheFolder()
                                                                          : std::filesystem::path(cacheFolder),
                                                    SignatureCache::kDefaultEntries, settle);
        if (!cache->SetAside().empty())
            std::fprintf(stderr, "quarlin-scan: %s\n", ShownName(cache->SetAside()).c_str());
        // The cache is installed for the whole process, and SignatureCacheInUse hands it back at
        // the end for Flush.
        UseSignatureCache(std::move(cache));
    }
    const ScanCommand command = running ? ScanCommand::Running : ScanCommand::Drive;
    std::vector<ScanTarget> files;
    std::vector<std::string> names;
    if (running) {
        // Each process's program file, when it is still there; the name is the process's.
        auto control = MakeProcessControl();
        TextList SL, SL2;
        std::vector<std::uint64_t> started;
        // SL, SL2 and started are read by the same index: a process's name, the text of its pid,
        // and the start time that goes with the pid to ProcessFilePath.
        XModule::ListProcesses(*control, SL, SL2, &started);
        for (std::size_t i = 0; i < SL.Count(); ++i) {
            const auto pid = ParsePid(SL2.Item(i));
            // A process whose pid text does not parse gets an empty path, so files and names stay
            // aligned by index.
            files.emplace_back(pid ? control->ProcessFilePath(ProcessRef(*pid, started[i])) : std::string());
            names.push_back(SL.Item(i));
        }
    }
    Output out;
    // The header comes first, before any file's block.
    out.Line(kLogHeader);
    std::size_t viruses = 0;
    auto lines = [&](const std::vector<std::string>& block) {
        for (const auto& l : block)
            out.Line(l);
    };
    // Files are scanned as the walk finds them, a batch at a time, so memory
    // stays bounded however many files a tree holds; the log keeps the
    // walk's order.
    std::size_t scanned = 0;
    std::size_t notRead = 0; // files and folders that are there and could not be read
    // scanned counts every target handed in, including files over the size limit and files that
    // could not be read.
    auto scanBatch = [&](const std::vector<ScanTarget>& files) {
        scanned += files.size();
        ScanInOrder(files, sizeLimit, [&](std::size_t i, const FileResult& r) {
            // A process with no program file is shown by its name; any other target is shown by
            // its path.
            const std::string name = ShownName(files[i].path.empty() ? names[i] : files[i].path);
            if (running && files[i].path.empty()) {
                if (LogsBlock(command, FileOutcome::NoPath, all))
                    lines(FileBlock(name, FileOutcome::NoPath, {}));
                return;
            }
            if (r.error)
                CannotRead(files[i].path, r.error, "file");
            notRead += NotRead(r.error); // under the size limit too: its size could not even be read
            // A file over the size limit gets an empty Verdict and no lookup. The lambda is called
            // only when a match needs the SHA-256; it reads the file with r.id, the identity of
            // what was read.
            const Verdict verdict = r.overLimit ? Verdict{} : LookupVerdict(r.signature, db, [&] {
                return ReadFileSha256(files[i], r.id);
            });
            // A signature matched but the hash says otherwise: this is reported on standard error
            // and in the event log, and the outcome still comes from verdict.kind.
            if (!verdict.contentDiffers.empty()) {
                std::fprintf(stderr, "quarlin-scan: %s: signature matched, content differs (not %s)\n",
                             ShownName(files[i].path).c_str(), ShownName(verdict.contentDiffers).c_str());
                LogContentDiffers(running ? names[i] : FNX(files[i].path), files[i].path, verdict.contentDiffers);
            }
            // Over the limit always means NotScanned, whatever the signature.
            const FileOutcome outcome = r.overLimit ? FileOutcome::NotScanned : OutcomeOf(verdict.kind);
            viruses += outcome == FileOutcome::Virus;
            // Without --quarantine the detection is logged here with the action "none"; with it,
            // LogRemoval logs it below through detected.
            if (outcome == FileOutcome::Virus && !quarantine.on)
                LogDetection(running ? names[i] : FNX(files[i].path), files[i].path, verdict.virusName, "none");
            // LogsBlock decides from the command, the outcome and --all whether this file's block
            // is printed.
            if (LogsBlock(command, outcome, all))
                lines(FileBlock(name, outcome, ShownName(verdict.virusName)));
            if (outcome == FileOutcome::Virus && quarantine.on) {
                // Only the very file that was read, in the folder it was read in.
                QuarantineRecord about;
                about.virus = verdict.virusName;
                about.signature = r.signature;
                about.by = "quarlin-scan";
                const Removal removal = RemoveScannedFile(files[i], r.id, quarantine, std::move(about));
                // The action line follows the file's block in the log.
                out.Line(RemovalAction(removal.result));
                const Detected detected{running ? names[i] : FNX(files[i].path), verdict.virusName};
                // A non-empty stays text is also printed on standard error.
                if (const std::string stays = LogRemoval(removal, files[i].path, &detected); !stays.empty())
                    std::fprintf(stderr, "quarlin-scan: %s\n", stays.c_str());
            }
        });
    };
    // With --running, args is empty, so the loop below adds nothing and the last scanBatch call
    // gets an empty batch.
    if (running)
        scanBatch(files);
    // 4096 targets per batch: the batch is scanned as soon as it reaches this size, which bounds
    // memory on large trees.
    constexpr std::size_t kBatch = 4096;
    std::vector<ScanTarget> batch;
    for (const auto& given : args) {
        // Each file's full path goes to the log, so that two of one name in
        // different folders can be told apart.
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(given, ec);
        // When absolute fails, the path is used as given.
        const std::string a = ec ? given : full.string();
        struct stat st {};
        // A folder is walked for *.exe and *.com. Anything else, including a path that stat no
        // longer finds, goes straight into the batch, whatever its name.
        if (::stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            QScan_Module::FileWalker walker(a, "*.exe;*.com");
            if (executables)
                walker.AlsoExecutables();
            // When Identity gives the quarantine folder's device and inode, they are handed to
            // Skip for this walk.
            if (std::uint64_t device = 0, inode = 0; Quarantine(quarantine.folder).Identity(&device, &inode))
                walker.Skip(device, inode);
            walker.OnUnreadable([&](const std::string& folder, int error) {
                CannotRead(folder, error, "folder");
                notRead += NotRead(error);
            });
            // Step appends what it finds to batch. A remainder under 4096 carries over to the next
            // PATH and to the final scanBatch call, so files from several arguments can share one
            // batch.
            while (walker.Step(batch))
                if (batch.size() >= kBatch) {
                    scanBatch(batch);
                    batch.clear();
                }
        } else {
            batch.emplace_back(a);
        }
    }
    // Scans whatever is left over, possibly nothing at all.
    scanBatch(batch);
    // The closing lines give the number of targets handed in and the number of viruses found.
    lines(ClosingLines(command, scanned, viruses));
    // The cache is written out before the log's last flush, even if that flush fails.
    if (const auto cache = SignatureCacheInUse())
        cache->Flush();
    // A log that could not be written gives status 2, ahead of a virus found or an unreadable
    // file.
    if (!out.Flush()) {
        std::fprintf(stderr, "quarlin-scan: cannot write the scan log: %s\n", std::strerror(out.Error()));
        return 2;
    }
    // A scan that missed something says so where scripts and timers look;
    // a virus found is the more urgent news.
    if (notRead)
        std::fprintf(stderr, "quarlin-scan: %zu file(s) or folder(s) could not be read: not scanned\n", notRead);
    // A virus outranks files that could not be read: viruses 1 with notRead 2 gives 1, and viruses
    // 0 with notRead 2 gives 3.
    return viruses ? 1 : notRead ? 3 : 0;
}
