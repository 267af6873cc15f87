#!/usr/bin/env python3
"""Wall time of quon fit as a whole process: a 60-minute decay on a 50-bin grid measured in 10
channels, fitted with 2 free parameters (the deposition multiplier and the air change), and the
per-channel fit of the same room's 10 deposition rates and the air change.

  PYTHONPATH=build/python /usr/bin/python3 bench/fit_speed.py [--quon build/quon] [--runs 5]
      [--jobs N]

The data are made here with quon at the fit's own grid and step (this measures speed, not
accuracy), with 5 % relative noise. Each case is run --runs times, taking turns, and the median,
the fastest and the slowest wall time are printed with the forward runs quon fit reports, the
threads it used and the machine's load.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples", "fit"))
import make_data  # noqa: E402

CHANNELS = make_data.decade_channels(5, -10, 0)
SAMPLES = make_data.samples(30.0, 60.0, 60, 60.0)
RATES = [1.6, 1.1, 0.75, 0.5, 0.34, 0.24, 0.18, 0.16, 0.18, 0.26]

ROOM = """format = 1
[grid]
bins = 50
first_diameter_um = 0.005
volume_ratio = 1.6
[initial]
number_cm3 = 60000.0
gmd_um = 0.06
gsd = 2.0
[time]
step_s = 10.0
duration_s = 3600.0
[coagulation]
kernel = "brownian"
[zone]
floor_m2 = 12.0
wall_m2 = 40.0
volume_m3 = 30.0
[ventilation]
air_changes_per_h = 0.5
[outdoor]
number_cm3 = 8000.0
gmd_um = 0.05
gsd = 2.0
penetration = 1.0
"""

CASES = {
    "2 parameters": {
        "project": ROOM + '[deposition]\nmodel = "lai-nazaroff"\nfriction_velocity_m_s = 0.01\n'
                          "multiplier = 1.0\n",
        "truth": {"deposition.multiplier": 1.8, "ventilation.air_changes_per_h": 0.8},
        "free": ["deposition.multiplier", "ventilation.air_changes_per_h"],
    },
    "10 rates and the air change": {
        "project": ROOM + '[deposition]\nmodel = "table"\ntable = "rates.csv"\n',
        "truth": {"ventilation.air_changes_per_h": 0.8},
        "rates": RATES,
        "free": ["ventilation.air_changes_per_h"]
                + [f"deposition.table.rate_per_h[{i}]" for i in range(1, 11)],
    },
}


def make_case(directory, name, case):
    base = os.path.join(directory, name.replace(" ", "-"))
    os.makedirs(base)
    with open(os.path.join(base, "room.toml"), "w") as f:
        f.write(case["project"])
    with open(os.path.join(base, "rates.csv"), "w") as f:
        f.write("diameter_um,rate_per_h\n")
        for lo, hi in CHANNELS:
            f.write(f"{(lo * hi) ** 0.5!r},0.5\n")
    example = {"project": os.path.join(base, "room.toml"), "fine": {}, "truth": case["truth"]}
    experiment = {"samples": SAMPLES, "channels": CHANNELS}
    if "rates" in case:
        experiment["rates"] = case["rates"]
    values = make_data.truth(example, experiment, base)
    rng = np.random.default_rng(26)
    data = values * np.exp(0.05 * rng.standard_normal(values.shape))
    make_data.write_data(os.path.join(base, "decay.measured.csv"), experiment, data, [])
    return base


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quon", default=os.path.join(ROOT, "build", "quon"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", type=int, help="quon fit --jobs (default: one per core)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        bases = {name: make_case(directory, name, case) for name, case in CASES.items()}
        times = {name: [] for name in CASES}
        facts = {}
        load = os.getloadavg()[0]
        for _ in range(args.runs):
            for name, case in CASES.items():
                base = bases[name]
                command = [args.quon, "fit", os.path.join(base, "room.toml"), "--data",
                           os.path.join(base, "decay.measured.csv"), "--noise", "relative:0.05",
                           "--out", os.path.join(base, "out"), "--quiet"]
                for f in case["free"]:
                    command += ["--free", f]
                if args.jobs:
                    command += ["--jobs", str(args.jobs)]
                start = time.perf_counter()
                subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)
                with open(os.path.join(base, "out", "fit.json")) as f:
                    facts[name] = json.load(f)
        print(f"quon fit, whole process, {args.runs} runs each, on {os.cpu_count()} cores "
              f"(load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end)")
        for name in CASES:
            t = times[name]
            runs = facts[name]["runs"]
            print(f"  {name:30} median {statistics.median(t):.3f} s (fastest {min(t):.3f}, "
                  f"slowest {max(t):.3f}); {runs['total']} forward runs (search "
                  f"{runs['search']}, covariance {runs['covariance']}) on {runs['threads']} "
                  f"threads; {facts[name]['stop']['iterations']} iterations")


if __name__ == "__main__":
    main()
