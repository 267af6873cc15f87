"""Recovers the deposition-rate multiplier and the air-change rate of a room from a measured,
size-resolved decay (measured_decay.measured.csv), then tries the same from the total number
alone (measured_total.csv), where quon.fit says the two cannot be told apart.

Ventilation removes every size at the same rate, deposition mostly the smallest and the largest
particles: the channels' different decays separate the two, which the total number cannot.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/fit_decay.py
"""

import os
import warnings

import quon
from decay_room import PROJECT
from make_measured_decay import NOISE, TRUE_AIR_CHANGES_PER_H, TRUE_MULTIPLIER

HERE = os.path.dirname(os.path.abspath(__file__))
FREE = {"deposition.multiplier": (1.0, 0.01, 20.0),
        "ventilation.air_changes_per_h": (0.5, 0.01, 20.0)}
TRUE = {"deposition.multiplier": TRUE_MULTIPLIER,
        "ventilation.air_changes_per_h": TRUE_AIR_CHANGES_PER_H}


def main():
    warnings.simplefilter("ignore", quon.QuonWarning)  # the grid's coverage, known here
    channels = quon.fit(PROJECT, os.path.join(HERE, "measured_decay.measured.csv"), free=FREE,
                        noise=f"relative:{NOISE}")
    print(channels)
    ok = True
    for name, p in channels.parameters.items():
        inside = p.interval is not None and p.interval[0] <= TRUE[name] <= p.interval[1]
        ok &= inside
        print(f"{name}: true {TRUE[name]}, {'ok' if inside else 'NOT RECOVERED'}")

    total = quon.fit(PROJECT, {"data": os.path.join(HERE, "measured_total.csv"),
                               "column": "number_cm3"}, free=FREE, noise=f"relative:{NOISE}")
    print(total)
    ok &= not total.identifiable
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
