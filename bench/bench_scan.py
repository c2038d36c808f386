#!/usr/bin/env python3
"""Scanner benchmarks, each printed beside the figure it is compared with.

    bench/bench_scan.py [--build build] [--make-tree PATH] [--work DIR] [--runs 5]

1. A generated tree of programs (bench/make_tree.py, or another maker of
   the same output given with --make-tree; 20,000 files): quarlin-scan's
   verdicts against expected.tsv, and its time against reading the same files
   with find | xargs cat.
2. One 1 GB file: quarlin-scan against cat, and quarlin-scan's peak memory.
3. A database of 1,000,000 virus signatures against one of 10: load time and
   the per-file cost of a tree scan.
4. The signature cache: a rescan of the unchanged tree against its first
   scan, with the files' contents dropped from the page cache before each
   run, and with them cached.
5. A drive scan of a system folder (--system, default /usr; every program
   file, as the window's drive scan with "Scan Executables" on), once with
   an empty cache and once again, both with the folder's file contents
   dropped from the page cache first (from disk, as after a reboot): one
   run each, as the first takes minutes (--system '' leaves it out). The
   contents it drops are read back from disk by whoever needs them next.
Everything else runs on page-cached files; each figure is the median of --runs.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(cmd, shell=False):
    """Wall time of one run, and the peak RSS (KB) of the command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t = time.perf_counter()
    subprocess.run(cmd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dt = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return dt, after if after > before else None


def median_pair(a, b, runs):
    """Medians of two commands run alternately."""
    ta, tb = [], []
    for _ in range(runs):
        ta.append(timed(*a)[0])
        tb.append(timed(*b)[0])
    return statistics.median(ta), statistics.median(tb)


def write_db(home, sigs, names, qsig=()):
    os.makedirs(os.path.join(home, "Data"), exist_ok=True)
    for name, lines in (("VBase.qsm", sigs), ("VNames.qsm", names), ("QSignature.qsm", qsig), ("Version.qsm", ["1"])):
        with open(os.path.join(home, "Data", name), "wb") as f:
            f.write("".join(s + "\r\n" for s in lines).encode())


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1").split("\r\n")[:-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--make-tree", default=os.path.join(HERE, "make_tree.py"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-work"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--system", default="/usr")
    a = ap.parse_args()
    scan = os.path.join(a.build, "bin", "quarlin-scan")
    out = os.path.join(a.work, "tree-out")
    tree = os.path.join(out, "tree")

    if not os.path.exists(os.path.join(out, "expected.tsv")):
        print("making the tree ...", flush=True)
        subprocess.run([sys.executable, a.make_tree, out], check=True, stdout=subprocess.DEVNULL)

    # 1. Verdicts and speed on the tree.
    expected = {}
    with open(os.path.join(out, "expected.tsv")) as f:
        for line in f:
            rel, verdict = line.rstrip("\n").split("\t")
            expected[os.path.basename(rel)] = verdict
    p = subprocess.run([scan, "--no-cache", "--home", out, "--all", tree], stdout=subprocess.PIPE)
    lines = p.stdout.decode("latin-1").split("\n")
    got = {}
    for i, line in enumerate(lines):
        if line.startswith("Filename: "):
            name, res = os.path.basename(line[10:]), lines[i + 1]
            got[name] = res[8:] if res.startswith("Result: ") else res[7:]
    got = {k: ("Unknown" if v == "Unknown Signature" else v) for k, v in got.items()}
    wrong = sum(1 for k in expected if got.get(k) != expected[k]) + sum(1 for k in got if k not in expected)
    print(f"tree: {len(expected)} program files, {len(got)} scanned, {wrong} verdicts differ from expected.tsv")

    find_cat = ("find '%s' -type f \\( -iname '*.exe' -o -iname '*.com' \\) -print0 | xargs -0 cat > /dev/null" % tree, True)
    timed(*find_cat)
    q, c = median_pair(([scan, "--no-cache", "--home", out, tree],), find_cat, a.runs)
    print(f"tree scan: quarlin-scan {q:.3f} s   find|xargs cat {c:.3f} s   ratio {q / c:.2f} (goal <= 0.30)")

    # 2. One 1 GB file.
    big = os.path.join(a.work, "one-gigabyte.exe")
    if not os.path.exists(big) or os.path.getsize(big) != 1 << 30:
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(chunk)
    timed(["cat", big])
    q, c = median_pair(([scan, "--no-cache", "--home", out, big],), (f"cat '{big}' > /dev/null", True), a.runs)
    rss = subprocess.run(["/usr/bin/time", "-f", "%M", scan, "--no-cache", "--home", out, big],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode().strip().splitlines()[-1]
    small = os.path.join(out, "Data", "Version.qsm")
    rss_small = subprocess.run(["/usr/bin/time", "-f", "%M", scan, "--no-cache", "--home", out, small],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode().strip().splitlines()[-1]
    print(f"1 GB file: quarlin-scan {q:.3f} s   cat {c:.3f} s   ratio {q / c:.2f} (goal <= 1.25)")
    print(f"peak memory: 1 GB file {int(rss) // 1024} MB   tiny file {int(rss_small) // 1024} MB")

    # 3. Database size.
    vs, vn = read_lines(os.path.join(out, "Data", "VBase.qsm")), read_lines(os.path.join(out, "Data", "VNames.qsm"))
    qs = read_lines(os.path.join(out, "Data", "QSignature.qsm"))
    home10, home1m = os.path.join(a.work, "db10"), os.path.join(a.work, "db1m")
    write_db(home10, vs[:10], vn[:10], qs)
    filler = [str(-2**31 + 4093 * i) for i in range(1_000_000 - len(vs))]
    write_db(home1m, vs + filler, vn + ["Bench.Filler"] * len(filler), qs)
    load10, load1m = median_pair(([scan, "--no-cache", "--home", home10, small],), ([scan, "--no-cache", "--home", home1m, small],), a.runs)
    print(f"database load (1 tiny file scanned): 1,000,000 signatures {load1m:.3f} s   10 signatures {load10:.3f} s"
          f" (goal: 1,000,000 under 1 s)")
    t10, t1m = median_pair(([scan, "--no-cache", "--home", home10, tree],), ([scan, "--no-cache", "--home", home1m, tree],), a.runs)
    per10, per1m = (t10 - load10) / len(expected) * 1e6, (t1m - load1m) / len(expected) * 1e6
    print(f"per-file cost: 1,000,000 signatures {per1m:.1f} us   10 signatures {per10:.1f} us"
          f"   ratio {per1m / per10:.2f} (goal <= 1.2)")

    # 4. The signature cache.
    paths = []
    for root, _, names in os.walk(tree):
        paths += [os.path.join(root, n) for n in names]

    def drop():
        for p in paths:
            fd = os.open(p, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)

    time.sleep(2.1)  # the tree settled: files changed just before a read are not remembered
    cache = os.path.join(a.work, "cache")
    for cold in (True, False):
        first, again = [], []
        for _ in range(a.runs):
            shutil.rmtree(cache, ignore_errors=True)
            if cold:
                drop()
            first.append(timed([scan, "--cache", cache, "--home", out, tree])[0])
            if cold:
                drop()
            again.append(timed([scan, "--cache", cache, "--home", out, tree])[0])
        f, g = statistics.median(first), statistics.median(again)
        goal = 0.05 if cold else 0.3
        print(f"rescan with the cache ({'contents dropped' if cold else 'contents cached'}): first {f:.3f} s"
              f"   again {g:.3f} s   ratio {g / f:.3f} (goal <= {goal})")

    # After an update that adds 10,000 signatures, one of them a file's of the
    # tree: the rescan reports that file and reads no file's content (their
    # pages stay out of the page cache: fincore counts them).
    shutil.rmtree(cache, ignore_errors=True)
    subprocess.run([scan, "--cache", cache, "--home", out, tree], stdout=subprocess.DEVNULL)
    updated = os.path.join(a.work, "db-updated")
    target = sorted(p for p in paths if p.lower().endswith(".exe"))[0]
    with open(target, "rb") as f:
        import zlib
        c = zlib.crc32(f.read())
    sig = str(c - 2**32 if c >= 2**31 else c)
    extra = [str(-2**31 + 7919 * i) for i in range(9999)] + [sig]
    write_db(updated, vs + extra, vn + ["Bench.Update"] * 9999 + ["Bench.Found"], qs)
    drop()
    t = timed([scan, "--cache", cache, "--home", updated, tree])[0]
    found = subprocess.run([scan, "--cache", cache, "--home", updated, tree], stdout=subprocess.PIPE).stdout
    drop()
    subprocess.run([scan, "--cache", cache, "--home", updated, tree], stdout=subprocess.DEVNULL)
    resident = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] + paths[:2000],
                              stdout=subprocess.PIPE).stdout.split()
    pages = sum(int(x) for x in resident)
    print(f"rescan after an update of 10,000 signatures: {t:.3f} s, the new virus "
          f"{'reported' if b'Bench.Found' in found else 'NOT reported'}, "
          f"{pages} bytes of 2,000 files' contents read back into memory (goal: 0)")

    # 5. A drive scan of a system folder, from disk, twice.
    if a.system:
        def drop_all(top):
            for root, dirs, names in os.walk(top):
                for n in names:
                    try:
                        fd = os.open(os.path.join(root, n), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
                    except OSError:
                        continue
                    try:
                        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                    except OSError:
                        pass
                    os.close(fd)

        shutil.rmtree(cache, ignore_errors=True)
        cmd = [scan, "--cache", cache, "--home", out, "--executables", a.system]
        drop_all(a.system)
        first = timed(cmd)[0]
        drop_all(a.system)
        again = timed(cmd)[0]
        print(f"drive scan of {a.system} (every program file, from disk): first {first:.1f} s   again {again:.2f} s"
              f"   ratio {again / first:.3f} (goal <= 0.1)")


if __name__ == "__main__":
    main()
