#!/usr/bin/env python3
"""quarlin-scan with a full signature cache (250,000 files, its bound), each
figure printed beside its peer and its goal.

    bench/bench_scan_cache.py [--build build] [--make-tree PATH] [--work DIR] [--runs 7]

A full cache is made once per run of this script (bench_signature_cache
--fill); every scan that needs it starts from a fresh copy of it, so each
starts from the same full state (a scan adds to it). The tree is
bench_scan.py's (bench/make_tree.py into WORK/tree-out).

1. A new process opening the full cache and looking one file up, beside
   LMDB and SQLite holding the same files (bench_signature_cache --open).
2. One file, in the full cache and not in it: full cache against --no-cache.
3. Peak memory with the full cache, one small file and the whole tree,
   beside --no-cache.
4. One 1 GB file: full cache and --no-cache beside cat.
5. The tree's first scan (none of its files in the cache): full cache,
   empty cache and --no-cache beside rhash --crc32 -r.
6. The rescan (the full cache holding the tree too, as the first scan left
   it, and again as a rescan left it) beside find stat-ing every file.
7. The scan log of the tree is the same with the cache as without.
Files are page-cached; each time is the median of --runs, the commands of a
row run alternately.
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RHASH = "/usr/bin/rhash"


def run(cmd, shell=False):
    subprocess.run(cmd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def medians(cmds, runs):
    """Medians of several commands run in turn, each (prepare, cmd, shell):
    prepare (untimed, may be None) runs just before its command."""
    times = [[] for _ in cmds]
    for _ in range(runs):
        for i, (prepare, cmd, shell) in enumerate(cmds):
            if prepare:
                prepare()
            t = time.perf_counter()
            run(cmd, shell)
            times[i].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def peak_kb(cmd):
    err = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE).stderr.decode(errors="replace").strip().splitlines()
    return int(err[-1])


def first_difference(a, b):
    la, lb = a.decode("latin-1").split("\n"), b.decode("latin-1").split("\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return f"line {i + 1}: {x!r} (--no-cache) vs {y!r} (cache)"
    if len(la) != len(lb):
        return f"--no-cache {len(la)} lines, cache {len(lb)} lines"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--make-tree", default=os.path.join(HERE, "make_tree.py"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-work"))
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    scan = os.path.join(a.build, "bin", "quarlin-scan")
    fill = os.path.join(a.build, "bench", "bench_signature_cache")
    out = os.path.join(a.work, "tree-out")
    tree = os.path.join(out, "tree")
    os.makedirs(a.work, exist_ok=True)

    made = False
    if not os.path.exists(os.path.join(out, "expected.tsv")):
        print("making the tree ...", flush=True)
        subprocess.run([sys.executable, a.make_tree, out], check=True, stdout=subprocess.DEVNULL)
        made = True
    big = os.path.join(a.work, "one-gigabyte.exe")
    if not os.path.exists(big) or os.path.getsize(big) != 1 << 30:
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(chunk)
        made = True
    if made:
        time.sleep(2.1)  # settled: files changed just before a read are not remembered

    # The full cache, made once; each scan gets a fresh copy.
    pristine = os.path.join(a.work, "full-cache")
    shutil.rmtree(pristine, ignore_errors=True)
    subprocess.run([fill, "--fill", pristine], check=True)
    fresh = os.path.join(a.work, "full-cache-run")

    def copy_of(source):
        def prepare():
            shutil.rmtree(fresh, ignore_errors=True)
            shutil.copytree(source, fresh)
            # On disk, as a cache written by an earlier scan is: no writeback
            # of the copy runs during the timed scan.
            for name in os.listdir(fresh):
                fd = os.open(os.path.join(fresh, name), os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
        return prepare

    def empty():
        shutil.rmtree(fresh, ignore_errors=True)

    full = copy_of(pristine)
    cached = [scan, "--cache", fresh, "--home", out]
    nocache = [scan, "--no-cache", "--home", out]
    full()
    said = subprocess.run(cached + [os.path.join(out, "Data", "Version.qsm")], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE).stderr.decode(errors="replace").strip()
    if said:
        print(f"note: quarlin-scan on the full cache says: {said}")

    # 1. Opening the full cache.
    subprocess.run([fill, "--open", pristine, "250000", str(a.runs)], check=True)

    # 2. One file, as a user meets it: the full cache written by an earlier
    # scan, the file in it (read before) or not (a program of the tree not
    # read before: each run another, as each run remembers its own).
    with open(os.path.join(out, "expected.tsv")) as f:
        programs = [os.path.join(tree, line.split("\t")[0]) for line in f if line.rstrip("\n").endswith("\tUnknown")]
    # A few milliseconds each, where the machine's noise is as large: many runs.
    runs = max(a.runs, 51)
    full()
    known = programs[0]
    run(cached + [known])
    rows = (("one file in the cache", lambda i: known), ("one file not in the cache", lambda i: programs[1 + i]))
    for what, pick in rows:
        c, n = [], []
        for i in range(runs):
            for times, cmd in ((c, cached), (n, nocache)):
                t = time.perf_counter()
                run(cmd + [pick(i)])
                times.append(time.perf_counter() - t)
        c, n = statistics.median(c), statistics.median(n)
        print(f"{what}, full cache: {c:.4f} s   --no-cache {n:.4f} s   ratio {c / n:.2f} (goal <= 1.05)")

    # 3. Peak memory.
    small = os.path.join(out, "Data", "Version.qsm")
    for what, path in (("one small file", small), ("the tree", tree)):
        full()
        c = peak_kb(cached + [path])
        n = peak_kb(nocache + [path])
        print(f"peak memory, {what}, full cache: {c / 1024:.1f} MB   --no-cache {n / 1024:.1f} MB (goal <= 16 MB)")

    # 4. One 1 GB file.
    cat_big = (None, f"cat {shlex.quote(big)} > /dev/null", True)
    run(cat_big[1], True)
    c, n, k = medians([(full, cached + [big], False), (None, nocache + [big], False), cat_big], a.runs)
    print(f"1 GB file, full cache: {c:.3f} s   --no-cache {n:.3f} s   cat {k:.3f} s   ratio {c / k:.2f} (goal <= 1.0)")

    # 5. The tree's first scan.
    if os.path.exists(RHASH):
        rhash = (None, [RHASH, "--crc32", "-r", tree], False)
        run(rhash[1])
        c, e, n, r = medians([(full, cached + [tree], False), (empty, cached + [tree], False),
                              (None, nocache + [tree], False), rhash], a.runs)
        print(f"tree first scan, full cache: {c:.3f} s   empty cache {e:.3f} s   --no-cache {n:.3f} s"
              f"   rhash --crc32 {r:.3f} s   ratio {c / r:.2f} (goal <= 0.15)")
    else:
        print("tree first scan: rhash missing")

    # 6. The rescan: the full cache holding the tree as well, as the scan
    # that added it left it, and as a rescan left it (the store may tidy up
    # on the first).
    with_tree, steady = os.path.join(a.work, "full-cache-tree"), os.path.join(a.work, "full-cache-tree-again")
    for p in (with_tree, steady):
        shutil.rmtree(p, ignore_errors=True)
    shutil.copytree(pristine, with_tree)
    run([scan, "--cache", with_tree, "--home", out, tree])
    shutil.copytree(with_tree, steady)
    run([scan, "--cache", steady, "--home", out, tree])
    walk = (None, f"find {shlex.quote(tree)} -type f -printf '%s\\n' > /dev/null", True)
    run(walk[1], True)
    c, g, w = medians([(copy_of(with_tree), cached + [tree], False), (copy_of(steady), cached + [tree], False), walk],
                      a.runs)
    print(f"tree rescan, full cache: {c:.3f} s   find -printf %s {w:.3f} s   ratio {c / w:.2f} (goal <= 1.0)")
    print(f"tree rescan again, full cache: {g:.3f} s   find -printf %s {w:.3f} s   ratio {g / w:.2f} (goal <= 1.0)")

    # 7. The log with and without the cache.
    def log(prepare, cmd):
        if prepare:
            prepare()
        return subprocess.run(cmd + ["--all", tree], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    plain = log(None, nocache)
    for what, prepare in (("first scan", full), ("rescan", copy_of(with_tree))):
        diff = first_difference(plain, log(prepare, cached))
        print(f"scan log of the tree, --no-cache vs full cache ({what}): {diff or 'log identical'}")

    for p in (fresh, pristine, with_tree, steady):
        shutil.rmtree(p, ignore_errors=True)


if __name__ == "__main__":
    main()
