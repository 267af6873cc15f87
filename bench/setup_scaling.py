#!/usr/bin/env python3
"""Setup time and peak memory of quonClient against the number of bins, before and after.

  bench/setup_scaling.py [--runs 5] [--rev e321ec7] [--build build-bench] [--no-build]
                         [--bins 50 100 200 400 800]

Builds the Release preset of this tree into the build directory and of revision REV (from
`git archive` into a temporary directory), then runs, for every bin count, a project that
covers 2 nm to 25 um in diameter (volume ratio (25 um / 2 nm)^(3 / (N - 1))) with the
Brownian kernel, a simulated time of 0 (every stage up to the first step, the results header,
the first snapshot and the summary, but no step), logging off, once with deposition method 0
and once with method 2 (the numerical deposition integral for every bin). Each run is timed as
a whole process (bench/run.py's timed_run: alone, then under /usr/bin/time -v for the peak
memory), the two builds taking turns; printed are the median wall time, the largest peak
resident memory over the runs, and the growth exponent of the setup time from 200 to 800
bins, log(t800 / t200) / log 4. Only one process runs at a time:
800 bins on the old revision take about 6 GB.
"""

import argparse
import math
import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import TIME, build, build_rev, timed_run  # noqa: E402

PROJECT = """! Setup timing: {bins} bins from 2 nm to 25 um, no step.
QUON
0.4.0
0
298.15  101325
-999
0
{bins}
1e-7
{ratio!r}
1.0
0.02  1.4
1e6
-999
1  0
{method}
1
-999
10  40  30
0.5
0.01
0
2.5
-999
"""


def ratio_for(bins):
    return (25.0 / 0.002) ** (3.0 / (bins - 1))


def exponent(rows, key, lo, hi):
    a = next((r for r in rows if r["bins"] == lo), None)
    b = next((r for r in rows if r["bins"] == hi), None)
    if a is None or b is None or a[key] <= 0:
        return float("nan")
    return math.log(b[key] / a[key]) / math.log(hi / lo)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs per case (median)")
    parser.add_argument("--rev", default="e321ec7", help="revision timed as before")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="build directory of this tree (Release preset)")
    parser.add_argument("--no-build", action="store_true", help="use that build as it is")
    parser.add_argument("--bins", type=int, nargs="*", default=[50, 100, 200, 400, 800])
    args = parser.parse_args()
    if not os.path.exists(TIME):
        sys.exit("%s is missing: install Debian's time package (apt-get install time)" % TIME)

    buildDir = os.path.abspath(args.build)
    if not args.no_build:
        build(ROOT, buildDir, [], jobs=4)
    clients = {"after": os.path.join(buildDir, "quonClient")}
    with tempfile.TemporaryDirectory(prefix="quon-setup-") as tmp:
        clients["before"] = build_rev(args.rev, os.path.join(tmp, "rev"), jobs=4)
        rows = {0: {"before": [], "after": []}, 2: {"before": [], "after": []}}
        for method in (0, 2):
            for bins in args.bins:
                work = os.path.join(tmp, "m%d-%d" % (method, bins))
                os.makedirs(work)
                name = "setup"
                with open(os.path.join(work, name + ".qprj"), "w", encoding="latin-1") as f:
                    f.write(PROJECT.format(bins=bins, ratio=ratio_for(bins), method=method))
                samples = {"before": [], "after": []}
                for which in ("before", "after"):
                    timed_run(clients[which], work, name, peak=False)  # warm the caches once
                for _ in range(args.runs):
                    for which in ("before", "after"):
                        samples[which].append(timed_run(clients[which], work, name))
                for which in ("before", "after"):
                    rows[method][which].append({
                        "bins": bins,
                        "wall": statistics.median(w for w, _ in samples[which]),
                        "rss": max(r for _, r in samples[which]) / 1024.0,
                    })
                print("method %d, %d bins: before %.4f s %.1f MB, after %.4f s %.1f MB" % (
                    method, bins, rows[method]["before"][-1]["wall"],
                    rows[method]["before"][-1]["rss"], rows[method]["after"][-1]["wall"],
                    rows[method]["after"][-1]["rss"]), file=sys.stderr)

    print("Setup (simulated time 0, whole process, median of %d), before = %s, after = this tree"
          % (args.runs, args.rev))
    print()
    print("| deposition | bins | volume ratio | before (s) | after (s) | speed-up "
          "| before peak RSS (MB) | after peak RSS (MB) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for method in (0, 2):
        for b, a in zip(rows[method]["before"], rows[method]["after"]):
            print("| method %d | %d | %.4f | %.4f | %.4f | %.1fx | %.1f | %.1f |" % (
                method, a["bins"], ratio_for(a["bins"]), b["wall"], a["wall"],
                b["wall"] / a["wall"], b["rss"], a["rss"]))
    print()
    print("Growth exponent from 200 to 800 bins (time; peak RSS):")
    for method in (0, 2):
        for which in ("before", "after"):
            r = rows[method][which]
            print("- method %d, %s: %.2f; %.2f" % (
                method, which, exponent(r, "wall", 200, 800), exponent(r, "rss", 200, 800)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
