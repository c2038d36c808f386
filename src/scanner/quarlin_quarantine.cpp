// quarlin-quarantine: lists, restores and deletes what the program moved
// into the user's quarantine.

#include "scanner/file_signature.h"
#include "store/quarantine.h"
#include "store/shown_text.h"
#include "store/state_files.h"
#include "ui/event_log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace qav;

namespace {

// Printed whole to standard output by --help, and to standard error after the reason for each
// usage error.
constexpr const char* kUsage = "Usage: quarlin-quarantine [--home DIR] list\n"
                               "       quarlin-quarantine [--home DIR] restore ID [--to PATH] [--force]\n"
                               "       quarlin-quarantine [--home DIR] delete ID\n"
                               "Lists, restores and deletes the files the program moved into your\n"
                               "quarantine (with \"Move Viruses To Quarantine\" on, or quarlin-scan --quarantine).\n"
                               "\n"
                               "  list           one entry a line: its ID, a tab, when it was moved (UTC), a tab,\n"
                               "                 the virus, a tab, the original path (escaped as the program\n"
                               "                 escapes names)\n"
                               "  restore ID     puts the file back where it was, with its mode and times; a\n"
                               "                 file there now is never replaced, a link on the way never\n"
                               "                 followed\n"
                               "    --to PATH    restores it to PATH instead\n"
                               "    --force      restores it even though it still matches a virus of the\n"
                               "                 database in use\n"
                               "  delete ID      removes the entry for good\n"
                               "  --home DIR     program folder holding Quarantine/ (default: $QUARLIN_HOME, or\n"
                               "                 the folder of this program, or ~/.local/share/quarlin-av)\n"
                               "  --help         show this text\n"
                               "\n"
                               "Exit status: 0 done, 1 not done (the reason on standard error), 2 usage error.\n";

// Prints the reason and then the whole usage text; status 2 is the usage-error status that kUsage
// promises.
int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-quarantine: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// The reason can hold an ID or a path from the command line, so it goes through ShownName and is
// printed escaped the way the list output escapes names.
int Failed(const std::string& why)
{
    std::fprintf(stderr, "quarlin-quarantine: %s\n", ShownName(why).c_str());
    return 1;
}

// Formats seconds since the epoch as UTC, so 0 becomes 1970-01-01T00:00:00Z. The result has 20
// characters, which fits the 32-byte buffer, and gmtime_r writes into the local tm instead of
// shared storage.
std::string Utc(std::int64_t when)
{
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    SetEventSource("quarlin-quarantine");
    std::string home, to;
    bool force = false;
    std::vector<std::string> words;
    // Options and command words can come in any order, so "restore ID --force" and "--force
    // restore ID" parse the same way; every non-option is collected in words.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--home" || a == "--to") {
            // The value must be a following, non-empty argument, so "--to" as the last argument
            // and "--to ''" are both usage errors; the value can still begin with a dash.
            if (i + 1 >= argc || !*argv[i + 1])
                return UsageError(a + " needs a path");
            (a == "--home" ? home : to) = argv[++i];
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not taken as an option because of the size check above, so it ends up
            // as a command word.
            return UsageError("unknown option " + ShownName(a));
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        return UsageError("no command: list, restore or delete");
    const std::string& command = words[0];
    const bool needsId = command == "restore" || command == "delete";
    if (command != "list" && !needsId)
        return UsageError("unknown command " + ShownName(command));
    // list takes exactly one word, while restore and delete take exactly two, so "restore a b" and
    // "list x" are refused here.
    if (words.size() != (needsId ? 2u : 1u))
        return UsageError(needsId ? command + " needs one ID" : "list takes no argument");
    // --to and --force given with list or delete are refused rather than ignored.
    if ((!to.empty() || force) && command != "restore")
        return UsageError("--to and --force go with restore");
    // An ID that IsEntryName rejects is reported like an entry that does not exist, before any
    // quarantine object is built.
    if (needsId && !Quarantine::IsEntryName(words[1]))
        return Failed("no entry " + words[1] + " in the quarantine");

    // An empty home means --home was not given, and UserProgramFolder picks the folder in the
    // order the usage text gives.
    const ProgramFolder folder = home.empty() ? UserProgramFolder() : ProgramFolder{home};
    Quarantine q(folder.root / "Quarantine", QuarantineLimit(folder));
    // Recover runs before any entry is listed, found, deleted or restored.
    q.Recover();
    if (command == "list") {
        for (const QuarantineRecord& r : q.List())
            std::printf("%s\t%s\t%s\t%s\n", r.id.c_str(), Utc(r.when).c_str(), ShownName(r.virus).c_str(),
                        ShownName(r.originalPath).c_str());
        // Gives status 1 when standard output cannot be flushed (a closed pipe or a full disk), so
        // a cut-off list does not count as done.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const std::string& id = words[1];
    // The entry is looked up before Delete or Restore runs, so its original path and virus name
    // are still at hand for the event-log line.
    const auto entry = q.Find(id);
    if (!entry)
        return Failed("no entry " + id + " in the quarantine");
    std::string why;
    if (command == "delete") {
        if (!q.Delete(id, &why))
            return Failed(why);
        LogQuarantine("deleted", id, entry->originalPath, entry->virus);
        return 0;
    }
    // A file that still matches a virus of the database in use goes back
    // only when asked for in so many words.
    if (!force) {
        // The database is loaded and indexed only for a restore without --force; with --force the
        // stored content is never checked.
        SignatureDatabase db;
        LoadDatabase(folder, db);
        db.BuildIndexes();
        // The check reads the stored copy at ContentOf(id), not whatever now lies at the original
        // path.
        const QScan_Module::Verdict v = QScan_Module::VerdictOfFile(q.ContentOf(id).string(), db);
        if (v.kind == QScan_Module::SignatureKind::Virus)
            return Failed("entry " + id + " still matches the virus " + v.virusName +
                          ": give --force to restore it anyway");
    }
    // A relative --to is made absolute against the current working directory before Restore sees
    // it.
    if (!to.empty() && to[0] != '/') {
        std::error_code ec;
        to = std::filesystem::absolute(to, ec).string();
    }
    std::string where;
    if (!q.Restore(id, to, &why, &where))
        return Failed(why);
    // where is the path Restore actually wrote to, either the original path or the --to target; it
    // is both logged and printed escaped.
    LogQuarantine("restored", id, where, entry->virus);
    std::printf("%s\n", ShownName(where).c_str());
    return 0;
}
