"""Makes the synthetic measurements of the fit examples with quon itself, at known settings, on a
finer grid and a shorter step than the fits use, with stated noise, and writes them as quon's
standard table of measurements (or a series of a total).

    PYTHONPATH=build/python /usr/bin/python3 examples/fit/make_data.py

Each example is described once in EXAMPLES: its project (the fit's own .toml, whose [fit]
table is left out here), the true values of what the fit estimates, the finer grid and step of
the data, the samples (mid-time and length) and the channels, the noise and its seed. The noise
is relative and log-normal: a value is the model's times exp(R e), e standard normal, which is
what quon fit's relative:R noise assumes. The model's channel values are made here, in Python:
each bin shared among the channels by the part of its ln-diameter width inside them, averaged
over each sample by the trapezoidal rule on every step of the finer run (quon fit averages its
coarser run in its own way, so the two agree only as far as both grids and steps are fine).
bench/fit_coverage.py uses the same descriptions for its noise realisations.
"""

import argparse
import math
import os
import tempfile
import tomllib

import numpy as np

import quon

HERE = os.path.dirname(os.path.abspath(__file__))


def decade_channels(per_decade, first, last):
    """Channels of per_decade per decade: edges 10^(k / per_decade) um for k = first..last."""
    edges = [10.0 ** (k / per_decade) for k in range(first, last + 1)]
    return list(zip(edges[:-1], edges[1:]))


def samples(first_s, every_s, count, length_s):
    """(mid-time, length) of count samples every every_s s, the first centred at first_s."""
    return [(first_s + i * every_s, length_s) for i in range(count)]


DECAY_CHANNELS = decade_channels(5, -10, 0)  # 10 channels from 10 nm to 1 um
DECAY_RATES = [1.6, 1.1, 0.75, 0.5, 0.34, 0.24, 0.18, 0.16, 0.18, 0.26]  # per h, per channel

COOKING_CHANNELS = decade_channels(8, -16, -3)  # 13 channels from 10 nm to 420 nm

CLEANER_CHANNELS = decade_channels(5, -10, 1)  # 11 channels from 10 nm to 1.6 um

EXAMPLES = {
    # Per-channel deposition and the air change from a decay towards outdoor air.
    "decay": {
        "project": "decay.toml",
        "fine": {"grid.bins": 336, "grid.first_diameter_um": 0.00468698202764098,
                 "grid.volume_ratio": 1.0592537251772889, "time.step_s": 2.0},
        "noise": 0.05,
        "experiments": [{
            "data": "decay.measured.csv",
            "truth": {"ventilation.air_changes_per_h": 0.8},
            "rates": DECAY_RATES,
            "samples": samples(30.0, 60.0, 60, 60.0),
            "channels": DECAY_CHANNELS,
            "seed": 2801,
        }],
    },
    # A cooking event: a source's rate and size, with coagulation.
    "cooking": {
        "project": "cooking.toml",
        "fine": {"grid.bins": 368, "grid.first_diameter_um": 0.003191236169271058,
                 "grid.volume_ratio": 1.055449600878603, "time.step_s": 0.5},
        "noise": 0.10,
        "experiments": [{
            "data": "cooking.measured.csv",
            "truth": {"source.number_rate_per_s": 3e10, "source.gmd_um": 0.03},
            "samples": samples(60.0, 120.0, 30, 120.0),
            "channels": COOKING_CHANNELS,
            "seed": 2802,
        }],
    },
    # An air cleaner's clean-air delivery rate from a decay without it and one with it.
    "cleaner": {
        "project": "cleaner.toml",
        "fine": {"grid.bins": 336, "grid.first_diameter_um": 0.00468698202764098,
                 "grid.volume_ratio": 1.0592537251772889, "time.step_s": 2.0},
        "noise": 0.10,
        "truth": {"filter.flow_m3_h": 150.0, "ventilation.air_changes_per_h": 0.6,
                  "deposition.multiplier": 1.5},
        "experiments": [
            {
                "data": "cleaner-off.measured.csv",
                "truth": {"initial.number_cm3": 30000.0},
                "set": {"filter.schedule": [[0, 0]]},
                "samples": samples(30.0, 60.0, 60, 60.0),
                "channels": CLEANER_CHANNELS,
                "seed": 2803,
            },
            {
                "data": "cleaner-on.measured.csv",
                "truth": {"initial.number_cm3": 45000.0},
                "set": {"time.duration_s": 1800},
                "samples": samples(30.0, 60.0, 30, 60.0),
                "channels": CLEANER_CHANNELS,
                "seed": 2804,
            },
        ],
    },
    # The room of the cleaner test without the cleaner, measured by a counter of the total
    # number only: the air change and the deposition cannot be told apart.
    "total": {
        "project": "cleaner.toml",
        "fine": {"grid.bins": 336, "grid.first_diameter_um": 0.00468698202764098,
                 "grid.volume_ratio": 1.0592537251772889, "time.step_s": 2.0},
        "noise": 0.03,
        "truth": {"ventilation.air_changes_per_h": 0.6, "deposition.multiplier": 1.5},
        "experiments": [{
            "data": "total-number.csv",
            "truth": {"initial.number_cm3": 30000.0},
            "set": {"filter.schedule": [[0, 0]]},
            "samples": samples(30.0, 60.0, 60, 60.0),
            "column": "number_cm3",
            "seed": 2805,
        }],
    },
}


def project_dict(name):
    """The example's project as a dict, without its [fit] table, table paths made absolute."""
    path = os.path.join(HERE, name)
    with open(path, "rb") as f:
        project = tomllib.load(f)
    project.pop("fit", None)
    deposition = project.get("deposition", {})
    if "table" in deposition:
        deposition["table"] = os.path.join(os.path.dirname(path), deposition["table"])
    return project


def bin_edges(diameter_um, volume_ratio):
    """The bounds quon gives bin k: d (2 / (v + 1))^(1/3) and that times v^(1/3)."""
    lower = diameter_um * (2.0 / (volume_ratio + 1.0)) ** (1.0 / 3.0)
    return lower, lower * volume_ratio ** (1.0 / 3.0)


def share_matrix(lower, upper, channels):
    """shares[c, k]: the part of bin k's ln-diameter width inside channel c."""
    lo, hi = np.log(lower), np.log(upper)
    out = np.zeros((len(channels), len(lower)))
    for c, (a, b) in enumerate(channels):
        inside = np.minimum(hi, math.log(b)) - np.maximum(lo, math.log(a))
        out[c] = np.clip(inside, 0.0, None) / (hi - lo)
    return out


def truth(example, experiment, tables_dir):
    """The model's values at the experiment's samples, noise-free: dN/dlog10Dp per channel
    (samples x channels), or the total (samples x 1)."""
    project = project_dict(example["project"])
    sets = dict(example.get("truth", {}))
    sets.update(experiment.get("truth", {}))
    sets.update(experiment.get("set", {}))
    sets.update(example["fine"])
    if "rates" in experiment:
        # The true per-channel rates, as a table beside the project's (its rows, new values).
        with open(project["deposition"]["table"], encoding="utf-8") as f:
            rows = [line for line in f if line.strip() and not line.startswith("#")]
        path = os.path.join(tables_dir, "rates.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(rows[0])
            for row, rate in zip(rows[1:], experiment["rates"]):
                f.write(f"{row.split(',')[0]},{rate!r}\n")
        project["deposition"]["table"] = path
    sim = quon.Simulation(project, set=sets)
    step = sim.step_s
    diameter = np.array(sim.diameter_um)
    lower, upper = bin_edges(diameter, project_value(sets, project, "grid", "volume_ratio"))
    total = experiment.get("column")
    if not total:
        shares = share_matrix(lower, upper, experiment["channels"])
        widths = np.array([math.log10(b / a) for a, b in experiment["channels"]])
    end = max(t + s / 2 for t, s in experiment["samples"])
    values = []
    while True:
        if total:
            values.append([sim.summary[total]])
        else:
            values.append(shares @ np.asarray(sim.number_cm3) / widths)
        if sim.time_s >= end - 1e-9:
            break
        sim.advance(step)
    values = np.array(values)
    times = np.arange(len(values)) * step
    out = []
    for t, length in experiment["samples"]:
        # The sample's mean by the trapezoidal rule on the steps inside it (its edges on steps).
        inside = (times >= t - length / 2 - 1e-9) & (times <= t + length / 2 + 1e-9)
        v = values[inside]
        out.append((v[1:] + v[:-1]).sum(axis=0) / 2 / (len(v) - 1))
    return np.array(out)


def project_value(sets, project, table, key):
    return float(sets.get(f"{table}.{key}", project[table][key]))


def noisy(values, relative, seed):
    """values x exp(relative e), e standard normal from numpy's generator seeded with seed."""
    rng = np.random.default_rng(seed)
    return values * np.exp(relative * rng.standard_normal(values.shape))


def write_data(path, experiment, values, provenance):
    with open(path, "w", encoding="utf-8", newline="") as f:
        if experiment.get("column"):
            for key, value in provenance:
                f.write(f"# {key}: {value}\n")
            f.write(f"time_s,sample_s,{experiment['column']}\n")
            for (t, length), v in zip(experiment["samples"], values):
                f.write(f"{t:g},{length:g},{v[0]:.6g}\n")
            return
        f.write("# quon measurements 1\n")
        for key, value in provenance:
            f.write(f"# {key}: {value}\n")
        f.write("time_s,sample_s,lower_um,upper_um,diameter_type,dN_dlog10Dp_cm3\n")
        for (t, length), row in zip(experiment["samples"], values):
            for (a, b), v in zip(experiment["channels"], row):
                f.write(f"{t:g},{length:g},{a:.6g},{b:.6g},geometric,{v:.6g}\n")


def describe(example, experiment):
    truth_values = dict(example.get("truth", {}))
    truth_values.update(experiment.get("truth", {}))
    settings = ", ".join(f"{k} = {v!r}" for k, v in truth_values.items())
    if "rates" in experiment:
        settings += ", deposition.table.rate_per_h = " + str(experiment["rates"])
    for k, v in experiment.get("set", {}).items():
        settings += f", {k} = {v!r}"
    fine = ", ".join(f"{k} = {v:.6g}" for k, v in example["fine"].items())
    return [
        ("source", f"made by examples/fit/make_data.py with quon from {example['project']}"),
        ("true_values", settings),
        ("model_grid_and_step", fine + " (finer than the fit's)"),
        ("noise", f"relative, log-normal: value = model x exp({example['noise']} e), "
                  f"seed {experiment['seed']} (numpy default_rng)"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("examples", nargs="*", default=list(EXAMPLES))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tables:
        for name in args.examples:
            example = EXAMPLES[name]
            for experiment in example["experiments"]:
                values = truth(example, experiment, tables)
                data = noisy(values, example["noise"], experiment["seed"])
                path = os.path.join(HERE, experiment["data"])
                write_data(path, experiment, data, describe(example, experiment))
                print(f"wrote {path}: {len(data)} samples")


if __name__ == "__main__":
    main()
