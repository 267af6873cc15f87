#!/usr/bin/python3
"""The set-up of each coagulation scheme: a run of one step, whole process, side by side.

  bench/scheme_setup.py [--quon build/quon] [--runs 11] [--bins 150,300,600]

The Brownian log-normal case of bench/equal_accuracy.py (0.02 um, sigma_g 1.4, 1e6 /cm3) as a
keyword project on N bins from 2 nm to 25 um, one 10-s step, default outputs. For each N the
two schemes' runs alternate RUNS times (median wall time); then each once under /usr/bin/time
for the peak RSS (where it is installed), and `quon check`'s memory estimate. Markdown on
standard output.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME = "/usr/bin/time"  # Debian's time package; without it the peak is left blank
SCHEMES = ("split", "cell-average")

PROJECT = """format = 1
[grid]
bins = {bins}
first_diameter_um = 0.002
volume_ratio = {ratio!r}
[initial]
distribution = "lognormal"
number_cm3 = 1e6
gmd_um = 0.02
gsd = 1.4
[time]
step_s = 10.0
duration_s = 10.0
[coagulation]
kernel = "brownian"
scheme = "{scheme}"
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quon", default=os.path.join(ROOT, "build", "quon"))
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--bins", default="150,300,600")
    a = ap.parse_args()
    quon = os.path.abspath(a.quon)
    if not os.access(quon, os.X_OK):
        sys.exit("%s is not a program; build the Release preset first" % quon)
    print("| bins | scheme | one-step run (ms) | peak RSS (MB) | quon check's estimate |")
    print("|---:|---|---:|---:|---|")
    with tempfile.TemporaryDirectory(prefix="quon-setup-") as work:
        for bins in (int(b) for b in a.bins.split(",")):
            ratio = (25.0 / 0.002) ** (3.0 / (bins - 1))
            names = {}
            for scheme in SCHEMES:
                names[scheme] = "%s-%d.toml" % (scheme, bins)
                with open(os.path.join(work, names[scheme]), "w", encoding="utf-8") as f:
                    f.write(PROJECT.format(bins=bins, ratio=ratio, scheme=scheme))
            walls = {scheme: [] for scheme in SCHEMES}
            for _ in range(a.runs):
                for scheme in SCHEMES:
                    start = time.perf_counter()
                    subprocess.run([quon, "run", names[scheme], "--quiet"], cwd=work, check=True)
                    walls[scheme].append(time.perf_counter() - start)
            for scheme in SCHEMES:
                peak = ""
                if os.path.exists(TIME):
                    timed = subprocess.run([TIME, "-f", "%M", quon, "run", names[scheme],
                                            "--quiet"], cwd=work, check=True,
                                           capture_output=True, text=True)
                    peak = "%.1f" % (int(timed.stderr.split()[-1]) / 1024.0)
                check = subprocess.run([quon, "check", names[scheme]], cwd=work, check=True,
                                       capture_output=True, text=True).stdout
                found = re.search(r"memory: (.*?) for the run's arrays", check)
                print("| %d | %s | %.1f | %s | %s |" % (
                    bins, scheme, 1000 * statistics.median(walls[scheme]), peak,
                    found.group(1) if found else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
