#!/usr/bin/env python3
"""quarlin-scan's peak memory as a tree grows: trees of N tiny program files
(100 a folder), scanned without and with the signature cache; printed beside
the bound it must keep (64 MB) and the memory of `find` listing the same tree.

    bench/bench_scan_memory.py [--build build] [--work DIR] [--files 10000000,...]
"""
import argparse
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def make_tree(tree, files):
    stamp = os.path.join(tree, ".made")
    if os.path.exists(stamp) and open(stamp).read() == str(files):
        return
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for d in range((files + 99) // 100):
        folder = os.path.join(tree, "d%06d" % d)
        os.mkdir(folder)
        for f in range(min(100, files - d * 100)):
            with open(os.path.join(folder, "p%03d.exe" % f), "wb") as out:
                out.write(b"MZ%d" % (d * 100 + f))
    with open(stamp, "w") as out:
        out.write(str(files))


def peak_kb(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(r.stderr.decode().strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-work"))
    ap.add_argument("--files", default="20000,200000,10000000")
    a = ap.parse_args()
    scan = os.path.join(a.build, "bin", "quarlin-scan")
    home = os.path.join(a.build, "bin")
    for n in [int(x) for x in a.files.split(",")]:
        tree = os.path.join(a.work, "memory-tree")
        make_tree(tree, n)
        cache = os.path.join(a.work, "memory-cache")
        shutil.rmtree(cache, ignore_errors=True)
        plain = peak_kb([scan, "--no-cache", "--home", home, tree])
        cached = peak_kb([scan, "--cache", cache, "--home", home, tree])
        find = peak_kb(["find", tree, "-name", "*.exe"])
        print(f"{n:>10,} files: quarlin-scan {plain / 1024:6.1f} MB   with the cache {cached / 1024:6.1f} MB"
              f"   find {find / 1024:5.1f} MB   (bound 64 MB)")


if __name__ == "__main__":
    main()
