// quarlin-execguard: holds each start of a program until it is decided by the
// program list of the user starting it, as that user's Quarlin Anti-Virus
// sent it: listed programs other than "True" never start, and with "Ask
// Before Unknown Programs Start" on, the user is asked about the others
// first. A known virus never starts, whatever its name and for every user:
// each program file is judged by what it holds against the machine's
// database. Runs as root, started by systemd (quarlin-execguard.service).

#include "execguard/linux/helper.h"
#include "store/program_folder.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace qav::execguard;

namespace {

// Printed to stdout on --help (exit 0), and to stderr after each usage error (exit 2).
constexpr const char* kUsage =
    "Usage: quarlin-execguard [--socket PATH] [--deadline SECONDS] [--database DIR]\n"
    "                         [--cache DIR] [--content-limit BYTES] [--no-content]\n"
    "                         [--fail-closed] [--test-root DIR [--test-loader PATH]]\n"
    "                         [--test-settle MS]\n"
    "Holds each start of a program until the lists of the user starting it decide\n"
    "it (the user's Quarlin Anti-Virus sends them); a known virus never starts, for\n"
    "anybody. Runs as root, under systemd.\n"
    "\n"
    "  --socket PATH       where the users' programs connect (default\n"
    "                      /run/quarlin-av/execguard.sock)\n"
    "  --deadline SECONDS  how long a start may wait for the user's answer\n"
    "                      (default 20); then it goes on\n"
    "  --database DIR      judge what program files hold against the database in\n"
    "                      DIR (default: the machine's, the newer of\n"
    "                      /var/lib/quarlin-av/Data and the one the package ships),\n"
    "                      read again when an update replaces it\n"
    "  --cache DIR         remember program files' signatures in DIR (default:\n"
    "                      /var/cache/quarlin-av when installed, else nowhere)\n"
    "  --content-limit BYTES  files larger than this start first and are read\n"
    "                      after, up to 4 GiB (default 67108864)\n"
    "  --no-content        judge by the lists alone\n"
    "  --fail-closed       refuse a start that cannot be judged in time (a read\n"
    "                      longer than 3 seconds, a file over 4 GiB, a user past\n"
    "                      the bounds, a file not read), and read every program\n"
    "                      file before it starts (default: as /etc/quarlin-av/\n"
    "                      ExecGuardFailure says when installed, else they start)\n"
    "  --test-root DIR     watch only the filesystem that holds DIR and those\n"
    "                      mounted below it (for tests)\n"
    "  --test-loader PATH  take PATH as the machine's program loader (for tests;\n"
    "                      default: the loader this program names)\n"
    "  --test-settle MS    remember what a read found of a file left alone MS\n"
    "                      milliseconds before it (for tests; default 2000)\n"
    "  --help              show this text\n"
    "  --version           show the program's version\n";

// What the machine's setting says: "closed" or "open", on its first line
// that is neither empty nor a comment ("#").
bool FailsClosedBySetting(const std::filesystem::path& settings)
{
    // "re" opens for reading with close-on-exec. A missing or unreadable file means failing open.
    std::FILE* f = std::fopen((settings / "ExecGuardFailure").c_str(), "re");
    if (!f)
        return false;
    std::string value;
    char line[256];
    // Stops at the first line giving a value, after 64 lines, or at end of file. A line over 255
    // characters is read in pieces, each counted as a line.
    for (int lines = 0; lines < 64 && value.empty() && std::fgets(line, sizeof line, f); ++lines) {
        std::string_view v(line);
        // Trailing newline, CR, spaces and tabs go, then leading blanks. So "  closed \r\n"
        // becomes "closed".
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        // A line is a comment only when "#" is its first non-blank character.
        if (!v.empty() && v.front() != '#')
            value = v;
    }
    std::fclose(f);
    if (value == "closed")
        return true;
    // Any other value fails open. The warning appears only when a value was found, so an empty or
    // all-comment file is open silently.
    if (value != "open" && !value.empty())
        std::fprintf(stderr, "quarlin-execguard: ExecGuardFailure says neither \"open\" nor \"closed\": open\n");
    return false;
}

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-execguard: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    HelperOptions options;
    bool cacheGiven = false, failGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument, advancing i so the loop skips it. Fails when no argument
        // follows or when it is empty.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return !out.empty();
        };
        std::string v;
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("quarlin-execguard %s\n", QAV_VERSION);
            return 0;
        } else if (a == "--socket") {
            if (!value(options.socket))
                return UsageError("--socket needs a path");
        } else if (a == "--test-root") {
            if (!value(options.testRoot))
                return UsageError("--test-root needs a folder");
        } else if (a == "--test-loader") {
            // The path must also start with "/".
            if (!value(options.loader) || options.loader.empty() || options.loader[0] != '/')
                return UsageError("--test-loader needs an absolute path");
        } else if (a == "--database") {
            if (!value(options.database))
                return UsageError("--database needs a folder");
        } else if (a == "--cache") {
            if (!value(options.cache))
                return UsageError("--cache needs a folder");
            // Marks an explicit --cache, so the installed default below does not replace it.
            cacheGiven = true;
        } else if (a == "--no-content") {
            options.content = false;
        } else if (a == "--fail-closed") {
            options.failClosed = true;
            // Marks an explicit --fail-closed, so the machine's setting is not read. No flag
            // forces failing open.
            failGiven = true;
        } else if (a == "--content-limit") {
            if (!value(v))
                return UsageError("--content-limit needs a number of bytes");
            // The whole text must be a number: "64M" stops at "M" and is rejected. A value out of
            // the type's range gives result_out_of_range.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), options.contentLimit);
            if (ec != std::errc() || end != v.data() + v.size())
                return UsageError("--content-limit needs a number of bytes");
        } else if (a == "--test-settle") {
            unsigned ms = 0;
            if (!value(v))
                return UsageError("--test-settle needs a number of milliseconds");
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (ec != std::errc() || end != v.data() + v.size())
                return UsageError("--test-settle needs a number of milliseconds");
            options.settle = std::chrono::milliseconds(ms);
        } else if (a == "--deadline") {
            double seconds = 0;
            if (!value(v))
                return UsageError("--deadline needs a number of seconds");
            // Parses a decimal such as "2.5", which becomes 2500 ms. The negated test also rejects
            // nan, which from_chars accepts, and inf fails the upper bound of 600.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
            if (ec != std::errc() || end != v.data() + v.size() || !(seconds > 0 && seconds <= 600))
                return UsageError("--deadline needs a number of seconds from 0 to 600");
            options.deadlineMs = static_cast<int>(seconds * 1000);
        } else {
            // Any unrecognised argument ends the program before anything runs.
            return UsageError("unknown argument " + a);
        }
    }
    // Installed for the machine, signatures are remembered where systemd
    // keeps the service's cache (CacheDirectory=).
    const qav::Installation installed = qav::ThisInstallation();
    // Installation defaults are applied after parsing, so flags given on the command line win.
    if (!cacheGiven && installed.Installed())
        options.cache = "/var/cache/quarlin-av";
    if (!failGiven && installed.Installed())
        options.failClosed = FailsClosedBySetting(installed.settings);
    // Not being root only warns; the helper still runs.
    if (::geteuid() != 0)
        std::fprintf(stderr, "quarlin-execguard: not running as root: program starts cannot be watched\n");
    // The exit status is whatever RunHelper returns.
    return RunHelper(options);
}
