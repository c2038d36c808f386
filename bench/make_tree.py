#!/usr/bin/env python3
"""Makes the benchmarks' input: a reproducible tree of program files and a
signature database for it.

    bench/make_tree.py OUT [--files 20000] [--viruses 40] [--system 200]
                           [--filler 0] [--mean-kb 48] [--seed 1]

writes
    OUT/tree/...        the files, in nested folders: mostly .exe and .com
                        (either letter case), some other files the scan skips,
                        sizes around --mean-kb with a few of 1,000,000 and
                        1,000,001 bytes (the scanner's read boundary)
    OUT/Data/*.qsm      VBase, VNames, QSignature, Version (CR LF lines);
                        --filler adds that many made-up virus signatures
    OUT/expected.tsv    path<TAB>verdict of every .exe/.com file: a virus
                        name, "System Signature" or "Unknown"
The same seed gives the same tree.
"""
import argparse
import os
import random
import zlib


def signature(data):
    # The scanner's signature: the CRC-32 as a signed decimal; "0" for files
    # of 0 or 1 byte.
    if len(data) <= 1:
        return "0"
    c = zlib.crc32(data)
    return str(c - (1 << 32) if c >= 1 << 31 else c)


def write_lines(path, lines):
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--viruses", type=int, default=40)
    ap.add_argument("--system", type=int, default=200)
    ap.add_argument("--filler", type=int, default=0)
    ap.add_argument("--mean-kb", type=int, default=48)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    tree = os.path.join(a.out, "tree")
    os.makedirs(tree, exist_ok=True)
    os.makedirs(os.path.join(a.out, "Data"), exist_ok=True)

    folders = [""]
    for i in range(max(1, a.files // 200)):
        parent = rnd.choice(folders)
        folders.append(os.path.join(parent, "dir%03d" % i))
    for f in folders:
        os.makedirs(os.path.join(tree, f), exist_ok=True)

    vs, vn, qs, expected = [], [], [], []
    kinds = ["virus"] * a.viruses + ["system"] * a.system
    kinds += ["clean"] * max(0, a.files - len(kinds))
    rnd.shuffle(kinds)
    for i, kind in enumerate(kinds):
        r = rnd.random()
        if r < 0.002:
            size = 1000000 + rnd.randint(0, 1)
        else:
            size = min(int(rnd.expovariate(1 / (a.mean_kb * 1024))), 4 << 20)
        if kind != "clean":
            size = max(size, 64)  # a signature of its own, not the tiny files' "0"
        # Random bytes per file, cheaply: a seeded block repeated, the file's
        # number first so that no two files are alike.
        block = rnd.getrandbits(8 * 4096).to_bytes(4096, "little")
        data = (b"%08d" % i + block * (size // 4096 + 1))[:size]
        ext = rnd.choice([".exe", ".exe", ".EXE", ".com", ".Com", ".dll", ".txt"]) if kind == "clean" else \
            rnd.choice([".exe", ".com", ".EXE"])
        rel = os.path.join(rnd.choice(folders), "file%06d%s" % (i, ext))
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(data)
        if kind == "virus":
            vs.append(signature(data))
            vn.append("Bench.Virus.%d" % len(vn))
            verdict = vn[-1]
        elif kind == "system":
            qs.append(signature(data))
            verdict = "System Signature"
        else:
            verdict = "Unknown"
        if ext.lower() in (".exe", ".com"):
            expected.append((rel, verdict))

    for n in range(a.filler):
        vs.append(str(rnd.randint(-(1 << 31), (1 << 31) - 1)))
        vn.append("Bench.Filler.%d" % n)
    write_lines(os.path.join(a.out, "Data", "VBase.qsm"), vs)
    write_lines(os.path.join(a.out, "Data", "VNames.qsm"), vn)
    write_lines(os.path.join(a.out, "Data", "QSignature.qsm"), qs)
    write_lines(os.path.join(a.out, "Data", "Version.qsm"), ["1"])
    with open(os.path.join(a.out, "expected.tsv"), "w") as f:
        for rel, verdict in expected:
            f.write("%s\t%s\n" % (rel, verdict))


if __name__ == "__main__":
    main()
