// quarlin-update: brings the signature database up to the update server's
// version, as the window's Update button does, for machines without a
// desktop and for scheduled updates.

#include "store/state_files.h"
#include "ui/event_log.h"
#include "store/shown_text.h"
#include "update/update_engine.h"

#include <QCoreApplication>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qav;

namespace {

constexpr const char* kUsage = "Usage: quarlin-update [--machine | --home DIR] [--server URL]\n"
                               "                      [--timeout SECONDS] [--time-limit SECONDS] [--key FILE]\n"
                               "Brings the signature database up to the update server's version and prints\n"
                               "each state of the update as it is entered.\n"
                               "\n"
                               "  --machine          the machine's database (/var/lib/quarlin-av), as its\n"
                               "                     timer updates it, from the server and keys set in\n"
                               "                     /etc/quarlin-av; run by root, it runs as the owner of\n"
                               "                     that folder (the default for root)\n"
                               "  --home DIR         program folder holding Data/ and Options/ (default:\n"
                               "                     $QUARLIN_HOME, or the program's own folder, or your\n"
                               "                     own database in ~/.local/share/quarlin-av, made\n"
                               "                     from the newest there is when the server has newer)\n"
                               "  --server URL       http://host[:port] or https://host[:port] (default:\n"
                               "                     $QUARLIN_UPDATE_SERVER, else the UpdateServer file of\n"
                               "                     your Options/, else of /etc/quarlin-av)\n"
                               "  --timeout SECONDS  give up when the server sends nothing for this long\n"
                               "                     (default 15); one file may take eight times as long\n"
                               "  --time-limit SECONDS  give up when the whole update takes longer (default:\n"
                               "                     UpdateTimeLimit where the server is set, else 1800)\n"
                               "  --key FILE         take only versions signed by a public key in FILE\n"
                               "                     (default: UpdateKey where the server is set; without\n"
                               "                     a key, versions are taken unsigned)\n"
                               "  --help             show this text\n"
                               "  --version          show the program's and the database's versions\n"
                               "\n"
                               "Exit status: 0 \"Version OK\" or \"Update OK\", 1 \"Update Error\" (the reason\n"
                               "on standard error), 2 usage error, 3 (with --machine) no update server is set.\n";

// Prints the problem followed by the whole usage text on standard error; main returns the 2 as the
// process's exit status for any usage error.
int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-update: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Root updates the machine's database as the folder's owner (the package's
// system user): what comes from the network is never handled as root, and
// the files stay the owner's for the timer's next run.
bool BecomeOwnerOf(const std::filesystem::path& folder, std::string* why)
{
    // lstat does not follow a symbolic link, so a link standing where the folder should be fails
    // the folder test and is refused.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the machine's database folder " + folder.string() +
               " is missing or not a folder (installing the package makes it)";
        return false;
    }
    // Refuses the update rather than going on as root; the message gives the command that hands
    // the folder to the package's user.
    if (st.st_uid == 0) {
        *why = folder.string() + " is root's: its update would handle what comes from the network as root; give it to "
                                 "the package's user (chown -R _quarlin:_quarlin " + folder.string() + ")";
        return false;
    }
    // The order is needed: supplementary groups and the group are changed while the process may
    // still change them, and the user last. The getuid and geteuid checks confirm the switch took,
    // and a setuid(0) that succeeds would mean root can be regained, so it counts as a failure
    // too.
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0 ||
        ::getuid() != st.st_uid || ::geteuid() != st.st_uid || ::setuid(0) == 0) {
        *why = "cannot run as the owner of " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// Parses the options, picks the program folder, drops to the machine folder's owner when root,
// then runs one UpdateEngine in a Qt event loop. Each state goes to standard output, and the exit
// status comes from the engine's finished signal.
int main(int argc, char** argv)
{
    SetEventSource("quarlin-update");
    std::string home, server, key;
    bool machine = false;
    double timeout = 15;
    int timeLimit = 0;
    bool showVersion = false;
    // Every option that takes a value accepts it either as the next argument ("--home DIR") or
    // joined with '=' ("--home=DIR").
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // For "--home=/x" the prefix "--home=" is cut off and out becomes "/x". A bare "--home" as
        // the last argument fails, and so does an empty value in either form.
        auto value = [&](const char* option, std::string& out) {
            const std::string prefix = std::string(option) + "=";
            if (a == option) {
                if (i + 1 >= argc)
                    return false;
                out = argv[++i];
            } else {
                out = a.substr(prefix.size());
            }
            return !out.empty();
        };
        // Matches the option alone or followed by '=': "--timeout=5" matches --timeout, while
        // "--timeoutx" matches nothing and ends in the unknown-argument error.
        auto is = [&](const char* option) { return a == option || a.rfind(std::string(option) + "=", 0) == 0; };
        // --help prints and exits with 0 at once. Arguments before it have already been checked,
        // and those after it are never read.
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            showVersion = true;
        } else if (a == "--machine") {
            machine = true;
        } else if (is("--home")) {
            if (!value("--home", home))
                return UsageError("--home needs a folder");
        } else if (is("--server")) {
            if (!value("--server", server))
                return UsageError("--server needs a URL");
            std::string why;
            // The URL is checked while parsing, so a malformed server is a usage error (status 2)
            // rather than an update error.
            if (!update::ParseServer(server, &why))
                return UsageError(why);
        } else if (is("--key")) {
            if (!value("--key", key))
                return UsageError("--key needs a file");
        } else if (is("--timeout")) {
            std::string t;
            if (!value("--timeout", t))
                return UsageError("--timeout needs a number of seconds");
            // from_chars must consume the whole text: "5s" stops at the 's' and is refused. The
            // negated range test also refuses a NaN, which fails both comparisons.
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), timeout);
            if (ec != std::errc() || end != t.data() + t.size() || !(timeout > 0 && timeout <= 3600))
                return UsageError("--timeout needs a number of seconds from 0 to 3600");
        } else if (is("--time-limit")) {
            std::string t;
            if (!value("--time-limit", t))
                return UsageError("--time-limit needs a number of seconds");
            // Only whole seconds: "1.5" leaves ".5" unread and is refused.
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), timeLimit);
            if (ec != std::errc() || end != t.data() + t.size() || timeLimit < 1 || timeLimit > 86400)
                return UsageError("--time-limit needs a whole number of seconds from 1 to 86400");
        } else {
            return UsageError("unknown argument " + ShownName(a));
        }
    }

    if (machine && !home.empty())
        return UsageError("--machine and --home name different folders: give one");
    const bool installed = ThisInstallation().Installed();
    // With neither --machine nor --home, root on an installed system takes the machine's database,
    // as the usage text says.
    machine = machine || (home.empty() && installed && ::getuid() == 0);
    // --version is answered before any change of user and before any Qt object exists. It uses the
    // same folder choice, but with UserProgramFolder where an update uses MakeUserProgramFolder.
    if (showVersion) {
        const ProgramFolder shown =
            !home.empty() ? ProgramFolder{home} : (machine ? MachineProgramFolder() : UserProgramFolder());
        std::fputs(VersionLines("quarlin-update", shown).c_str(), stdout);
        return 0;
    }
    const ProgramFolder folder =
        !home.empty() ? ProgramFolder{home} : (machine ? MachineProgramFolder() : MakeUserProgramFolder());
    // The switch to the folder's owner happens before QCoreApplication and the engine are created,
    // so no network object exists while still root. It is done only for the installed machine
    // database when the effective user is root.
    if (machine && installed && ::geteuid() == 0) {
        std::string why;
        if (!BecomeOwnerOf(folder.root, &why)) {
            std::fprintf(stderr, "quarlin-update: %s\n", ShownName(why).c_str());
            return 1;
        }
    }
    // The engine's downloads and timers work through this application's event loop.
    QCoreApplication app(argc, argv);
    UpdateEngine engine(folder);
    // Each state is printed on its own line and flushed at once, so a pipe or log reading standard
    // output sees it as the state is entered.
    QObject::connect(&engine, &UpdateEngine::stateChanged, [](UpdateState state) {
        std::printf("%s\n", StateText(state));
        std::fflush(stdout);
    });
    // Starts as failure, so a run that never reports success exits with 1.
    int code = 1;
    QObject::connect(&engine, &UpdateEngine::finished, [&](bool ok) {
        code = ok ? 0 : 1;
        if (!ok)
            std::fprintf(stderr, "quarlin-update: %s\n", ShownName(engine.Error()).c_str());
        // Ends exec, after which main returns the code set just above.
        app.quit();
    });
    UpdateEngine::Settings settings;
    settings.server = ConfiguredServer(folder, server);
    // A machine nobody has pointed at a server yet has nothing to do: the
    // timer's run says so without failing.
    if (machine && installed && !NamesUpdateServer(settings.server)) {
        // Only the installed machine case exits with 3 here. Elsewhere an unset server reaches the
        // engine, whose Start fails, giving 1.
        std::fprintf(stderr, "quarlin-update: no update server is set: write its address (http://host[:port]) in %s\n",
                     ShownName(folder.UpdateSetting("UpdateServer").string()).c_str());
        return 3;
    }
    settings.keyFile = key;
    // From the default --timeout of 15: 15000 ms with no data ends a transfer, and 120000 ms is
    // the most one file may take, the eight times the usage text gives.
    settings.idleTimeoutMs = static_cast<int>(timeout * 1000);
    settings.fileTimeoutMs = static_cast<int>(timeout * 8000);
    // 0 means --time-limit was not given, so the folder's UpdateTimeLimit applies (1800 s when
    // unset, that is 1800000 ms).
    settings.runTimeoutMs = (timeLimit ? timeLimit : ConfiguredTimeLimit(folder)) * 1000;
    engine.Start(settings, LoadVersion(folder));
    // Start can end the run before returning, for example on a bad server or a held lock. finished
    // has then already set code, so the loop is entered only while a run is still under way.
    if (engine.Running())
        app.exec();
    return code;
}
