#!/usr/bin/env python3
"""Start-up of quarlin-av with a database of 1,000,000 virus signatures.

    bench/bench_startup.py [--build build] [--runs 5] [--signatures 1000000]

Starts the program (offscreen) several times and prints, as the median of the
runs, the time from start to the database being loaded and the longest pause
of its event loop meanwhile (how long the tray icon and the window could not
answer), beside the same figures for a database of 10 signatures.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = re.compile(rb"loaded (\d+) virus signatures in (\d+) ms; longest event-loop pause (\d+) ms")


def make_home(path, n):
    os.makedirs(os.path.join(path, "Data"), exist_ok=True)
    os.makedirs(os.path.join(path, "Options"), exist_ok=True)
    with open(os.path.join(path, "Data", "VBase.qsm"), "wb") as f:
        f.write(b"".join(b"%d\r\n" % (-2**31 + 4093 * i) for i in range(n)))
    with open(os.path.join(path, "Data", "VNames.qsm"), "wb") as f:
        f.write(b"Bench.Virus\r\n" * n)
    for name, data in (("QSignature.qsm", b"1\r\n"), ("Version.qsm", b"1\r\n")):
        with open(os.path.join(path, "Data", name), "wb") as f:
            f.write(data)
    with open(os.path.join(path, "Options", "XList"), "wb") as f:
        f.write(b"firefox\r\n")
    with open(os.path.join(path, "Options", "AList"), "wb") as f:
        f.write(b"True\r\n")


def run_once(prog, home, work):
    env = dict(os.environ, QUARLIN_HOME=home, QT_QPA_PLATFORM="offscreen", QUARLIN_STARTUP_REPORT="1",
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"), XDG_CONFIG_HOME=os.path.join(work, "config"))
    t0 = time.perf_counter()
    p = subprocess.Popen([prog], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    found = None
    deadline = time.time() + 60
    while time.time() < deadline:
        line = p.stderr.readline()
        if not line:
            break
        m = LINE.search(line)
        if m:
            found = (int(m.group(1)), (time.perf_counter() - t0) * 1000, int(m.group(3)))
            break
    p.send_signal(signal.SIGTERM)
    p.wait(30)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--signatures", type=int, default=1_000_000)
    a = ap.parse_args()
    prog = os.path.join(a.build, "bin", "quarlin-av")
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "runtime"), mode=0o700)
        results = {}
        for n in (a.signatures, 10):
            home = os.path.join(work, f"home{n}")
            make_home(home, n)
            runs = [run_once(prog, home, work) for _ in range(a.runs)]
            runs = [r for r in runs if r]
            results[n] = (statistics.median(r[1] for r in runs), statistics.median(r[2] for r in runs), runs[0][0])
        for n, (loaded, pause, count) in results.items():
            print(f"{count:>9} signatures: loaded {loaded:.0f} ms after the process started, longest event-loop pause {pause:.0f} ms"
                  f" (median of {a.runs})")
        print(f"goal: loaded within 1500 ms with {a.signatures} signatures; the window answering throughout")


if __name__ == "__main__":
    main()
