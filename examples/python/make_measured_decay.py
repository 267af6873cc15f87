"""Makes measured_decay.csv: the decay of the room of decay_room.py run with known settings
(deposition multiplier 1.8, 1.2 air changes per hour), as an instrument of a few channels would
record it, with 3 % noise (normal, relative, fixed seed).

    PYTHONPATH=build/python /usr/bin/python3 examples/python/make_measured_decay.py [-o FILE]
"""

import argparse
import csv
import os

import numpy as np

import quon
from decay_room import CHANNELS, EVERY_S, PROJECT, channel_name, channel_numbers, settings

TRUE_MULTIPLIER = 1.8
TRUE_AIR_CHANGES_PER_H = 1.2
NOISE = 0.03
SEED = 20240611

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", default=os.path.join(HERE, "measured_decay.csv"))
    args = parser.parse_args()
    ds = quon.run(PROJECT, every_s=EVERY_S, set=settings(TRUE_MULTIPLIER, TRUE_AIR_CHANGES_PER_H))
    numbers = channel_numbers(ds)
    rng = np.random.default_rng(SEED)
    measured = numbers * (1 + NOISE * rng.standard_normal(numbers.shape))
    path = args.out
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["time_s"] + [channel_name(lo, hi) for lo, hi in CHANNELS])
        for t, row in zip(ds.time_s.values, measured):
            out.writerow([f"{t:g}"] + [f"{x:.5g}" for x in row])
    print(f"wrote {path}: {len(measured)} times, {len(CHANNELS)} channels")


if __name__ == "__main__":
    main()
