#!/usr/bin/env python3
"""Whole-process timing of the benchmark cases.

  bench/run.py [--runs 5] [--build build-bench] [--no-build] [--rev REV] [CASE ...]

Builds the Release preset into the build directory (or, with --rev, the revision REV in a
temporary directory from git archive, for the timings of an earlier state on the same cases),
then runs each case of bench/cases (or the named ones) --runs times with logging off (each run
timed alone, then once more under /usr/bin/time -v for its peak memory), and prints the median
wall time, the time per step, the peak resident memory, and the setup time: the median wall
time of the same project with a simulated time of 0 (every stage before the first step, and
the wind-up, but no step) and its share of the whole run.
"""

import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = os.path.join(ROOT, "bench", "cases")
TIME = "/usr/bin/time"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from identity import tokens  # noqa: E402


def f32(text):
    """A project real as the loader keeps it: read as a 32-bit float, widened to double."""
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def planned_steps(text):
    words = [w for _, _, w in tokens(text)]
    return int((f32(words[16]) + 1e-5) / f32(words[15])), int(words[7])


def with_sim_time(text, value):
    """The project text with its simulated-time token replaced."""
    lineno, pos, word = tokens(text)[16]
    lines = text.split("\n")
    lines[lineno] = lines[lineno][:pos] + value + lines[lineno][pos + len(word):]
    return "\n".join(lines)


def timed_run(client, work, base, peak=True):
    """Wall time (s) of one run of the client as a process of its own, and its peak resident
    memory (kB) from a second run under /usr/bin/time -v (0 without peak): the wall time is not
    that of the timing process around it (about 1 ms a run), and the peak of a child started
    from Python would count the interpreter's pages from before the exec."""
    start = time.perf_counter()
    bare = subprocess.run([client, base, "0"], cwd=work, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          universal_newlines=True)
    wall = time.perf_counter() - start
    if bare.returncode != 0:
        sys.exit("%s failed with exit code %d:\n%s" % (base, bare.returncode, bare.stderr))
    if not peak:
        return wall, 0
    run = subprocess.run([TIME, "-v", client, base, "0"], cwd=work, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         universal_newlines=True)
    if run.returncode != 0:
        sys.exit("%s failed with exit code %d:\n%s" % (base, run.returncode, run.stderr))
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
    return wall, int(rss.group(1)) if rss else 0


def measure(client, name, runs):
    with open(os.path.join(CASES, name + ".qprj"), encoding="latin-1") as f:
        text = f.read()
    steps, bins = planned_steps(text)
    with tempfile.TemporaryDirectory(prefix="quon-bench-") as work:
        for base, body in ((name, text), (name + "-setup", with_sim_time(text, "0"))):
            with open(os.path.join(work, base + ".qprj"), "w", encoding="latin-1") as f:
                f.write(body)
        timed_run(client, work, name, peak=False)  # warm the caches once
        full = [timed_run(client, work, name) for _ in range(runs)]
        setup = [timed_run(client, work, name + "-setup", peak=False)[0] for _ in range(runs)]
    wall = statistics.median(w for w, _ in full)
    rss = max(r for _, r in full)
    setupWall = statistics.median(setup)
    return {
        "case": name, "bins": bins, "steps": steps, "wall": wall,
        "perStep": wall / steps * 1e6 if steps > 0 else 0.0,
        "loopPerStep": (wall - setupWall) / steps * 1e6 if steps > 0 else 0.0,
        "rss": rss / 1024.0, "setup": setupWall, "share": setupWall / wall * 100.0,
    }


def build(source, build_dir, options, jobs=None):
    """quonClient of the Release preset of the tree at source, built into build_dir."""
    subprocess.run(["cmake", "--preset", "default", "-B", build_dir] + options, cwd=source,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quonClient", "-j",
                    str(jobs or os.cpu_count() or 2)], cwd=source, check=True,
                   stdout=subprocess.DEVNULL)


def build_rev(rev, tmp, jobs=None):
    """quonClient of revision rev, from git archive into tmp (tests left out); its path."""
    source = os.path.join(tmp, "source")
    os.makedirs(source)
    archive = subprocess.run(["git", "archive", rev], cwd=ROOT, check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build_dir = os.path.join(tmp, "build")
    build(source, build_dir, ["-DBUILD_TESTING=OFF"], jobs)
    return os.path.join(build_dir, "quonClient")


def table(client, names, runs):
    print("| case | bins | steps | median wall (s) | wall/step (us) | loop/step (us) "
          "| peak RSS (MB) | setup (s) | setup share |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in names:
        r = measure(client, name, runs)
        print("| {case} | {bins} | {steps} | {wall:.3f} | {perStep:.1f} | {loopPerStep:.1f} "
              "| {rss:.1f} | {setup:.3f} | {share:.1f} % |".format(**r))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs per case (median)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="build directory of the Release preset")
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    parser.add_argument("--rev", help="time a build of this git revision instead")
    parser.add_argument("cases", nargs="*", help="case names (default: all of bench/cases)")
    args = parser.parse_args()
    if not os.path.exists(TIME):
        sys.exit("%s is missing: install Debian's time package (apt-get install time)" % TIME)
    names = args.cases or sorted(n[:-5] for n in os.listdir(CASES) if n.endswith(".qprj"))
    if args.rev:
        with tempfile.TemporaryDirectory(prefix="quon-bench-rev-") as tmp:
            table(build_rev(args.rev, tmp), names, args.runs)
        return 0
    buildDir = os.path.abspath(args.build)
    if not args.no_build:
        build(ROOT, buildDir, [])
    table(os.path.join(buildDir, "quonClient"), names, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
