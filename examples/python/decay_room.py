"""The room of the fit example and the instrument that measures it, shared by
make_measured_decay.py (which made measured_decay.csv) and fit_decay.py."""

import numpy as np

# A room after an aerosol release: one wide mode from ultrafine to a few um, Brownian
# coagulation, Lai/Nazaroff deposition (numerical for every bin) and ventilation. The two
# unknowns of the fit are deposition.multiplier and ventilation.air_changes_per_h.
PROJECT = {
    "format": 1,
    "grid": {"bins": 40, "first_diameter_um": 0.01, "volume_ratio": 2.0, "density_g_cm3": 1.5},
    "initial": {"number_cm3": 2e4, "gmd_um": 0.08, "gsd": 2.2},
    "time": {"step_s": 10.0, "duration_s": 7200.0},
    "coagulation": {"kernel": "brownian"},
    "deposition": {"model": "lai-nazaroff", "friction_velocity_m_s": 0.01},
    "zone": {"floor_m2": 12.0, "wall_m2": 42.0, "volume_m3": 33.0},
    "ventilation": {"air_changes_per_h": 0.5},
}
EVERY_S = 120.0

# Channels of the instrument: the diameter range of each, um. A bin counts in the channel its
# diameter falls in (lower bound included).
CHANNELS = [(0.01, 0.03), (0.03, 0.1), (0.1, 0.3), (0.3, 1.0), (1.0, 3.0)]


def channel_name(lo, hi):
    return f"number_{lo:g}_{hi:g}_um_cm3"


def channel_numbers(ds):
    """The number in each channel over time, #/cm3: array (time, channel)."""
    d = ds.diameter_um.values
    n = ds.number_cm3.values
    return np.stack([n[:, (d >= lo) & (d < hi)].sum(axis=1) for lo, hi in CHANNELS], axis=1)


def settings(multiplier, air_changes_per_h):
    return {"deposition.multiplier": float(multiplier),
            "ventilation.air_changes_per_h": float(air_changes_per_h)}
