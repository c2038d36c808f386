// Moving found viruses into the quarantine beside deleting them: 1,000
// files of 48 KB, the quarantine on the files' own filesystem (a rename) and
// on another (a synced, checked copy); each figure the median of RUNS.
//   bench_quarantine [WORK_DIR] [OTHER_FILESYSTEM_DIR] [RUNS]
// WORK_DIR defaults to build/bench-work, the other filesystem to /dev/shm.

#include "store/quarantine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace qav;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1000;

// Recreates `dir` with kFiles fresh 48 KB files. The first byte comes from the file number, cast
// to char so it repeats every 256 files. sync flushes the files to disk before any timing starts.
void MakeFiles(const fs::path& dir)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string body(48 * 1024, 'v');
    for (int i = 0; i < kFiles; ++i) {
        body[0] = static_cast<char>(i);
        std::ofstream(dir / ("virus" + std::to_string(i) + ".exe"), std::ios::binary) << body;
    }
    ::sync();
}

// For each run, rebuilds the files and empties `cleanUp` outside the timed section, so every run
// starts alike, then times one pass of `remove` over all the files.
template <typename Remove>
double Median(const fs::path& files, int runs, Remove remove, const fs::path& cleanUp = {})
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        MakeFiles(files);
        if (!cleanUp.empty())
            fs::remove_all(cleanUp);
        const auto t0 = Clock::now();
        for (int i = 0; i < kFiles; ++i)
            remove((files / ("virus" + std::to_string(i) + ".exe")).string());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // Returns the middle of the sorted times, which is the third with the default 5 runs.
    return ms[ms.size() / 2];
}

// True only if both stat calls succeed and report the same device, so a missing path counts as a
// different filesystem.
bool SameFilesystem(const fs::path& a, const fs::path& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

} // namespace

int main(int argc, char** argv)
{
    // An empty argument falls back to the default, just as a missing one does.
    const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1]) : fs::path(QAV_BUILD_DIR) / "bench-work";
    const fs::path other = argc > 2 && *argv[2] ? fs::path(argv[2]) : fs::path("/dev/shm");
    // At least one run is made, so Median never indexes an empty vector.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const fs::path files = work / "quarantine-files";
    const fs::path here = work / "quarantine-here";
    const fs::path there = other / "quarlin-bench-quarantine";
    fs::create_directories(work);
    // This only warns, and the benchmark still runs.
    if (SameFilesystem(work, other))
        std::fprintf(stderr, "bench_quarantine: %s is on the files' filesystem: the second figure is no copy\n",
                     other.c_str());

    QuarantineRecord about;
    about.virus = "Bench.Virus";
    about.by = "bench";
    std::string why;
    // A plain unlink gives the baseline that both quarantine figures are divided by.
    const double del = Median(files, runs, [](const std::string& p) { ::unlink(p.c_str()); });
    Quarantine q1(here, ~0ull);
    // Passing `here` as cleanUp empties the quarantine before each run, so it does not grow across
    // runs. MovePath's result and `why` are never checked.
    const double same = Median(
        files, runs, [&](const std::string& p) { q1.MovePath(p, about, &why); }, here);
    Quarantine q2(there, ~0ull);
    const double across = Median(
        files, runs, [&](const std::string& p) { q2.MovePath(p, about, &why); }, there);
    std::printf("%d files of 48 KB, median of %d runs\n", kFiles, runs);
    // Milliseconds × 1000 / files gives microseconds per file, so 95 ms over 1,000 files is 95 µs
    // a file.
    std::printf("delete (unlink)                 %8.1f ms   %6.1f us a file\n", del, del * 1000 / kFiles);
    std::printf("quarantine, same filesystem     %8.1f ms   %6.1f us a file   %.1fx delete\n", same,
                same * 1000 / kFiles, same / del);
    std::printf("quarantine, another filesystem  %8.1f ms   %6.1f us a file   %.1fx delete\n", across,
                across * 1000 / kFiles, across / del);
    fs::remove_all(files);
    fs::remove_all(here);
    fs::remove_all(there);
    return 0;
}
