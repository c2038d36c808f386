// quarlin-update: brings the signature database up to the update server's
// version, as the window's Update button does, for machines without a
// desktop and for scheduled updates.

#include "store/state_files.h"
#include "ui/event_log.h"
#include "store/shown_text.h"
#include "update/update_engine.h"

#include <QCoreApplication>

#include <charconv>
#include <cstdio>
#include <string>

using namespace qav;

namespace {

constexpr const char* kUsage = "Usage: quarlin-update [--home DIR] [--server URL] [--timeout SECONDS]\n"
                               "                      [--time-limit SECONDS] [--key FILE]\n"
                               "Brings the signature database up to the update server's version and prints\n"
                               "each state of the update as it is entered.\n"
                               "\n"
                               "  --home DIR         program folder holding Data/ and Options/ (default:\n"
                               "                     $QUARLIN_HOME, or the program's own folder, or your\n"
                               "                     copy of it in ~/.local/share/quarlin-av where you\n"
                               "                     cannot write it)\n"
                               "  --server URL       http://host[:port] or https://host[:port] (default:\n"
                               "                     $QUARLIN_UPDATE_SERVER, else Options/UpdateServer)\n"
                               "  --timeout SECONDS  give up when the server sends nothing for this long\n"
                               "                     (default 15); one file may take eight times as long\n"
                               "  --time-limit SECONDS  give up when the whole update takes longer (default:\n"
                               "                     Options/UpdateTimeLimit, else 1800)\n"
                               "  --key FILE         take only versions signed by a public key in FILE\n"
                               "                     (default: Options/UpdateKey where it exists; without\n"
                               "                     a key, versions are taken unsigned)\n"
                               "  --help             show this text\n"
                               "  --version          show the program's and the database's versions\n"
                               "\n"
                               "Exit status: 0 \"Version OK\" or \"Update OK\", 1 \"Update Error\" (the reason\n"
                               "on standard error), 2 usage error.\n";

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-update: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    SetEventSource("quarlin-update");
    std::string home, server, key;
    double timeout = 15;
    int timeLimit = 0;
    bool showVersion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
        auto is = [&](const char* option) { return a == option || a.rfind(std::string(option) + "=", 0) == 0; };
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            showVersion = true;
        } else if (is("--home")) {
            if (!value("--home", home))
                return UsageError("--home needs a folder");
        } else if (is("--server")) {
            if (!value("--server", server))
                return UsageError("--server needs a URL");
            std::string why;
            if (!update::ParseServer(server, &why))
                return UsageError(why);
        } else if (is("--key")) {
            if (!value("--key", key))
                return UsageError("--key needs a file");
        } else if (is("--timeout")) {
            std::string t;
            if (!value("--timeout", t))
                return UsageError("--timeout needs a number of seconds");
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), timeout);
            if (ec != std::errc() || end != t.data() + t.size() || !(timeout > 0 && timeout <= 3600))
                return UsageError("--timeout needs a number of seconds from 0 to 3600");
        } else if (is("--time-limit")) {
            std::string t;
            if (!value("--time-limit", t))
                return UsageError("--time-limit needs a number of seconds");
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), timeLimit);
            if (ec != std::errc() || end != t.data() + t.size() || timeLimit < 1 || timeLimit > 86400)
                return UsageError("--time-limit needs a whole number of seconds from 1 to 86400");
        } else {
            return UsageError("unknown argument " + ShownName(a));
        }
    }

    if (showVersion) {
        const ProgramFolder shown{home.empty() ? ProgramFolderInUse() : std::filesystem::path(home)};
        std::fputs(VersionLines("quarlin-update", shown).c_str(), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    const ProgramFolder folder{home.empty() ? WritableProgramFolder() : std::filesystem::path(home)};
    UpdateEngine engine(folder);
    QObject::connect(&engine, &UpdateEngine::stateChanged, [](UpdateState state) {
        std::printf("%s\n", StateText(state));
        std::fflush(stdout);
    });
    int code = 1;
    QObject::connect(&engine, &UpdateEngine::finished, [&](bool ok) {
        code = ok ? 0 : 1;
        if (!ok)
            std::fprintf(stderr, "quarlin-update: %s\n", ShownName(engine.Error()).c_str());
        app.quit();
    });
    UpdateEngine::Settings settings;
    settings.server = ConfiguredServer(folder, server);
    settings.keyFile = key;
    settings.idleTimeoutMs = static_cast<int>(timeout * 1000);
    settings.fileTimeoutMs = static_cast<int>(timeout * 8000);
    settings.runTimeoutMs = (timeLimit ? timeLimit : ConfiguredTimeLimit(folder)) * 1000;
    engine.Start(settings, LoadVersion(folder));
    if (engine.Running())
        app.exec();
    return code;
}
