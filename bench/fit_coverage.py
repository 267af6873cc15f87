#!/usr/bin/env python3
"""How often the 95 % intervals of quon fit hold the truth: noise realisations of the fit
examples, each refitted, on every core.

  PYTHONPATH=build/python /usr/bin/python3 bench/fit_coverage.py [--seeds 400] [--jobs N]
      [--examples decay cooking cleaner] [--out coverage.md]

For each example of examples/fit/make_data.py the noise-free model values are made once (quon on
the example's finer grid and shorter step); realisation s (s = 1 .. --seeds, fixed before the
run) draws experiment k's noise from numpy.random.default_rng([s, k]) in the example's own form
(relative, log-normal), writes the data and fits them with the example's project and [fit]
table on one thread. A parameter's interval covers when it is given and holds the true value; a
realisation in which the parameter is not identifiable, or whose search did not meet its stop
rule, counts as not covered. The table gives each parameter's coverage with its binomial
standard error sqrt(c (1 - c) / n) and the nominal one sqrt(0.95 x 0.05 / n), the median of
the interval's width relative to the truth, and the bias of the fit of the noise-free values
(what the fit's coarser grid and longer step leave), in % and in standard errors. The band 95 +- 3.7 % is what a calibrated method
leaves with probability about 1 % over all the parameters together.
"""

import argparse
import concurrent.futures
import math
import os
import statistics
import sys
import tempfile
import time
import tomllib
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples", "fit"))
import make_data  # noqa: E402
import quon  # noqa: E402


def true_values(example, fit_table):
    """The truth of every fitted parameter, by the name quon fit gives it."""
    experiments = fit_table.get("experiment")
    truth = {}
    for k, experiment in enumerate(example["experiments"]):
        values = dict(example.get("truth", {}))
        values.update(experiment.get("truth", {}))
        for i, rate in enumerate(experiment.get("rates", []), start=1):
            values[f"deposition.table.rate_per_h[{i}]"] = rate
        own = experiments[k].get("own", []) if experiments else []
        name = experiments[k]["name"] if experiments else None
        for key, value in values.items():
            truth[f"{key}@{name}" if key in own else key] = value
    return truth


def write_exact(path, experiment, values):
    """The data as make_data.write_data writes them, the values in full precision."""
    with open(path, "w", encoding="utf-8") as f:
        if experiment.get("column"):
            f.write(f"time_s,sample_s,{experiment['column']}\n")
            for (t, length), v in zip(experiment["samples"], values):
                f.write(f"{t!r},{length!r},{v[0]!r}\n")
            return
        f.write("# quon measurements 1\n"
                "time_s,sample_s,lower_um,upper_um,diameter_type,dN_dlog10Dp_cm3\n")
        for (t, length), row in zip(experiment["samples"], values):
            for (a, b), v in zip(experiment["channels"], row):
                f.write(f"{t!r},{length!r},{a!r},{b!r},geometric,{v!r}\n")


def fit_one(example, fit_table, truths, seed, directory):
    """The fit of realisation seed; seed 0: of the noise-free values."""
    data = []
    experiments = fit_table.get("experiment")
    for k, experiment in enumerate(example["experiments"]):
        rng = np.random.default_rng([seed, k])
        values = truths[k] * np.exp(example["noise"] * rng.standard_normal(truths[k].shape)
                                    * (seed > 0))
        path = os.path.join(directory, f"{seed}-{os.path.basename(experiment['data'])}")
        write_exact(path, experiment, values)
        entry = {"data": path}
        if experiments:
            entry.update(name=experiments[k]["name"], set=experiments[k].get("set"),
                         own=experiments[k].get("own"))
        if experiment.get("column"):
            entry["column"] = experiment["column"]
        data.append(entry)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = quon.fit(os.path.join(make_data.HERE, example["project"]), data, jobs=1)
    for entry in data:
        os.unlink(entry["data"])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=400)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--examples", nargs="+", default=["decay", "cooking", "cleaner"])
    parser.add_argument("--out", help="also write the table (Markdown) to this file")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every coverage lies in 95 +- 3.7 %% (for many seeds)")
    args = parser.parse_args()

    began = time.time()
    load = os.getloadavg()[0]
    lines = []
    outside = 0
    with tempfile.TemporaryDirectory() as directory:
        for name in args.examples:
            example = make_data.EXAMPLES[name]
            with open(os.path.join(make_data.HERE, example["project"]), "rb") as f:
                fit_table = tomllib.load(f)["fit"]
            truths = [make_data.truth(example, e, directory) for e in example["experiments"]]
            truth = true_values(example, fit_table)
            start = time.time()
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(
                    lambda s: fit_one(example, fit_table, truths, s, directory),
                    range(0, args.seeds + 1)))
            exact, results = results[0], results[1:]
            wall = time.time() - start
            runs = sum(r.runs for r in results)
            not_converged = sum(not r.converged for r in results)
            lines.append(f"\n{name}: {args.seeds} realisations in {wall:.0f} s, {runs} forward "
                         f"runs, {not_converged} not converged\n")
            lines.append("| parameter | true | coverage | its standard error | median width "
                         "| not identifiable | noise-free bias |")
            lines.append("|---|---|---|---|---|---|---|")
            for parameter in results[0].parameters:
                t = truth[parameter]
                covered, widths, lost = 0, [], 0
                for r in results:
                    p = r.parameters[parameter]
                    if not p.identifiable:
                        lost += 1
                    if p.interval is None or not r.converged:
                        continue
                    widths.append((p.interval[1] - p.interval[0]) / t)
                    covered += p.interval[0] <= t <= p.interval[1]
                n = len(results)
                c = covered / n
                se = math.sqrt(c * (1 - c) / n)
                if abs(100 * c - 95) > 3.7:
                    outside += 1
                width = statistics.median(widths) if widths else float("nan")
                # The fit of the noise-free values: the grid's and the step's share, in % and in
                # standard errors of the noisy fits (the median one, on the fitting scale).
                e = exact.parameters[parameter]
                ses = statistics.median(r.parameters[parameter].se for r in results)
                bias = (math.log(e.estimate / t) if e.log else e.estimate - t) / ses
                lines.append(f"| {parameter} | {t:g} | {100 * c:.1f} % | {100 * se:.1f} % "
                             f"| {100 * width:.1f} % | {lost} | {100 * (e.estimate / t - 1):+.2f}"
                             f" % ({bias:+.2f} se) |")
    nominal = 100 * math.sqrt(0.95 * 0.05 / args.seeds)
    lines.append(f"\nnominal standard error of a coverage over {args.seeds} realisations: "
                 f"{nominal:.1f} %; band 95 +- 3.7 %; parameters outside it: {outside}")
    lines.append(f"wall time {time.time() - began:.0f} s on {args.jobs} threads "
                 f"({os.cpu_count()} cores, load average {load:.1f} at the start)")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return 1 if args.check and outside else 0


if __name__ == "__main__":
    raise SystemExit(main())
