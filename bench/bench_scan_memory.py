#!/usr/bin/env python3
"""quarlin-scan's peak memory as a tree grows: trees of N tiny program files
(100 a folder), scanned without and with the signature cache; printed beside
the bound it must keep (64 MB) and the memory of `find` listing the same tree.

    bench/bench_scan_memory.py [--build build] [--work DIR] [--files 10000000,...] [--links]

With --links every name is a hard link to one of 1,000 files: the walk and
the scan's memory are measured without a file system's worth of inodes
(10,000,000 files take 40 GB and most of a disk's inodes; their names as
links take 400 MB). The cache then holds 1,000 files; its own bound shows
with distinct files.
"""
import argparse
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def make_tree(tree, files, links=False):
    stamp = os.path.join(tree, ".made")
    made = "%d%s" % (files, " links" if links else "")
    if os.path.exists(stamp) and open(stamp).read() == made:
        return
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    originals = []
    if links:
        folder = os.path.join(tree, "originals")
        os.mkdir(folder)
        for i in range(1000):
            originals.append(os.path.join(folder, "o%04d.exe" % i))
            with open(originals[-1], "wb") as out:
                out.write(b"MZ%d" % i)
    for d in range((files + 99) // 100):
        folder = os.path.join(tree, "d%06d" % d)
        os.mkdir(folder)
        for f in range(min(100, files - d * 100)):
            name = os.path.join(folder, "p%03d.exe" % f)
            if links:
                os.link(originals[(d * 100 + f) % len(originals)], name)
            else:
                with open(name, "wb") as out:
                    out.write(b"MZ%d" % (d * 100 + f))
    with open(stamp, "w") as out:
        out.write(made)


def peak_kb(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(r.stderr.decode().strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-work"))
    ap.add_argument("--files", default="20000,200000,10000000")
    ap.add_argument("--links", action="store_true")
    a = ap.parse_args()
    scan = os.path.join(a.build, "bin", "quarlin-scan")
    home = os.path.join(a.build, "bin")
    for n in [int(x) for x in a.files.split(",")]:
        tree = os.path.join(a.work, "memory-tree")
        make_tree(tree, n, a.links)
        cache = os.path.join(a.work, "memory-cache")
        shutil.rmtree(cache, ignore_errors=True)
        plain = peak_kb([scan, "--no-cache", "--home", home, tree])
        cached = peak_kb([scan, "--cache", cache, "--home", home, tree])
        find = peak_kb(["find", tree, "-name", "*.exe"])
        print(f"{n:>10,} {'names' if a.links else 'files'}: quarlin-scan {plain / 1024:6.1f} MB   with the cache {cached / 1024:6.1f} MB"
              f"   find {find / 1024:5.1f} MB   (bound 64 MB)")


if __name__ == "__main__":
    main()
