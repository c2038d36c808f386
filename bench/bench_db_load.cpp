// Times the loading of a database folder step by step.
//   bench_db_load HOME [runs]

#include "store/state_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace qav;
using Clock = std::chrono::steady_clock;

// Milliseconds from a to b as a double, so short steps keep their fraction: 1500 us apart gives
// 1.5.
static double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_db_load HOME [runs]\n");
        return 2;
    }
    const ProgramFolder folder{argv[1]};
    // Three runs by default; atoi gives 0 for a non-number, so nothing is printed.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    for (int r = 0; r < runs; ++r) {
        // A fresh database each run, so each load starts empty.
        SignatureDatabase db;
        const auto t0 = Clock::now();
        LoadItems(folder.Data("VBase.qsm"), db.VS);
        const auto t1 = Clock::now();
        LoadItems(folder.Data("VNames.qsm"), db.VN);
        const auto t2 = Clock::now();
        // The index is timed apart from both loads; total spans t0 to t3, the sum of all three
        // steps.
        db.VS.BuildIndex();
        const auto t3 = Clock::now();
        std::printf("VBase %zu items %.1f ms   VNames %.1f ms   index %.1f ms   total %.1f ms\n", db.VS.Count(),
                    Ms(t0, t1), Ms(t1, t2), Ms(t2, t3), Ms(t0, t3));
    }
}
