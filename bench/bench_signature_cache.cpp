// The signature cache's store against the embedded stores it could have
// been: the program's own file of fixed records, SQLite (a table keyed by
// the identity, WAL) and LMDB (the allow-listing daemon's choice), doing a
// scan's work on the same identities: 250,000 files remembered (written in
// batches of 256, as a scan writes), the store opened again by a new scan,
// every file looked up (hits) and as many unknown ones (misses). Prints the
// time of each step, the file's size and the memory each adds, side by side.
//   bench_signature_cache [FILES] [WORK_DIR]
//   bench_signature_cache --fill CACHE_DIR [FILES]   (a full cache for other benchmarks)
//   bench_signature_cache --open CACHE_DIR [FILES] [RUNS]
//     a cache made by --fill (of as many FILES) opened by a new process and
//     one file looked up, beside SQLite and LMDB holding the same files: the
//     median of RUNS, each on a fresh copy of the folder

#include "store/signature_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef QAV_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef QAV_HAVE_LMDB
#include <lmdb.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One store's results, filled in by its benchmark in a child and sent back whole over a pipe.
// `name` points at a string literal, which stays valid in the parent because the child is a fork
// of the same program.
struct Row {
    const char* name;
    double writeMs = 0, openMs = 0, hitsMs = 0, missesMs = 0;
    double fileMb = 0, memoryMb = 0;
    // Cleared when hits and misses do not balance (see LookUp), or for LMDB when the store could
    // not be opened.
    bool ok = true;
};

double Since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Resident memory of this process in MB: the second field of /proc/self/statm (resident pages)
// times the page size. With 4096-byte pages, 25,600 pages give 100 MB. Reads 0 if the file cannot
// be opened or parsed.
double ResidentMb()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Size in MB of one file, or of all regular files under a folder, so SQLite's and LMDB's side
// files are counted too. Errors go into ec and count as 0 bytes.
double SizeMb(const fs::path& p)
{
    std::uintmax_t bytes = 0;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(p, ec))
            if (e.is_regular_file(ec))
                bytes += e.file_size(ec);
    } else {
        bytes = fs::file_size(p, ec);
    }
    return static_cast<double>(bytes) / (1 << 20);
}

// Every file looked up (hits), then as many unknown (misses): their times in the row.
template <typename Find>
void LookUp(Row& r, const std::vector<qav::FileIdentity>& ids, const std::vector<qav::FileIdentity>& unknown,
            Find find)
{
    // Hits are timed apart from misses, since a store can answer the two at very different speeds.
    auto t = Clock::now();
    std::size_t found = 0;
    for (const auto& id : ids)
        found += find(id);
    r.hitsMs = Since(t);
    t = Clock::now();
    // Each unknown identity that is found takes one away from `found`, so a false hit shows up as
    // a shortfall.
    for (const auto& id : unknown)
        found -= find(id);
    r.missesMs = Since(t);
    // True only if every known identity was found and no unknown one was. For example, 250,000
    // hits and one false hit leave 249,999, and the row is marked wrong.
    r.ok = found == ids.size();
}

// Builds n random identities from a seed, and the same seed always gives the same list; --fill and
// --open both use seed 3 and rely on this. Device and filesystem are fixed, so identities differ
// by inode, size and times, with ctime copied from mtime.
std::vector<qav::FileIdentity> Identities(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<qav::FileIdentity> ids(n);
    for (auto& id : ids) {
        id.device = 2049;
        id.inode = random() % 50000000;
        id.size = random() % 10000000;
        id.mtimeSec = 1700000000 + static_cast<std::int64_t>(random() % 10000000);
        id.mtimeNsec = static_cast<std::int64_t>(random() % 1000000000);
        id.ctimeSec = id.mtimeSec;
        id.ctimeNsec = id.mtimeNsec;
        id.filesystem = 0x1234abcd;
    }
    return ids;
}

// Writes every identity through the own store, closes it, opens it again and looks everything up.
// The memory figure is the resident growth over that whole sequence.
Row Ours(const fs::path& dir, const std::vector<qav::FileIdentity>& ids, const std::vector<qav::FileIdentity>& unknown)
{
    Row r{"own records"};
    const double before = ResidentMb();
    auto t = Clock::now();
    {
        qav::SignatureCache c(dir, ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            c.Store(ids[i], {static_cast<std::uint32_t>(i), ids[i].size, {}});
    }
    r.writeMs = Since(t);
    t = Clock::now();
    qav::SignatureCache c(dir, ids.size());
    r.openMs = Since(t);
    // Find returns an optional, and only whether it holds a value counts.
    LookUp(r, ids, unknown, [&](const qav::FileIdentity& id) { return c.Find(id).has_value(); });
    r.memoryMb = ResidentMb() - before;
    r.fileMb = SizeMb(dir);
    return r;
}

#ifdef QAV_HAVE_SQLITE
// Opens or creates the database in WAL mode with synchronous=NORMAL and makes sure the table
// exists; no return code is checked. The key is the raw bytes of a FileIdentity stored as a BLOB,
// in a WITHOUT ROWID table keyed by it.
void OpenSqlite(const std::string& file, sqlite3** db)
{
    sqlite3_open(file.c_str(), db);
    sqlite3_exec(*db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(*db, "CREATE TABLE IF NOT EXISTS s (id BLOB PRIMARY KEY, crc INTEGER, size INTEGER) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
}

// The SQLite counterpart of Ours, with the same steps, the same timing points and the same row
// fields.
Row Sqlite(const fs::path& dir, const std::vector<qav::FileIdentity>& ids,
           const std::vector<qav::FileIdentity>& unknown)
{
    Row r{"SQLite (WAL)"};
    fs::create_directories(dir);
    const std::string file = (dir / "signatures.db").string();
    const double before = ResidentMb();
    auto open = [&](sqlite3** db) { OpenSqlite(file, db); };
    auto t = Clock::now();
    {
        sqlite3* db = nullptr;
        open(&db);
        sqlite3_stmt* put = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO s VALUES (?, ?, ?)", -1, &put, nullptr);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Inserts go in transactions of 256, as a scan writes. BEGIN comes at i = 0, 256, 512
            // and so on, and COMMIT at i = 255, 511 and so on, or at the last row. With 1,000
            // identities the last batch is 768 to 999, committed at 999.
            if (i % 256 == 0)
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            // With SQLITE_STATIC, SQLite uses the bytes where they are, so ids[i] must stay alive
            // until the step; it does, because ids outlives the loop.
            sqlite3_bind_blob(put, 1, &ids[i], sizeof ids[i], SQLITE_STATIC);
            sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(i));
            sqlite3_bind_int64(put, 3, static_cast<sqlite3_int64>(ids[i].size));
            sqlite3_step(put);
            sqlite3_reset(put);
            if (i % 256 == 255 || i + 1 == ids.size())
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(put);
        sqlite3_close(db);
    }
    r.writeMs = Since(t);
    t = Clock::now();
    sqlite3* db = nullptr;
    open(&db);
    sqlite3_stmt* get = nullptr;
    sqlite3_prepare_v2(db, "SELECT crc FROM s WHERE id = ?", -1, &get, nullptr);
    // The open time includes preparing the lookup statement.
    r.openMs = Since(t);
    // Each lookup binds, steps and resets. A returned row means the identity was found, and reset
    // readies the statement for the next one.
    auto find = [&](const qav::FileIdentity& id) {
        sqlite3_bind_blob(get, 1, &id, sizeof id, SQLITE_STATIC);
        const bool hit = sqlite3_step(get) == SQLITE_ROW;
        sqlite3_reset(get);
        return hit;
    };
    LookUp(r, ids, unknown, find);
    // Memory is read before closing, so SQLite's page cache is counted.
    r.memoryMb = ResidentMb() - before;
    sqlite3_finalize(get);
    sqlite3_close(db);
    r.fileMb = SizeMb(dir);
    return r;
}
#endif

#ifdef QAV_HAVE_LMDB
// Opens the environment on an existing folder (hence the create_directories calls before it) and
// opens the unnamed database. Returns false if mdb_env_open fails.
bool OpenLmdb(const fs::path& dir, MDB_env** env, MDB_dbi* dbi)
{
    mdb_env_create(env);
    // Sets a 1 GiB map, the most the data file can grow to.
    mdb_env_set_mapsize(*env, std::size_t(1) << 30);
    if (mdb_env_open(*env, dir.c_str(), 0, 0600) != 0)
        return false;
    MDB_txn* txn = nullptr;
    // The unnamed database is opened in a write transaction that is committed, so the dbi handle
    // can be used by the transactions that follow.
    mdb_txn_begin(*env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, dbi);
    mdb_txn_commit(txn);
    return true;
}

// The LMDB counterpart of Ours and Sqlite, with the same batches of 256 records.
Row Lmdb(const fs::path& dir, const std::vector<qav::FileIdentity>& ids, const std::vector<qav::FileIdentity>& unknown)
{
    Row r{"LMDB"};
    fs::create_directories(dir);
    const double before = ResidentMb();
    auto open = [&](MDB_env** env, MDB_dbi* dbi) { return OpenLmdb(dir, env, dbi); };
    auto t = Clock::now();
    {
        MDB_env* env = nullptr;
        MDB_dbi dbi = 0;
        // On failure the row goes back with ok false and zero times.
        if (!open(&env, &dbi)) {
            r.ok = false;
            return r;
        }
        MDB_txn* txn = nullptr;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i % 256 == 0)
                mdb_txn_begin(env, nullptr, 0, &txn);
            // The value mirrors SQLite's columns: the record's index and the file size.
            std::uint64_t value[2] = {i, ids[i].size};
            MDB_val k{sizeof ids[i], const_cast<qav::FileIdentity*>(&ids[i])}, v{sizeof value, value};
            mdb_put(txn, dbi, &k, &v, 0);
            if (i % 256 == 255 || i + 1 == ids.size())
                mdb_txn_commit(txn);
        }
        // The environment is closed inside the write scope, so the read below opens it afresh.
        mdb_env_close(env);
    }
    r.writeMs = Since(t);
    t = Clock::now();
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    open(&env, &dbi);
    MDB_txn* txn = nullptr;
    // One read-only transaction serves every lookup, and starting it counts toward the open time.
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    r.openMs = Since(t);
    auto find = [&](const qav::FileIdentity& id) {
        MDB_val k{sizeof id, const_cast<qav::FileIdentity*>(&id)}, v{};
        // mdb_get returns 0 when the key is present.
        return mdb_get(txn, dbi, &k, &v) == 0;
    };
    LookUp(r, ids, unknown, find);
    r.memoryMb = ResidentMb() - before;
    mdb_txn_abort(txn);
    mdb_env_close(env);
    r.fileMb = SizeMb(dir);
    return r;
}
#endif

// --open: what a new scan pays before its first file, each run on a fresh
// copy of the folder (as a scan finds it) in a process that has not seen it.
struct Opened {
    // A negative time marks a failed run.
    double ms = 0;
    // Whether the single lookup found the probe.
    bool hit = false;
};

// The median of `runs` of `open` (which times itself: the store's opening
// and one lookup, not its closing), or a negative time where a run failed.
template <typename Open>
Opened MedianOpen(const fs::path& pristine, const fs::path& run, int runs, Open open)
{
    // For each run, the folder is rebuilt and a forked child opens and times it. The child writes
    // its Opened as raw bytes into the pipe, and the parent reads exactly that many bytes back.
    std::vector<double> ms;
    bool hit = true;
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        fs::remove_all(run, ec);
        // The error from remove_all is ignored, but a failed copy or pipe ends the measurement as
        // a failed run.
        fs::copy(pristine, run, fs::copy_options::recursive, ec);
        int fds[2];
        if (ec || ::pipe(fds) != 0)
            return {-1, false};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const Opened o = open(run);
            [[maybe_unused]] const ssize_t w = ::write(fds[1], &o, sizeof o);
            ::_exit(0);
        }
        ::close(fds[1]);
        Opened o{-1, false};
        // A failed fork, or a short read such as from a child that died before writing, becomes a
        // failed run.
        if (pid < 0 || ::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o))
            o = {-1, false};
        ::close(fds[0]);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        // The first failed run ends the whole measurement with a negative time.
        if (o.ms < 0)
            return o;
        ms.push_back(o.ms);
        // hit stays true only if every run found the probe.
        hit = hit && o.hit;
    }
    fs::remove_all(run);
    std::sort(ms.begin(), ms.end());
    // Returns the middle of the sorted times, which is the fourth with the default 7 runs.
    return {ms.empty() ? -1 : ms[ms.size() / 2], hit};
}

int OpenFull(const fs::path& cache, std::size_t n, int runs)
{
    // Seed 3 reproduces the identities that --fill stored, so the last one is in the cache when
    // --fill was given the same count.
    const auto ids = Identities(n, 3); // as --fill made them
    const qav::FileIdentity probe = ids.back();
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path work = fs::temp_directory_path() / ("bench-signature-cache-open-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::string line;
    char buf[160];
    const Opened own = MedianOpen(cache, work / "run", runs, [&](const fs::path& dir) {
        const auto t = Clock::now();
        // Opened with only the folder, as a new scan opens it. The timer covers construction and
        // one Find, and the destructor runs after the time is taken.
        qav::SignatureCache c(dir);
        Opened o{0, c.Find(probe).has_value()};
        o.ms = Since(t);
        return o;
    });
    std::snprintf(buf, sizeof buf, "open + one lookup, full cache: %.2f ms%s", own.ms, own.hit ? "" : " (lookup missed)");
    line += buf;
#ifdef QAV_HAVE_LMDB
    {
        // The same files, written in one go: only the opening is measured.
        const fs::path dir = work / "lmdb";
        fs::create_directories(dir);
        MDB_env* env = nullptr;
        MDB_dbi dbi = 0;
        // All identities go in one transaction, because only the opening is timed here.
        if (OpenLmdb(dir, &env, &dbi)) {
            MDB_txn* txn = nullptr;
            mdb_txn_begin(env, nullptr, 0, &txn);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                std::uint64_t value[2] = {i, ids[i].size};
                MDB_val k{sizeof ids[i], const_cast<qav::FileIdentity*>(&ids[i])}, v{sizeof value, value};
                mdb_put(txn, dbi, &k, &v, 0);
            }
            mdb_txn_commit(txn);
        }
        mdb_env_close(env);
        // Times OpenLmdb, one read transaction and one get, with closing left out. If OpenLmdb
        // fails, the run reports 0 ms and a miss.
        const Opened o = MedianOpen(dir, work / "run", runs, [&](const fs::path& d) {
            const auto t = Clock::now();
            MDB_env* e = nullptr;
            MDB_dbi db = 0;
            Opened r{0, false};
            if (OpenLmdb(d, &e, &db)) {
                MDB_txn* read = nullptr;
                mdb_txn_begin(e, nullptr, MDB_RDONLY, &read);
                MDB_val k{sizeof probe, const_cast<qav::FileIdentity*>(&probe)}, v{};
                r.hit = mdb_get(read, db, &k, &v) == 0;
                r.ms = Since(t);
                mdb_txn_abort(read);
            }
            mdb_env_close(e);
            return r;
        });
        std::snprintf(buf, sizeof buf, "   LMDB %.2f ms%s", o.ms, o.hit ? "" : " (lookup missed)");
        line += buf;
    }
#else
    line += "   LMDB not built";
#endif
#ifdef QAV_HAVE_SQLITE
    {
        const fs::path dir = work / "sqlite";
        fs::create_directories(dir);
        sqlite3* db = nullptr;
        OpenSqlite((dir / "signatures.db").string(), &db);
        sqlite3_stmt* put = nullptr;
        // One transaction wraps all the inserts, since only the opening is timed.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO s VALUES (?, ?, ?)", -1, &put, nullptr);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            sqlite3_bind_blob(put, 1, &ids[i], sizeof ids[i], SQLITE_STATIC);
            sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(i));
            sqlite3_bind_int64(put, 3, static_cast<sqlite3_int64>(ids[i].size));
            sqlite3_step(put);
            sqlite3_reset(put);
        }
        sqlite3_finalize(put);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        const Opened o = MedianOpen(dir, work / "run", runs, [&](const fs::path& d) {
            const auto t = Clock::now();
            sqlite3* s = nullptr;
            OpenSqlite((d / "signatures.db").string(), &s);
            sqlite3_stmt* get = nullptr;
            sqlite3_prepare_v2(s, "SELECT crc FROM s WHERE id = ?", -1, &get, nullptr);
            sqlite3_bind_blob(get, 1, &probe, sizeof probe, SQLITE_STATIC);
            // The timer stops after the single step, so finalize and close are left out.
            Opened r{0, sqlite3_step(get) == SQLITE_ROW};
            r.ms = Since(t);
            sqlite3_finalize(get);
            sqlite3_close(s);
            return r;
        });
        std::snprintf(buf, sizeof buf, "   SQLite %.2f ms%s", o.ms, o.hit ? "" : " (lookup missed)");
        line += buf;
    }
#else
    line += "   SQLite not built";
#endif
    std::printf("%s (goal <= 2 ms)\n", line.c_str());
    fs::remove_all(work);
    // The exit status depends only on the own store; LMDB or SQLite failures show only in the
    // printed line.
    return own.ms < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // --fill writes n identities (250,000 by default) into the cache at argv[2], with nothing
    // timed.
    if (argc > 2 && std::strcmp(argv[1], "--fill") == 0) {
        const std::size_t n = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 250000;
        const auto ids = Identities(n, 3);
        qav::SignatureCache c(argv[2]);
        for (std::size_t i = 0; i < ids.size(); ++i)
            c.Store(ids[i], {static_cast<std::uint32_t>(i), ids[i].size, {}});
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--open") == 0) {
        const std::size_t n = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 250000;
        // n is at least 1, so ids.back() exists. Runs default to 7 and are at least 1.
        return OpenFull(argv[2], std::max<std::size_t>(n, 1), argc > 4 ? std::max(1, std::atoi(argv[4])) : 7);
    }
    // A given count is raised to at least 1,000, so 10, 0 or text all become 1,000.
    const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::max(1000, std::atoi(argv[1]))) : 250000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "bench-signature-cache";
    fs::remove_all(work);
    // Seeds 1 and 2 give the known and the unknown identities.
    const auto ids = Identities(n, 1), unknown = Identities(n, 2);
    // Each store in a process of its own: the memory one adds is its own.
    std::vector<Row> rows;
    // Runs one store's benchmark in a forked child, so its memory is measured in a process where
    // no other store has run, then reads back its Row. If the pipe fails or the read comes up
    // short, that store gets no row.
    auto measure = [&](Row (*store)(const fs::path&, const std::vector<qav::FileIdentity>&,
                                    const std::vector<qav::FileIdentity>&),
                       const char* folder) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each store works in its own subfolder of `work`.
            const Row r = store(work / folder, ids, unknown);
            [[maybe_unused]] const ssize_t w = ::write(fds[1], &r, sizeof r);
            ::_exit(0);
        }
        ::close(fds[1]);
        Row r{};
        if (::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            rows.push_back(r);
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
    };
    // The stores run one after another, each in a child of its own.
    measure(Ours, "own");
#ifdef QAV_HAVE_SQLITE
    measure(Sqlite, "sqlite");
#endif
#ifdef QAV_HAVE_LMDB
    measure(Lmdb, "lmdb");
#endif
    std::printf("%zu files remembered, then opened again and looked up (%zu hits, %zu misses)\n", n, n, n);
    std::printf("  %-14s %9s %9s %9s %9s %9s %9s\n", "store", "write ms", "open ms", "hits ms", "misses ms", "file MB",
                "memory MB");
    for (const Row& r : rows)
        std::printf("  %-14s %9.0f %9.1f %9.0f %9.0f %9.1f %9.1f%s\n", r.name, r.writeMs, r.openMs, r.hitsMs,
                    r.missesMs, r.fileMb, r.memoryMb, r.ok ? "" : "  (lookups wrong)");
#ifndef QAV_HAVE_SQLITE
    std::printf("  SQLite: not built (libsqlite3-dev missing)\n");
#endif
#ifndef QAV_HAVE_LMDB
    std::printf("  LMDB: not built (liblmdb-dev missing)\n");
#endif
    fs::remove_all(work);
    return 0;
}
