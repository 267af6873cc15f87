"""The room of the fit example and the instrument that measures it, shared by
make_measured_decay.py (which made measured_decay.measured.csv and measured_total.csv) and
fit_decay.py."""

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

# The instrument: a sample every two minutes, each the mean over its two minutes, in five
# channels (diameter ranges, um).
EVERY_S = 120.0
CHANNELS = [(0.01, 0.03), (0.03, 0.1), (0.1, 0.3), (0.3, 1.0), (1.0, 3.0)]
SAMPLES = [(EVERY_S / 2 + i * EVERY_S, EVERY_S) for i in range(60)]


def settings(multiplier, air_changes_per_h):
    return {"deposition.multiplier": float(multiplier),
            "ventilation.air_changes_per_h": float(air_changes_per_h)}
