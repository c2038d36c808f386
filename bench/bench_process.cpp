// Times one process snapshot against the procps library on the same machine
// state, with 400 extra idle processes running. Prints the median of each and,
// last, "ratio R" (ours over the library's).

#include "process/process_control.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <libproc2/pids.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts its copy and returns the element at size/2, which is the upper middle when the count is
// even. For example, 300 times give the 151st smallest.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int extra = argc > 1 ? std::atoi(argv[1]) : 400;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;

    std::vector<pid_t> children;
    // Each sleep is found through PATH, and any that fail to start are left out of `children`.
    for (int i = 0; i < extra; ++i) {
        char a0[] = "sleep", a1[] = "600";
        char* args[] = {a0, a1, nullptr};
        pid_t pid;
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) == 0)
            children.push_back(pid);
    }

    auto ours = qav::MakeProcessControl();
    std::vector<qav::ProcessEntry> entries;
    // This order fixes the PIDS_VAL indices below: 0 is the pid, 1 the command and 2 the flags.
    pids_item items[] = {PIDS_ID_PID, PIDS_CMD, PIDS_FLAGS};
    pids_info* info = nullptr;
    if (procps_pids_new(&info, items, 3) < 0) {
        std::fprintf(stderr, "procps_pids_new failed\n");
        return 1;
    }

    std::vector<double> tOurs, tLib;
    std::size_t nOurs = 0, nLib = 0;
    long sink = 0;
    // Ten extra rounds are run, and their times are dropped.
    for (int r = 0; r < rounds + 10; ++r) {
        auto t0 = Clock::now();
        ours->Snapshot(entries);
        auto t1 = Clock::now();
        // Each round reaps afresh, so the library reads the whole process table each time, as
        // Snapshot does.
        pids_fetch* f = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
        int kept = 0;
        for (int i = 0; f && i < f->counts->total; ++i) {
            // Same work as ours: identifier, name, and the kernel-thread flag.
            const unsigned long flags = PIDS_VAL(2, ul_int, f->stacks[i], info);
            // Entries with this bit set are skipped, as the comment's kernel-thread rule says, so
            // both counts cover the same processes.
            if (!(flags & 0x00200000)) {
                // Summing the pid and the first character of the command makes the loop actually
                // read both values.
                sink += PIDS_VAL(0, s_int, f->stacks[i], info) + PIDS_VAL(1, str, f->stacks[i], info)[0];
                ++kept;
            }
        }
        auto t2 = Clock::now();
        if (r >= 10) { // the first rounds warm caches
            tOurs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            tLib.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        // The counts come from the last round only.
        nOurs = entries.size();
        nLib = static_cast<std::size_t>(kept);
    }
    procps_pids_unref(&info);
    for (pid_t pid : children)
        ::kill(pid, SIGKILL);
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);

    const double mo = Median(tOurs), ml = Median(tLib);
    // Testing sink here puts its sum to use. The condition only chooses between a space and
    // nothing.
    std::printf("processes: ours %zu, libproc2 %zu (after leaving out kernel threads)%s\n", nOurs, nLib,
                sink == 42 ? " " : "");
    std::printf("median per snapshot: ours %.3f ms   libproc2 %.3f ms   (%d rounds)\n", mo, ml, rounds);
    // A ratio below 1 means our snapshot is faster; for example, 0.8 ms over 1.0 ms prints 0.80.
    std::printf("ratio %.2f\n", mo / ml);
}
