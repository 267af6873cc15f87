"""Resident memory of one process after 10 and after 1000 runs of the room example through
quon.run: what a run leaves behind (the Dataset dropped after each run).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/memory_runs.py [--runs 1000]

Prints the resident set size (VmRSS of /proc/self/status) after 10 runs and after all of them;
the growth should stay within 2 MB.
"""

import argparse
import gc
import os
import warnings

import quon

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "room.toml"))


def rss_kib():
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000)
    args = parser.parse_args()
    warnings.simplefilter("ignore", quon.QuonWarning)

    after = {}
    for i in range(1, args.runs + 1):
        ds = quon.run(ROOM, every_s=60)
        sim = quon.Simulation(ROOM)  # and a stepped one, left unfinished
        sim.advance(600)
        del ds, sim
        if i in (10, args.runs):
            gc.collect()
            after[i] = rss_kib()
    growth = after[args.runs] - after[10]
    print(f"resident after 10 runs: {after[10] / 1024:.2f} MiB")
    print(f"resident after {args.runs} runs: {after[args.runs] / 1024:.2f} MiB")
    print(f"growth: {growth / 1024:.2f} MiB ({'within' if growth <= 2048 else 'ABOVE'} 2 MB)")


if __name__ == "__main__":
    main()
