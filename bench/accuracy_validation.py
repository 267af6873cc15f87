#!/usr/bin/python3
"""Validation of the accuracy estimate on three cases against converged references.

    bench/accuracy_validation.py [--build build] [--figure docs/images/accuracy.png]

For each case: the estimate of the run as given (bench_accuracy estimate), a reference run on a
much finer grid (volume ratio^(1/m), same first diameter) and step, and a run on the
recommended grid and step. Prints, as Markdown, per quantity the estimated total error (grid +
step), the true error (value minus reference, relative to the value), their ratio, the flag and
whether it is right, and the true error of the recommended run. Needs Debian's python
(numpy/matplotlib only for the figure).
"""
import argparse
import json
import math
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, project, reference: grid refinement m, last diameter kept (um, None: the whole range),
# step (s)
CASES = [
    ("Brownian log-normal", "bench/accuracy/brownian.qprj", 16, 0.25, 0.5),
    ("kitchen cooking", "examples/kitchen-cooking.qprj", 12, None, 0.125),
    ("classroom coarse dust", "examples/classroom.qprj", 16, None, 0.5),
]


def tool(build, *args):
    out = subprocess.run([os.path.join(build, "bench_accuracy")] + [str(a) for a in args],
                         cwd=ROOT, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def reference_grid(run, m, top_um):
    """Bins and ratio of the grid ratio^(1/m) from the same first diameter up to top_um (or the
    run's last diameter)."""
    ratio = run["volume_ratio"] ** (1.0 / m)
    d0, d1 = run["diameter_um"][0], run["diameter_um"][-1]
    if top_um is None or top_um > d1:
        bins = (run["bins"] - 1) * m + 1
    else:
        bins = int(math.ceil(3 * math.log(top_um / d0) / math.log(ratio))) + 1
    return bins, ratio, d0


def fmt(x):
    return "%+.3f %%" % (100 * x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--figure", default=os.path.join(ROOT, "docs/images/accuracy.png"))
    a = ap.parse_args()
    misses = []
    figure_data = None
    for name, project, m, top, ref_step in CASES:
        est = tool(a.build, "estimate", project)
        base = est["runs"][0]
        bins, ratio, d0 = reference_grid(base, m, top)
        ref = tool(a.build, "run", project, "--bins", bins, "--ratio", "%.17g" % ratio,
                   "--step", ref_step)
        rec = est["report"]
        print("### %s (`%s`)\n" % (name, project))
        print("As given: %d bins of volume ratio %.6g, step %g s. Reference: %d bins of ratio "
              "%.6g (= ratio^(1/%d)) from %.4g um to %.4g um, step %g s (%d steps), %.1f s.\n" % (
                  base["bins"], base["volume_ratio"], base["step_s"], bins, ratio, m, d0,
                  ref["diameter_um"][-1], ref_step, ref["steps"],
                  ref["setup_s"] + ref["loop_s"]))
        rec_run = None
        if rec["recommendation_needed"]:
            rec_run = tool(a.build, "run", project, "--bins", rec["recommended_bins"],
                           "--ratio", "%.17g" % rec["recommended_volume_ratio"],
                           "--step", "%.17g" % rec["recommended_step_s"])
            print("Recommended: %d bins of ratio %.6g, step %.6g s, expected %.3g s; measured "
                  "%.3g s.%s\n" % (rec["recommended_bins"], rec["recommended_volume_ratio"],
                                   rec["recommended_step_s"], rec["recommended_wall_time_s"],
                                   rec_run["setup_s"] + rec_run["loop_s"],
                                   (" Beyond reach (left out): " + rec["beyond_reach"])
                                   if rec["beyond_reach"] else ""))
        print("| quantity | value | est. grid | est. step | orders | est. total | true | "
              "est./true | flag | right | recommended run, true |")
        print("|---|---:|---:|---:|---|---:|---:|---:|---|---|---:|")
        for row in rec["rows"]:
            q = row["quantity"]
            rv = ref["quantities"].get(q)
            if row["grid_error"] == "negligible":
                print("| %s | %.5g | negligible | | | | | | | | |" % (q, row["value"]))
                continue
            g, s = row["grid_error"] / 100, row["step_error"] / 100
            total = g + s
            true = (row["value"] - rv) / abs(row["value"]) if rv is not None else float("nan")
            ratio_txt, right = "", "yes"
            if abs(true) > 1e-3:
                r = total / true
                ratio_txt = "%.2f" % r
                if not (0.5 <= r <= 2):
                    misses.append("%s %s: estimate %s, true %s" % (name, q, fmt(total), fmt(true)))
                    ratio_txt += " (miss)"
            if abs(true) > 0.01 and not row["flagged"]:
                right = "NO: unflagged"
                misses.append("%s %s unflagged, true %s" % (name, q, fmt(true)))
            elif row["flagged"] and abs(true) <= 0.01:
                right = "over-flagged"
            after = ""
            if rec_run is not None and row["flagged"]:
                rq = rec_run["quantities"][q]
                t2 = (rq - rv) / abs(rq)
                after = fmt(t2) + ("" if abs(t2) <= 0.01 else " (over)")
                if abs(t2) > 0.01:
                    misses.append("%s %s: %s after the recommendation" % (name, q, fmt(t2)))
            orders = "%.2f%s, %.2f%s" % (row["grid_order"], "*" if row["grid_order_assumed"] else "",
                                         row["step_order"], "*" if row["step_order_assumed"] else "")
            print("| %s | %.5g | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                q, row["value"], fmt(g), fmt(s), orders, fmt(total), fmt(true), ratio_txt,
                "FLAG" if row["flagged"] else "", right, after))
        print()
        if figure_data is None:
            figure_data = (name, est["runs"][:3], ref)
    print("Misses: " + ("; ".join(misses) if misses else "none"))
    if a.figure and figure_data is not None:
        draw(a.figure, *figure_data)


def draw(path, name, runs, ref):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7.5, 4.6))
    ax.plot(runs[0]["diameter_um"], runs[0]["dn_dlog10dp_start"], color="0.6", ls=":",
            label="start (as given)")
    styles = [("C3", "-", "as given: ratio 1.5, 70 bins"), ("C1", "-", "ratio 1.22, 139 bins"),
              ("C0", "-", "ratio 1.107, 277 bins")]
    for run, (c, ls, label) in zip(runs, styles):
        ax.plot(run["diameter_um"], run["dn_dlog10dp"], color=c, ls=ls, marker=".", ms=4,
                label=label + " (60-s step)")
    ax.plot(ref["diameter_um"], ref["dn_dlog10dp"], color="k", ls="--",
            label="reference: ratio 1.5^(1/16), step 0.5 s")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(0.004, 0.3)
    ax.set_ylim(1, 5e6)
    ax.set_xlabel("diameter (um)")
    ax.set_ylabel("dN/dlog10Dp (#/cm3)")
    ax.set_title("%s after one hour: the three grids of the estimate" % name)
    ax.grid(True, which="both", alpha=0.25)
    ax.legend(fontsize=8, loc="lower center")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("figure: " + os.path.relpath(path, ROOT))


if __name__ == "__main__":
    sys.exit(main())
