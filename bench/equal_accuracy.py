#!/usr/bin/python3
"""Speed at equal accuracy: each scheme and front end at its cheapest robust setting.

  bench/equal_accuracy.py [--client build/quonClient] [--quon build/quon] [--runs 5]
                          [--timed 3] [--jobs 4]
                          [--spans 2nm-25um,2nm-1um,4nm-0.5um] [--ref-bins 1500] [--ref-step 1]
                          [--tiny] [--keep DIR]

The case: Brownian coagulation of a log-normal aerosol (geometric mean diameter 0.02 um,
sigma_g 1.4, 1e6 /cm3, density 1) in a closed box (no deposition, no ventilation) for one hour,
started as the model starts it (the log-normal sampled at each bin). One legacy .qprj project,
run three ways: the splitting scheme by quonClient (logging off) and by `quon run` (default
outputs), and the cell average by `quon run --set coagulation.scheme=cell-average` (default
outputs). Three spans of the grid: 2 nm to 25 um, 2 nm to 1 um and 4 nm to 0.5 um, each
N bins from its first to its last diameter (volume ratio (last / first)^(3 / (N - 1))).

The quantities of the final distribution: N (the sum of the bins), Dg and sigma_g (exp of the
number-weighted mean and standard deviation of ln D at the bins' diameters), and N above 0.1 um
two ways: by the ln-width share of the bin across 0.1 um (the bins' bounds as the model has
them, D (2 / (r + 1))^(1/3) and r^(1/3) times that) and by log-cumulative interpolation (ln of
the number above each bin edge, linear in ln D between the edges around 0.1 um). The targets:
(a) N within 0.3 %; (b) also Dg within 0.3 % and sigma_g within 0.5 %; (c) also N above 0.1 um
within 10 % by the share, and (c') the same by log-cumulative interpolation.

The reference: the cell average on REF_BINS bins from 2 nm to 1 um with REF_STEP-s steps
(the number below 4 nm and above 0.5 um is below 1e-6 of the total throughout, so it serves
every span); the same at half the bins and at twice the step show how far it is from its
limit, and the splitting scheme at twice the bins how far the two schemes' limits lie apart
(these four by `quon run` of the project's keyword form, past the 1290 bins of a legacy one).

Candidates: on each span the bin counts of 5 to 160 bins per decade of diameter (factors of
1.06), and steps of 60, 45, 30, 20, 15, 10, 5, 2 and 1 s; every candidate of every way runs
once for its errors (JOBS at a time). A setting is a robust pick for a target when it and every
candidate with as many or more bins and as long or a shorter step meet the target. For each way,
span and target the TIMED robust picks with the fewest bins^2 x (steps + 50) are timed (median
of RUNS) and the fastest is taken. Then, for each span and target, the three ways' picks run in
turns, RUNS times (whole processes, median wall time), and once each under /usr/bin/time for
the peak resident memory. Last, for each target, the fastest `quon run` pick and quonClient's
pick on the same span run in turns 3 x RUNS times for the goals' ratios.

quonClient and `quon run` step the same project by the same splitting scheme, so their
quantities must agree to the results file's seven digits at every candidate (1e-5 in N, Dg and
sigma_g, 1e-4 in the tail's measures, which the rounded diameters move too): the script stops
with an error where they do not.

Markdown on standard output, progress on standard error. --tiny runs one span, a few candidates
and a coarse reference in seconds (CTest).
"""

import argparse
import concurrent.futures
import csv
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME = "/usr/bin/time"
CUT_UM = 0.1

SPANS = {"2nm-25um": (0.002, 25.0), "2nm-1um": (0.002, 1.0), "4nm-0.5um": (0.004, 0.5)}
# (front end, scheme); quonClient has the splitting scheme only.
WAYS = (("quonClient", "split"), ("quon", "split"), ("quon", "cell-average"))
STEPS = [60, 45, 30, 20, 15, 10, 5, 2, 1]
DENSITIES = [5 * 1.06 ** i for i in range(60)]  # bins per decade of diameter, 5 to 160
TARGETS = [
    ("(a)", "N within 0.3 %", {"n": 0.003}),
    ("(b)", "N, Dg within 0.3 %, sigma_g within 0.5 %", {"n": 0.003, "dg": 0.003, "sg": 0.005}),
    ("(c)", "as (b), N above 0.1 um within 10 % by the share",
     {"n": 0.003, "dg": 0.003, "sg": 0.005, "share": 0.10}),
    ("(c')", "as (b), N above 0.1 um within 10 % by log-cumulative interpolation",
     {"n": 0.003, "dg": 0.003, "sg": 0.005, "logcum": 0.10}),
]
# The peer's whole-process times at its own robust picks (same machine class), s.
# (low, high): the peer's (c) on its best span is a range, 0.050-0.062 s, over both measures.
PEER_BEST = {"(a)": (0.055, 0.055), "(b)": (0.057, 0.057), "(c)": (0.050, 0.062),
             "(c')": (0.050, 0.062)}
PEER_FULL = {"(a)": 0.055, "(b)": 0.059, "(c)": 0.111, "(c')": 0.073}
GOAL_BEST = {"(a)": 1.6, "(b)": 1.2, "(c)": 0.6, "(c')": 0.6}  # times quonClient's

LEGACY = """! Brownian log-normal: 0.02 um, sigma_g 1.4, 1e6 /cm3, one hour, {bins} bins of ratio
! {ratio!r} from {first_um} um, {step}-s steps, no deposition, no ventilation.
QUON
0.4.0
0
298.15  101325
-999
0
{bins}
{radius_cm!r}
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
# The reference's form: finer than the 1290 bins a legacy project may have.
KEYWORD = """# Brownian log-normal: 0.02 um, sigma_g 1.4, 1e6 /cm3, one hour, closed box.
format = 1

[grid]
bins = {bins}
first_diameter_um = {first_um!r}
volume_ratio = {ratio!r}
density_g_cm3 = 1.0

[initial]
distribution = "lognormal"
number_cm3 = 1e6
gmd_um = 0.02
gsd = 1.4

[time]
step_s = {step!r}
duration_s = 3600.0

[coagulation]
kernel = "brownian"
scheme = "{scheme}"
"""


def grid(span, bins):
    first, last = SPANS[span]
    return first, (last / first) ** (3.0 / (bins - 1))


def bin_counts(span, densities):
    first, last = SPANS[span]
    decades = math.log10(last / first)
    return sorted({int(round(d * decades)) + 1 for d in densities})


def quantities(diameters, numbers, ratio):
    a = (2.0 / (ratio + 1.0)) ** (1.0 / 3.0)
    b = ratio ** (1.0 / 3.0) * a
    total = sum(numbers)
    ln = [math.log(x) for x in diameters]
    mu = sum(n * x for n, x in zip(numbers, ln)) / total
    var = sum(n * (x - mu) ** 2 for n, x in zip(numbers, ln)) / total
    share = 0.0
    for d, n in zip(diameters, numbers):
        lo, hi = d * a, d * b
        if lo >= CUT_UM:
            share += n
        elif hi > CUT_UM:
            share += n * math.log(hi / CUT_UM) / math.log(hi / lo)
    above = [0.0] * (len(numbers) + 1)  # the number above each bin's lower edge
    for k in range(len(numbers) - 1, -1, -1):
        above[k] = above[k + 1] + numbers[k]
    logcum = 0.0
    if diameters and CUT_UM < diameters[0] * a:
        logcum = above[0]
    for k, d in enumerate(diameters):
        lo, hi = d * a, d * b
        if lo <= CUT_UM < hi:
            w = math.log(CUT_UM / lo) / math.log(hi / lo)
            if above[k] > 0 and above[k + 1] > 0:
                logcum = math.exp(math.log(above[k]) + w * (math.log(above[k + 1]) -
                                                             math.log(above[k])))
            else:
                logcum = above[k] + w * (above[k + 1] - above[k])
    return {"n": total, "dg": math.exp(mu), "sg": math.exp(math.sqrt(var)), "share": share,
            "logcum": logcum}


def final_qsim(path):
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


def final_size_csv(path):
    """Diameters (um) and numbers (#/cm3) at the last time of a BASE.size.csv."""
    with open(path, encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    last = rows[-1]["time_s"]
    rows = [r for r in rows if r["time_s"] == last]
    if rows and "zone" in rows[0]:  # one zone: its rows, not the building's copy of them
        rows = [r for r in rows if r["zone"] == rows[0]["zone"]]
    return [float(r["diameter_um"]) for r in rows], [float(r["number_cm3"]) for r in rows]


class Setting:
    """One way, span, bin count and step: the project in a folder of its own."""

    def __init__(self, work, way, span, bins, step, keyword=False):
        self.way, self.span, self.bins, self.step = way, span, bins, step
        front, scheme = way
        first, self.ratio = grid(span, bins)
        self.dir = os.path.join(work, "%s-%s" % (front, scheme), span, "b%d-s%g" % (bins, step))
        os.makedirs(self.dir, exist_ok=True)
        self.name = "case.toml" if keyword else "case.qprj"
        with open(os.path.join(self.dir, self.name), "w", encoding="latin-1") as f:
            if keyword:
                f.write(KEYWORD.format(bins=bins, ratio=self.ratio, first_um=first,
                                       step=float(step), scheme=scheme))
            else:
                f.write(LEGACY.format(bins=bins, ratio=self.ratio, first_um=first,
                                      radius_cm=first / 2e4, step=step))

    def command(self, programs):
        front, scheme = self.way
        if front == "quonClient":
            return [programs["quonClient"], "case", "0"]
        if scheme == "split" or self.name == "case.toml":
            return [programs["quon"], "run", self.name]
        return [programs["quon"], "run", self.name, "--set", "coagulation.scheme=" + scheme]

    def run(self, programs, peak=False):
        """Wall time (s) of the whole process; with peak, its peak resident memory (MB) from
        /usr/bin/time -f %M instead (a child forked by this interpreter would count the
        interpreter's pages in its own peak)."""
        command = self.command(programs)
        if peak:
            if not os.path.exists(TIME):
                return None
            command = [TIME, "-f", "%M", "-o", os.path.join(self.dir, "peak.txt")] + command
        with open(os.path.join(self.dir, "stderr.txt"), "w+", encoding="utf-8") as err:
            start = time.perf_counter()
            done = subprocess.run(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err)
            wall = time.perf_counter() - start
            if done.returncode != 0:
                err.seek(0)
                sys.exit("%s failed with exit code %d:\n%s" % (self.dir, done.returncode,
                                                                 err.read()))
        if peak:
            with open(os.path.join(self.dir, "peak.txt"), encoding="utf-8") as f:
                return int(f.read().split()[-1]) / 1024.0  # kB
        return wall

    def quantities(self):
        if self.way[0] == "quonClient":
            d, n = final_qsim(os.path.join(self.dir, "case.qsim"))
        else:
            d, n = final_size_csv(os.path.join(self.dir, "case.size.csv"))
        return quantities(d, n, self.ratio)

    def cost(self):
        """The step's N^2 terms over the run and a set-up of about 50 steps' worth."""
        return self.bins ** 2 * (3600.0 / self.step + 50)


def errors(q, ref):
    return {k: q[k] / ref[k] - 1 for k in ref}


def meets(err, limits):
    return all(abs(err[k]) <= v for k, v in limits.items())


def span_text(pair, form):
    """A figure, or a range of two: "0.055", "0.050-0.062"."""
    lo, hi = pair
    return form % lo if form % lo == form % hi else (form + "-" + form) % (lo, hi)


def pct(x, digits=3):
    return "%+.*f %%" % (digits, 100 * x)


def robust_picks(err, counts, steps, limits):
    """The (bins, step) whose every setting with as many or more bins and an as long or
    shorter step meets the limits."""
    ok = {key: meets(e, limits) for key, e in err.items()}
    picks = []
    for i, b in enumerate(counts):
        for s in steps:
            if all(ok[(b2, s2)] for b2 in counts[i:] for s2 in steps if s2 <= s):
                picks.append((b, s))
    return picks


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--client", default=os.path.join(ROOT, "build", "quonClient"))
    ap.add_argument("--quon", default=os.path.join(ROOT, "build", "quon"))
    ap.add_argument("--runs", type=int, default=5, help="timed runs per setting (median)")
    ap.add_argument("--timed", type=int, default=3,
                    help="robust picks timed per way, span and target, the cheapest by bins^2 "
                         "x (steps + 50) first")
    ap.add_argument("--jobs", type=int, default=4, help="error runs at once")
    ap.add_argument("--spans", default=",".join(SPANS), help="comma-separated: " + ", ".join(SPANS))
    ap.add_argument("--ref-bins", type=int, default=1500, help="reference bins, 2 nm to 1 um")
    ap.add_argument("--ref-step", type=float, default=1.0, help="reference step (s)")
    ap.add_argument("--tiny", action="store_true",
                    help="one span, a few candidates, a coarse reference: a run of seconds")
    ap.add_argument("--keep", help="keep the runs' folders here (default: a temporary folder)")
    a = ap.parse_args()
    programs = {"quonClient": os.path.abspath(a.client), "quon": os.path.abspath(a.quon)}
    for p in programs.values():
        if not os.access(p, os.X_OK):
            sys.exit("%s is not a program; build the Release preset (cmake --preset default && "
                     "cmake --build --preset default)" % p)
    spans = a.spans.split(",")
    densities, steps = DENSITIES, STEPS
    if a.tiny:
        spans, densities, steps = ["2nm-1um"], [15, 20], [20, 10]
        a.ref_bins, a.ref_step = min(a.ref_bins, 120), max(a.ref_step, 5.0)
    for s in spans:
        if s not in SPANS:
            sys.exit("--spans: %s is not one of %s" % (s, ", ".join(SPANS)))
    log = sys.stderr
    work = a.keep or tempfile.mkdtemp(prefix="quon-equal-")
    try:
        return measure(a, programs, spans, densities, steps, work, log)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


def measure(a, programs, spans, densities, steps, work, log):
    cell = ("quon", "cell-average")
    def once(s):
        return s.run(programs)

    ref_setting = Setting(work, cell, "2nm-1um", a.ref_bins, a.ref_step, keyword=True)
    checks = [Setting(work, cell, "2nm-1um", a.ref_bins // 2, a.ref_step, keyword=True),
              Setting(work, cell, "2nm-1um", a.ref_bins, 2 * a.ref_step, keyword=True),
              Setting(work, ("quon", "split"), "2nm-1um", 2 * a.ref_bins, a.ref_step,
                      keyword=True)]
    with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
        ref_wall = list(pool.map(once, [ref_setting] + checks))[0]
    ref = ref_setting.quantities()
    print("reference: %d bins, %.1f s" % (a.ref_bins, ref_wall), file=log)

    # Every candidate of every way once, for its errors.
    counts = {s: bin_counts(s, densities) for s in spans}
    settings = {}
    for span in spans:
        for way in WAYS:
            for b in counts[span]:
                for st in steps:
                    settings[(way, span, b, st)] = Setting(work, way, span, b, st)
    order = sorted(settings.values(), key=lambda s: -s.cost())  # the longest first
    with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
        for i, _ in enumerate(pool.map(once, order)):
            if (i + 1) % 200 == 0:
                print("error runs: %d of %d" % (i + 1, len(order)), file=log)
    found = {key: s.quantities() for key, s in settings.items()}
    err = {key: errors(q, ref) for key, q in found.items()}
    for (way, span, b, st), q in found.items():
        if way == WAYS[0]:
            other = found[(WAYS[1], span, b, st)]
            # The tail's measures take the results file's rounded diameters as well: 1e-4.
            apart = max(abs(other[k] / q[k] - 1) / (1e-5 if k in ("n", "dg", "sg") else 1e-4)
                        for k in q)
            if apart > 1:
                sys.exit("quon run and quonClient differ (%.3g times the rounding) at %s, %d bins, "
                         "%g-s steps: %s against %s" % (apart, span, b, st, other, q))

    # The robust picks, the cheapest few timed alone, the fastest taken.
    chosen = {}
    timed = {}
    bounds = {}
    for span in spans:
        for way in WAYS:
            mine = {(b, st): err[(way, span, b, st)] for b in counts[span] for st in steps}
            for tag, _, limits in TARGETS:
                picks = robust_picks(mine, counts[span], steps, limits)
                bounds[(way, span, tag)] = {st: min((b for b, s2 in picks if s2 == st),
                                                    default=None) for st in steps}
                if not picks:
                    chosen[(way, span, tag)] = None
                    continue
                cheapest = sorted(picks, key=lambda k: settings[(way, span) + k].cost())
                walls = {}
                for key in cheapest[:max(1, a.timed)]:
                    s = settings[(way, span) + key]
                    s.run(programs)  # warm the caches
                    walls[key] = statistics.median(s.run(programs) for _ in range(a.runs))
                timed[(way, span, tag)] = walls
                chosen[(way, span, tag)] = min(walls, key=walls.get)
                print("%s %s %s %s: %d bins, %g s" % (span, way[0], way[1], tag,
                                                      *chosen[(way, span, tag)]), file=log)

    # The ways' picks of one span and target in turns.
    result = {}
    for span in spans:
        for tag, _, _ in TARGETS:
            group = [(way, settings[(way, span) + chosen[(way, span, tag)]]) for way in WAYS
                     if chosen[(way, span, tag)]]
            samples = {way: [] for way, _ in group}
            for way, s in group:
                s.run(programs)
            for _ in range(a.runs):
                for way, s in group:
                    samples[way].append(s.run(programs))
            for way, s in group:
                result[(way, span, tag)] = (statistics.median(samples[way]),
                                            s.run(programs, peak=True))

    # The goals' pairs again, longer: each target's fastest quon run beside quonClient's pick on
    # the same span, in 3 x RUNS turns (a few milliseconds apart, load moves single groups).
    goals = {}
    for tag, _, _ in TARGETS:
        best = min(((result[(way, span, tag)][0], way, span) for span in spans
                    for way in WAYS[1:] if (way, span, tag) in result), default=None)
        if not best:
            continue
        _, way, span = best
        if (WAYS[0], span, tag) not in result:
            goals[tag] = (span, way, best[0], None)
            continue
        pair = [settings[(w, span) + chosen[(w, span, tag)]] for w in (way, WAYS[0])]
        walls = ([], [])
        for _ in range(3 * a.runs):
            for k, s in enumerate(pair):
                walls[k].append(s.run(programs))
        goals[tag] = (span, way, statistics.median(walls[0]), statistics.median(walls[1]))

    report(a, spans, steps, counts, ref, ref_wall, checks, err, chosen, timed, bounds, result,
           goals)
    return 0


def report(a, spans, steps, counts, ref, ref_wall, checks, err, chosen, timed, bounds, result,
           goals):
    print("Reference: the cell average, %d bins from 2 nm to 1 um, %g-s steps (%.1f s); N %.6g "
          "/cm3, Dg %.6g um, sigma_g %.6g, N above %g um %.6g /cm3 by the share, %.6g by "
          "log-cumulative interpolation." % (a.ref_bins, a.ref_step, ref_wall, ref["n"], ref["dg"],
                                             ref["sg"], CUT_UM, ref["share"], ref["logcum"]))
    for c in checks:
        e = errors(c.quantities(), ref)
        print("- %s, %d bins, %g-s steps against it: N %s, Dg %s, sigma_g %s, N above %g um %s "
              "(share), %s (log-cumulative)" % (c.way[1], c.bins, c.step, pct(e["n"]), pct(e["dg"]),
                                                 pct(e["sg"]), CUT_UM, pct(e["share"]),
                                                 pct(e["logcum"])))
    print()
    print("Candidates: %s bins per decade of diameter (%s), steps %s s." % (
        "5 to 160" if not a.tiny else "15 and 20",
        "; ".join("%s %d-%d bins" % (s, counts[s][0], counts[s][-1]) for s in spans),
        ", ".join("%g" % s for s in steps)))
    print()
    print("| target | span | front end | scheme | bins | step (s) | N | Dg | sigma_g "
          "| > 0.1 um, share | > 0.1 um, log-cum. | time (s) | peak RSS (MB) | / quonClient |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for tag, title, _ in TARGETS:
        for span in spans:
            client = result.get((WAYS[0], span, tag))
            for way in WAYS:
                pick = chosen[(way, span, tag)]
                if not pick:
                    print("| %s | %s | %s | %s | none meets it | | | | | | | | | |" % (
                        tag, span, way[0], way[1]))
                    continue
                e = err[(way, span) + pick]
                wall, rss = result[(way, span, tag)]
                print("| %s | %s | %s | %s | %d | %g | %s | %s | %s | %s | %s | %.4f | %s | %s |"
                      % (tag, span, way[0], way[1], pick[0], pick[1], pct(e["n"]), pct(e["dg"]),
                         pct(e["sg"]), pct(e["share"], 1), pct(e["logcum"], 1), wall,
                         "%.1f" % rss if rss else "",
                         "%.2f" % (wall / client[0]) if client else ""))
    print()
    print("Goals: quon run (either scheme) on its best span (where its pick is fastest) within "
          "%s times quonClient's time on the same span, the two picks timed again in %d turns; "
          "on the full span within a fifth of the peer's time there. The peer's figures (its own "
          "robust picks, whole process, same machine class): best span %s; full span %s." % (
              ", ".join("%g at %s" % (GOAL_BEST[t], t) for t, _, _ in TARGETS), 3 * a.runs,
              ", ".join("%s %s s" % (t, span_text(PEER_BEST[t], "%.3f")) for t, _, _ in TARGETS),
              ", ".join("%s %s s" % (t, PEER_FULL[t]) for t, _, _ in TARGETS)))
    print()
    print("| target | best span | quon run | quonClient there | ratio | goal | met | peer's best "
          "span | quon run / peer | full span, quon run | a fifth of the peer's | met |")
    print("|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---|")
    for tag, _, _ in TARGETS:
        full = min(((result[(w, "2nm-25um", tag)][0], w[1]) for w in WAYS[1:]
                    if (w, "2nm-25um", tag) in result), default=None)
        cells = ["none meets it"] + [""] * 7
        if tag in goals:
            span, way, mine, client = goals[tag]
            peer = PEER_BEST[tag]
            cells = [span, "%.4f s (%s)" % (mine, way[1]), "none meets it", "",
                     "%g" % GOAL_BEST[tag], "", span_text(peer, "%.3f") + " s",
                     span_text((mine / peer[1], mine / peer[0]), "%.2f")]
            if client:
                ratio = mine / client
                cells[2:4] = ["%.4f s" % client, "%.2f" % ratio]
                cells[5] = "yes" if ratio <= GOAL_BEST[tag] else "no"
        fifth = PEER_FULL[tag] / 5
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.4f s | %s |" % (
            tag, *cells, "%.4f s (%s)" % full if full else "none meets it", fifth,
            ("yes" if full[0] <= fifth else "no") if full else ""))
    print()
    print("Robust picks timed (median of %d, s):" % a.runs)
    for (way, span, tag), walls in sorted(timed.items(), key=lambda x: (x[0][1], x[0][2])):
        print("- %s %s %s %s: %s" % (span, way[0], way[1], tag, ", ".join(
            "%d bins %g s %.4f" % (b, s, w) for (b, s), w in sorted(walls.items(),
                                                                  key=lambda x: x[1]))))
    print()
    print("The fewest bins of a robust pick at each step (every finer grid and shorter step "
          "meets the target too):")
    for span in spans:
        print()
        print("| %s | " % span + " | ".join("%s %s %s" % (w[0], w[1], t) for w in WAYS
                                             for t, _, _ in TARGETS) + " |")
        print("|---:|" + "---:|" * (len(WAYS) * len(TARGETS)))
        for st in steps:
            print("| %g s | " % st + " | ".join(
                str(bounds[(w, span, t)][st] or "-") for w in WAYS for t, _, _ in TARGETS) + " |")


if __name__ == "__main__":
    sys.exit(main())
