// Clean files taken for viruses by chance: a database of 1,000,000 random
// signatures, each with a random SHA-256, scanned over a real tree (every
// regular file under /usr, or the folder given) with and without the
// hashes: the number of files reported as viruses and the scan time of each.
// Then quarlin-db adding 10,000 files and publishing 100,000 signatures.
//
//     build/bench/bench_false_positives [TREE]

#include "scanner/collect.h"
#include "scanner/file_signature.h"
#include "scanner/scan_pool.h"
#include "scanner/signature.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace qav;
using namespace qav::QScan_Module;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Wall-clock seconds from `since` to now, taken on the steady clock so a change to the system
// clock cannot skew a pass.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One scan pass: how long it took, how many files got a Virus verdict, and how many times a
// verdict asked for a file's SHA-256.
struct Pass {
    double seconds = 0;
    std::size_t viruses = 0, hashReads = 0;
};

// Scans every target once against `db` and times the whole pass, lookups included; every pass uses
// the same file list, so passes differ only by the database.
Pass ScanAll(const std::vector<ScanTarget>& files, const SignatureDatabase& db)
{
    Pass p;
    const auto start = Clock::now();
    ScanInOrder(files, false, [&](std::size_t i, const FileResult& r) {
        // The lambda runs only when LookupVerdict asks for the hash, so hashReads counts hash
        // reads, not files.
        const Verdict v = LookupVerdict(r.signature, db, [&] {
            ++p.hashReads;
            return ReadFileSha256(files[i], r.id);
        });
        // The comparison adds one for a Virus verdict and zero for any other.
        p.viruses += v.kind == SignatureKind::Virus;
    });
    p.seconds = Seconds(start);
    return p;
}

// Runs a program to its end with its standard output discarded. Returns its exit status, or -1 if
// it could not start or did not exit normally, for example if a signal killed it. args[0] must be
// a path, because posix_spawn does not search PATH.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string tree = argc > 1 ? argv[1] : "/usr";
    std::vector<ScanTarget> files;
    FileWalker walker(tree, "*");
    // Step is called until it returns false, and each call may append found files to `files`.
    while (walker.Step(files)) {
    }
    std::printf("tree: %s, %zu files\n", tree.c_str(), files.size());

    // A fixed seed gives the same million signatures on every run, so figures from different runs
    // can be compared.
    std::mt19937_64 rng(20261213);
    SignatureDatabase hashed;
    constexpr std::size_t kSignatures = 1000000;
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kSignatures; ++i) {
        hashed.VS.Add(SignatureText(static_cast<std::uint32_t>(rng())));
        hashed.VN.Add("Random." + std::to_string(i));
        std::string h(64, '0');
        for (char& c : h)
            c = kHex[rng() & 15];
        hashed.VH.Add(std::move(h));
    }
    // The copy keeps the same CRC signatures and names, and clearing VH leaves it without hashes,
    // so the two databases differ only there. Indexes are built after the clear so that each one
    // matches its own contents.
    SignatureDatabase plain = hashed;
    plain.VH.Clear();
    hashed.BuildIndexes();
    plain.BuildIndexes();

    // An unrecorded pass comes first, so the first timed pass does not pay for disk reads that
    // later passes skip.
    ScanAll(files, plain); // the tree into the page cache
    std::vector<Pass> without, with;
    // Passes alternate between the databases, so drift over time affects both alike.
    for (int round = 0; round < 3; ++round) {
        without.push_back(ScanAll(files, plain));
        with.push_back(ScanAll(files, hashed));
    }
    // Sorts a copy by time and returns the middle pass whole, its counts included; with 3 passes
    // that is index 1.
    auto median = [](std::vector<Pass> v) {
        std::sort(v.begin(), v.end(), [](const Pass& a, const Pass& b) { return a.seconds < b.seconds; });
        return v[v.size() / 2];
    };
    const Pass a = median(without), b = median(with);
    std::printf("\n%-32s %14s %14s\n", "1,000,000 random signatures", "without hashes", "with hashes");
    std::printf("%-32s %14zu %14zu\n", "clean files reported as viruses", a.viruses, b.viruses);
    std::printf("%-32s %14zu %14zu\n", "files hashed (CRC matched)", a.hashReads, b.hashReads);
    std::printf("%-32s %14.2f %14.2f\n", "scan time, median of 3 (s)", a.seconds, b.seconds);
    std::printf("%-32s %14s %14.3f\n", "time ratio (goal <= 1.02)", "1", b.seconds / a.seconds);
    // A file's CRC matches one random 32-bit signature with a chance of 1 in 2^32. For example,
    // 200,000 files × 1,000,000 signatures / 4,294,967,296 gives about 46.6 expected.
    std::printf("%-32s %14.1f\n", "expected by chance (N / 2^32)", double(files.size()) * kSignatures / 4294967296.0);

    // quarlin-db on files of its own.
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "bench-quarlin-db";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "in");
    const std::string db = QAV_DB_EXE, srv = (work / "srv").string();
    // 100,000 sample files go into 10 batches of 10,000. File i goes to batch i / 10000, so file
    // 23,456 lands in batch 2.
    std::vector<std::vector<std::string>> batches(10);
    for (int i = 0; i < 100000; ++i) {
        const std::string f = (work / "in" / std::to_string(i)).string();
        // Each file's text includes its number, so no two samples are alike.
        std::ofstream(f) << "a sample of virus number " << i << " for the publisher";
        batches[static_cast<std::size_t>(i / 10000)].push_back(f);
    }
    // The exit status is not checked here, so a failed init shows up as failed adds below.
    Run({db, "init", srv, "--empty"});
    double addSeconds = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        std::vector<std::string> args{db, "add", srv, "--name", "Bench.Virus"};
        args.insert(args.end(), batches[b].begin(), batches[b].end());
        const auto start = Clock::now();
        if (Run(args) != 0)
            std::printf("quarlin-db add failed\n");
        // Only the first batch is timed, which gives the "add, 10,000 files" figure. The later
        // batches only fill the store to 100,000 signatures for publish and check.
        if (b == 0)
            addSeconds = Seconds(start);
    }
    auto start = Clock::now();
    const int published = Run({db, "publish", srv});
    const double publishSeconds = Seconds(start);
    start = Clock::now();
    const int checked = Run({db, "check", srv});
    const double checkSeconds = Seconds(start);
    std::printf("\n%-44s %8.2f s\n", "quarlin-db add, 10,000 files", addSeconds);
    std::printf("%-44s %8.2f s%s\n", "quarlin-db publish, 100,000 signatures", publishSeconds,
                published == 0 ? "" : " (failed)");
    std::printf("%-44s %8.2f s%s\n", "quarlin-db check, 100,000 signatures", checkSeconds, checked == 0 ? "" : " (failed)");
    std::filesystem::remove_all(work);
    return 0;
}
