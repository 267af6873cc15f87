"""Makes measured_decay.measured.csv (the decay of the room of decay_room.py in five channels,
as quon's standard table) and measured_total.csv (the same decay as a counter of the total
number sees it), run with known settings (deposition multiplier 1.8, 1.2 air changes per hour)
on the room's own grid and step, with 3 % noise (relative, log-normal, fixed seed). The model's
channel values are made as examples/fit/make_data.py makes them.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/make_measured_decay.py [-o DIR]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

from decay_room import CHANNELS, PROJECT, SAMPLES, settings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fit"))
import make_data  # noqa: E402

TRUE_MULTIPLIER = 1.8
TRUE_AIR_CHANGES_PER_H = 1.2
NOISE = 0.03
SEED = 20240611


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", default=HERE, help="the folder to write into")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tables:
        project = os.path.join(tables, "room.toml")
        with open(project, "w", encoding="utf-8") as f:
            f.write(__import__("quon").project_text(PROJECT))
        example = {"project": project, "fine": {},
                   "truth": settings(TRUE_MULTIPLIER, TRUE_AIR_CHANGES_PER_H)}
        rng = np.random.default_rng(SEED)
        for name, experiment in (
                ("measured_decay.measured.csv", {"samples": SAMPLES, "channels": CHANNELS}),
                ("measured_total.csv", {"samples": SAMPLES, "column": "number_cm3"})):
            values = make_data.truth(example, experiment, tables)
            measured = values * np.exp(NOISE * rng.standard_normal(values.shape))
            make_data.write_data(os.path.join(args.out, name), experiment, measured, [
                ("source", "made by examples/python/make_measured_decay.py"),
                ("true_values", f"deposition.multiplier = {TRUE_MULTIPLIER}, "
                                f"ventilation.air_changes_per_h = {TRUE_AIR_CHANGES_PER_H}"),
                ("noise", f"relative, log-normal, {NOISE}, seed {SEED}")])
            print(f"wrote {os.path.join(args.out, name)}: {len(measured)} samples")


if __name__ == "__main__":
    main()
