"""Recovers the deposition-rate multiplier and the air-change rate of a room from a measured,
size-resolved decay (measured_decay.csv: the number in each instrument channel over time) with
scipy.optimize.least_squares, and prints them with their 95 % intervals beside the true values.

Ventilation removes every size at the same rate, deposition mostly the smallest and the largest
particles: the channels' different decays separate the two, which the total number cannot.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/fit_decay.py
"""

import csv
import os
import warnings

import numpy as np
from scipy.optimize import least_squares

import quon
from decay_room import CHANNELS, EVERY_S, PROJECT, channel_name, channel_numbers, settings
from make_measured_decay import TRUE_AIR_CHANGES_PER_H, TRUE_MULTIPLIER

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = ["deposition.multiplier", "ventilation.air_changes_per_h"]


def read_measured(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["time_s"] + [channel_name(lo, hi) for lo, hi in CHANNELS], rows[0]
    values = np.array(rows[1:], dtype=float)
    return values[:, 0], values[:, 1:]


def main():
    time_s, measured = read_measured(os.path.join(HERE, "measured_decay.csv"))

    def residuals(x):
        ds = quon.run(PROJECT, every_s=EVERY_S, set=settings(*x))
        assert np.array_equal(ds.time_s.values, time_s)
        # the noise is relative: in logarithms every point weighs the same
        return (np.log(channel_numbers(ds)) - np.log(measured)).ravel()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quon.QuonWarning)  # the grid's coverage, known here
        fit = least_squares(residuals, x0=[1.0, 0.5], bounds=([0.01, 0.01], [20.0, 20.0]),
                            x_scale="jac", diff_step=1e-6)

    # Covariance from the Jacobian at the optimum, scaled by the residual variance.
    dof = fit.fun.size - fit.x.size
    s2 = 2 * fit.cost / dof
    covariance = s2 * np.linalg.inv(fit.jac.T @ fit.jac)
    half = 1.96 * np.sqrt(np.diag(covariance))
    true = [TRUE_MULTIPLIER, TRUE_AIR_CHANGES_PER_H]

    print(f"{fit.fun.size} points, {fit.nfev} runs, residual standard deviation "
          f"{np.sqrt(s2) * 100:.2f} % (the data have 3 %)")
    print(f"{'':32} {'fitted':>9} {'95 % interval':>21} {'width/value':>12} {'true':>6}")
    inside = True
    for name, value, h, t in zip(NAMES, fit.x, half, true):
        ok = abs(value - t) <= h and 2 * h < 0.2 * value
        inside &= ok
        print(f"{name:32} {value:9.4f} {value - h:10.4f} .. {value + h:7.4f} "
              f"{2 * h / value * 100:11.1f}% {t:6.2f}  {'ok' if ok else 'NOT RECOVERED'}")
    return 0 if inside else 1


if __name__ == "__main__":
    raise SystemExit(main())
