#!/usr/bin/python3
"""Speed at equal accuracy: the cheapest grid and step for three accuracy targets.

  bench/equal_accuracy.py [--runs 5] [--build build] [--no-build] [--rev 573a353]
                          [--rev-client PATH] [--ref-m 16] [--ref-step 1]

The case: Brownian coagulation of a log-normal aerosol (geometric mean diameter 0.02 um,
sigma_g 1.4, 1e6 /cm3, density 1) in a closed box (no deposition, no ventilation) for one hour,
on grids from 2 nm up to at least 25 um. Every run is a generated legacy .qprj project run by
quonClient as a whole process with logging off; the quantities come from the final snapshot of
its .qsim:

- N: the sum of the bins' numbers;
- Dg and sigma_g: exp of the number-weighted mean of ln D and of the standard deviation of ln D;
- N above 0.1 um: the bins whose lower edge lies above 0.1 um count whole, the bin holding
  0.1 um by the share of its ln-width above 0.1 um (edges at the geometric means of
  neighbouring diameters, the first and last bins half a ratio step beyond their centres).

The reference is our own model converged: volume ratio 1.5^(1/REF_M) and REF_STEP-s steps
(defaults 1.5^(1/16), 1118 bins, 1 s); two coarser runs (half the bins, twice the step) show
how far it is from its own limit. The candidates are volume ratios 1.5^(1/m), m = 1..8, with
m = 1 to 6 in halves, 7 and 8, with as many bins as cover 25 um, and steps of 60, 45, 30, 20,
15, 10, 5, 2 and 1 s. Each candidate runs once for
its errors; for each target the candidates that meet it are timed, the cheapest by their single
run first, and the one with the smallest median of RUNS whole-process times is chosen. That
setting then runs RUNS times on this build and on a build of revision REV (git archive into a
temporary directory, Release preset, -j 4), taking turns: the median wall time and the largest
peak resident memory (bench/run.py's timed_run) of each are printed as a Markdown table.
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

PROJECT = """! Brownian log-normal: 0.02 um, sigma_g 1.4, 1e6 /cm3, one hour, {bins} bins of ratio
! {ratio!r} from 2 nm, {step}-s steps, no deposition, no ventilation.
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
{step}  3600
0
1
-999
0  0  0
0
0  0  0
-999
"""

STEPS = [60, 45, 30, 20, 15, 10, 5, 2, 1]
GRIDS = [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 7, 8]
# name, the limits of the relative errors: number, Dg, sigma_g, number above 0.1 um
TARGETS = [
    ("(a) N within 0.3 %", {"n": 0.003}),
    ("(b) N, Dg within 0.3 %, sigma_g within 0.5 %", {"n": 0.003, "dg": 0.003, "sg": 0.005}),
    ("(c) as (b), N above 0.1 um within 10 %",
     {"n": 0.003, "dg": 0.003, "sg": 0.005, "tail": 0.10}),
]
CUT_UM = 0.1


def bins_for(m):
    """Bins of ratio 1.5^(1/m) from 2 nm whose last diameter is at least 25 um."""
    ratio = 1.5 ** (1.0 / m)
    return int(math.ceil(3 * math.log(25.0 / 0.002) / math.log(ratio) - 1e-9)) + 1, ratio


def final_snapshot(path):
    """Diameters (um) and numbers (#/cm3) of the last snapshot of a .qsim file."""
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    start = max(i for i, line in enumerate(lines) if line.startswith("!bin"))
    d, n = [], []
    for line in lines[start + 1:]:
        parts = line.split("\t")
        if len(parts) < 3:
            break
        d.append(float(parts[1]))
        n.append(float(parts[2]))
    return d, n


def quantities(d, n):
    total = sum(n)
    ln = [math.log(x) for x in d]
    mu = sum(a * b for a, b in zip(n, ln)) / total
    var = sum(a * (b - mu) ** 2 for a, b in zip(n, ln)) / total
    # Bin edges in ln D halfway between neighbouring centres.
    edges = [ln[0] - (ln[1] - ln[0]) / 2]
    edges += [(a + b) / 2 for a, b in zip(ln, ln[1:])]
    edges.append(ln[-1] + (ln[-1] - ln[-2]) / 2)
    cut = math.log(CUT_UM)
    tail = 0.0
    for k, count in enumerate(n):
        lo, hi = edges[k], edges[k + 1]
        if lo >= cut:
            tail += count
        elif hi > cut:
            tail += count * (hi - cut) / (hi - lo)
    return {"n": total, "dg": math.exp(mu), "sg": math.exp(math.sqrt(var)), "tail": tail}


def run_case(client, work, m, step, peak=False):
    """Runs the case once; gives (wall s, peak RSS kB or 0 without peak, quantities)."""
    bins, ratio = bins_for(m)
    name = ("m%g-s%g" % (m, step)).replace(".", "p")  # a dot would start the extension
    with open(os.path.join(work, name + ".qprj"), "w", encoding="latin-1") as f:
        f.write(PROJECT.format(bins=bins, ratio=ratio, step=step))
    wall, rss = timed_run(client, work, name, peak)
    return wall, rss, quantities(*final_snapshot(os.path.join(work, name + ".qsim")))


def errors(q, ref):
    return {k: (q[k] - ref[k]) / ref[k] for k in ref}


def meets(err, limits):
    return all(abs(err[k]) <= v for k, v in limits.items())


def pct(x):
    return "%+.3f %%" % (100 * x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5, help="timed runs per setting (median)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build directory of this tree (Release preset)")
    ap.add_argument("--no-build", action="store_true", help="use that build as it is")
    ap.add_argument("--rev", default="573a353", help="revision timed as before")
    ap.add_argument("--rev-client", help="a quonClient of that revision already built")
    ap.add_argument("--ref-m", type=int, default=16, help="reference ratio 1.5^(1/REF_M)")
    ap.add_argument("--ref-step", type=float, default=1.0, help="reference step (s)")
    ap.add_argument("--timed", type=int, default=4,
                    help="candidates timed per target, cheapest single runs first")
    a = ap.parse_args()
    if not os.path.exists(TIME):
        sys.exit("%s is missing: install Debian's time package (apt-get install time)" % TIME)
    buildDir = os.path.abspath(a.build)
    if not a.no_build:
        build(ROOT, buildDir, [], jobs=4)
    after = os.path.join(buildDir, "quonClient")
    log = sys.stderr
    with tempfile.TemporaryDirectory(prefix="quon-equal-") as tmp:
        before = a.rev_client or build_rev(a.rev, os.path.join(tmp, "rev"), jobs=4)
        work = os.path.join(tmp, "work")
        os.makedirs(work)

        refBins, _ = bins_for(a.ref_m)
        refWall, _, ref = run_case(after, work, a.ref_m, a.ref_step)
        print("reference: %d bins, %.1f s" % (refBins, refWall), file=log)
        checks = []
        for m, step in ((a.ref_m // 2, a.ref_step), (a.ref_m, 2 * a.ref_step)):
            checks.append((m, step, errors(run_case(after, work, m, step)[2], ref)))

        single = {}
        for m in GRIDS:
            for step in STEPS:
                wall, _, q = run_case(after, work, m, step)
                single[(m, step)] = (wall, errors(q, ref))
                print("m %g, step %g: %.3f s, N %s, Dg %s, sg %s, tail %s" % (
                    m, step, wall, *(pct(single[(m, step)][1][k])
                                     for k in ("n", "dg", "sg", "tail"))), file=log)

        rows = []
        for title, limits in TARGETS:
            ok = sorted((w, key) for key, (w, e) in single.items() if meets(e, limits))
            if not ok:
                rows.append((title, None))
                continue
            timed = {}
            for _, key in ok[:a.timed]:
                run_case(after, work, *key)  # warm the caches once
                timed[key] = statistics.median(run_case(after, work, *key)[0]
                                               for _ in range(a.runs))
            key = min(timed, key=timed.get)
            samples = {"after": [], "before": []}
            run_case(before, work, *key)
            for _ in range(a.runs):
                for which, client in (("after", after), ("before", before)):
                    wall, rss, _ = run_case(client, work, *key, peak=True)
                    samples[which].append((wall, rss))
            rows.append((title, key, single[key][1], {
                w: (statistics.median(s[0] for s in v), max(s[1] for s in v) / 1024.0)
                for w, v in samples.items()}, timed))
            print("%s: m %g, step %g" % (title, *key), file=log)

    print("Reference: volume ratio 1.5^(1/%d), %d bins from 2 nm, %g-s steps (%.1f s); "
          "N %.6g /cm3, Dg %.6g um, sigma_g %.6g, N above %g um %.6g /cm3." % (
              a.ref_m, refBins, a.ref_step, refWall, ref["n"], ref["dg"], ref["sg"], CUT_UM,
              ref["tail"]))
    for m, step, e in checks:
        print("- 1.5^(1/%d), %g-s steps against it: N %s, Dg %s, sigma_g %s, N above %g um %s"
              % (m, step, pct(e["n"]), pct(e["dg"]), pct(e["sg"]), CUT_UM, pct(e["tail"])))
    print()
    print("| target | ratio | bins | step (s) | N | Dg | sigma_g | N > 0.1 um "
          "| time (s) | peak RSS (MB) | %s time (s) | %s peak RSS (MB) |" % (a.rev, a.rev))
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        if row[1] is None:
            print("| %s | none meets it | | | | | | | | | | |" % row[0])
            continue
        title, (m, step), e, t, _ = row
        print("| %s | 1.5^(1/%g) | %d | %g | %s | %s | %s | %s | %.4f | %.1f | %.4f | %.1f |" % (
            title, m, bins_for(m)[0], step, pct(e["n"]), pct(e["dg"]), pct(e["sg"]),
            pct(e["tail"]), t["after"][0], t["after"][1], t["before"][0], t["before"][1]))
    print()
    print("Candidates timed (median of %d, s):" % a.runs)
    for row in rows:
        if row[1] is not None:
            print("- %s: %s" % (row[0], ", ".join(
                "1.5^(1/%g) %g s %.4f" % (m, s, w) for (m, s), w in sorted(row[4].items(),
                                                                            key=lambda x: x[1]))))
    print()
    print("Errors of every candidate against the reference (N, Dg, sigma_g, N above 0.1 um):")
    print()
    print("| ratio | bins | " + " | ".join("%g s" % s for s in STEPS) + " |")
    print("|---|---:|" + "---|" * len(STEPS))
    for m in GRIDS:
        cells = []
        for s in STEPS:
            e = single[(m, s)][1]
            cells.append("%.2f, %.2f, %.2f, %.1f" % tuple(
                100 * e[k] for k in ("n", "dg", "sg", "tail")))
        print("| 1.5^(1/%g) | %d | %s |" % (m, bins_for(m)[0], " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
