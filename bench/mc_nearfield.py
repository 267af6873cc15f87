#!/usr/bin/python3
"""A Monte Carlo sweep of the near-field example at working-day length: 8 h of 10-s steps on 47
bins, the ventilation, the air speed at the near field and the source drawn (two of them rank
correlated), each case keeping only its summary (start and end rows) and its exposure metrics,
on every core. Prints the wall time of the sweep and of its collect, the cases per second and
the disk the sweep directory takes.

    bench/mc_nearfield.py --quon build/quon [--cases 10000] [--jobs N] [--keep DIR]
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = SOURCE / "examples" / "near-field.toml"
DURATION_S = 8 * 3600
SETTINGS = {"bins": "47", "step_s": "10.0", "duration_s": "%d.0" % DURATION_S,
            "output_every_s": "%d.0" % DURATION_S}
VARY = ["--vary", "zone.ventilation.air_changes_per_h=lognormal:3:1.5:0.5:12",
        "--vary", "near_field.air_speed_m_s=lognormal:0.05:1.8:0.005:0.5",
        "--vary", "source.number_rate_per_s=triangular:1e9:2e9:5e9",
        "--correlate", "zone.ventilation.air_changes_per_h,near_field.air_speed_m_s=0.4"]


def working_day(text):
    """The example with the grid and times of the benchmark; the source's own duration_s stays."""
    lines, section = [], ""
    for line in text.splitlines():
        m = re.match(r"\s*\[+([^\]]+)\]+", line)
        if m:
            section = m.group(1)
        key = re.match(r"\s*(\w+)\s*=", line)
        if key and section in ("grid", "time") and key.group(1) in SETTINGS:
            line = "%s = %s" % (key.group(1), SETTINGS[key.group(1)])
        lines.append(line)
    return "\n".join(lines) + "\n"


def disk_bytes(path):
    """Bytes the files under path take on the disk (allocated blocks), and their count."""
    total, files = 0, 0
    for root, _, names in os.walk(path):
        for name in names:
            st = os.lstat(os.path.join(root, name))
            total += st.st_blocks * 512
            files += 1
    return total, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quon", required=True)
    ap.add_argument("--cases", type=int, default=10000)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", help="leave the sweep directory here instead of removing it")
    args = ap.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quon-mc-bench-"))
    try:
        project = work / "near-field.toml"
        project.write_text(working_day(EXAMPLE.read_text()))
        out = pathlib.Path(args.keep) if args.keep else work / "sweep"
        command = [args.quon, "sweep", str(project), "--sample", "monte-carlo:%d" % args.cases,
                   "--seed", str(args.seed), *VARY, "--keep", "summary,exposure",
                   "--jobs", str(args.jobs), "--out", str(out)]
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit("the sweep failed (exit %d): %s" % (done.returncode, done.stderr.strip()))
        start = time.perf_counter()
        subprocess.run([args.quon, "collect", str(out)], check=True, capture_output=True)
        collect = time.perf_counter() - start
        status = (out / "cases-status.csv").read_text().splitlines()[1:]
        not_done = [line for line in status if ",done," not in line]
        if len(status) != args.cases or not_done:
            sys.exit("%d of %d cases not done: %s" % (len(not_done), args.cases, not_done[:3]))
        for name in ("sweep-percentiles.csv", "sweep-sensitivity.csv", "sweep-summary.csv"):
            if not (out / name).exists():
                sys.exit("no %s" % name)
        used, files = disk_bytes(out)
        print("%d cases of near-field.toml (47 bins, 10-s steps over 8 h, 2 zones) on %d jobs"
              % (args.cases, args.jobs))
        print("sweep (run and collect): %.2f s wall, %.1f cases/s" % (wall, args.cases / wall))
        print("collect alone: %.2f s" % collect)
        print("disk used: %.1f MB in %d files (%.1f kB a case)"
              % (used / 1e6, files, used / 1e3 / args.cases))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
