// quarlin-db: keeps an update server's folder (publish/server_folder.h); this
// is its command line.

#include "publish/server_folder.h"
#include "store/shown_text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace qav;
namespace fs = std::filesystem;

namespace {

// Printed whole to stdout for --help, and to stderr after every usage error.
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

// Reports what was wrong, then the full usage, and gives 2, the exit status the usage text lists
// for usage errors.
int UsageError(const std::string& what)
{
    std::fprintf(stderr, "quarlin-db: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// The Say callback the publish commands report through: each call prints one line on stdout.
void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
}

// Turns a command's Result into the exit status by returning its status as a number, so the exit
// codes in the usage text rest on the numeric values of Result's statuses; only a failure prints
// its error, on stderr and through ShownName.
int Ended(const publish::Result& r)
{
    if (r.status == publish::Result::Failed)
        std::fprintf(stderr, "quarlin-db: %s\n", ShownName(r.error).c_str());
    return r.status;
}

} // namespace

// The first argument names the command; options may come anywhere after it, and every other
// argument is plain, the first of them being DIR (or KEY for keygen). A command runs only when its
// plain count and options match its usage line; anything else ends in a usage error.
int main(int argc, char** argv)
{
    // argv[0], the program's own name, is left out.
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
        // Takes the following argument as the option's value and skips over it; with no next
        // argument, or an empty one, it fails and i stays put.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            out = args[++i];
            return true;
        };
        // "--" ends the options: everything after it is plain, even if it starts with '-'.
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
    // True when the number of plain arguments lies in [least, most]; SIZE_MAX leaves the top open,
    // as for FILE....
    auto wants = [&](std::size_t least, std::size_t most) { return plain.size() >= least && plain.size() <= most; };
    // An empty path only when there are no plain arguments, which every command below rejects, so
    // no command works on it.
    const publish::Server s{plain.empty() ? fs::path() : fs::path(plain[0])};
    // --empty and --from together are refused, since an empty start has no database to read.
    if (command == "init" && wants(1, 1) && !(empty && !from.empty()))
        return Ended(publish::Init(s, from, empty, Say));
    // add needs --name, and add-system refuses it; the plain arguments after DIR are the files to
    // sign.
    if (command == "add" && named && wants(2, SIZE_MAX))
        return Ended(publish::Add(s, name, {plain.begin() + 1, plain.end()}, Say));
    if (command == "add-system" && !named && wants(2, SIZE_MAX))
        return Ended(publish::Add(s, std::nullopt, {plain.begin() + 1, plain.end()}, Say));
    if (command == "publish" && wants(1, 1))
        return Ended(publish::Publish(s, key, Say));
    // Unlike publish, sign does nothing without a private key, so --key is required here.
    if (command == "sign" && wants(1, 1) && !key.empty())
        return Ended(publish::Sign(s, key, Say));
    if (command == "check" && wants(1, 1))
        return Ended(publish::Check(s, key, Say));
    if (command == "build-local" && wants(2, 2))
        return Ended(publish::BuildLocal(s, plain[1], key, Say));
    // keygen takes no DIR: its one plain argument is the key file to write.
    if (command == "keygen" && wants(1, 1))
        return Ended(publish::Keygen(plain[0], Say));
    // Reached also by a known command given the wrong arguments or options.
    return UsageError("unknown command or wrong arguments: " + ShownName(command));
}
