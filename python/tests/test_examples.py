"""The scripts of examples/python run as a user runs them: the plot is written, the sweep has
its three rates, the shipped measured decay is what its script makes, and the fit recovers the
true values within its 95 % intervals from the channels and says the total number cannot (the
script's exit status)."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


def run_example(name, *args):
    pytest.importorskip("matplotlib" if name == "room.py" else "xarray")
    return subprocess.run([sys.executable, "-W", "ignore", os.path.join(EXAMPLES, name), *args],
                          capture_output=True, text=True, check=True, env=os.environ).stdout


def test_room_plot(tmp_path):
    run_example("room.py", "-o", str(tmp_path / "room.png"))
    assert (tmp_path / "room.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_ventilation_sweep(tmp_path):
    xarray = pytest.importorskip("xarray")
    run_example("ventilation_sweep.py", "-o", str(tmp_path / "sweep.nc"))
    with xarray.open_dataset(tmp_path / "sweep.nc") as sweep:
        assert list(sweep.air_changes_per_h.values) == [0.5, 2.0, 6.0]
        last = sweep.total_number_cm3.isel(time=-1).values
        assert last[0] > last[1] > last[2]  # more air change, fewer particles left


def test_measured_decay_is_made_by_its_script(tmp_path):
    run_example("make_measured_decay.py", "-o", str(tmp_path))
    for name in ("measured_decay.measured.csv", "measured_total.csv"):
        with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
            assert (tmp_path / name).read_text(encoding="utf-8") == f.read()


def test_fit_recovers_the_true_values():
    out = run_example("fit_decay.py")
    assert out.count(", ok\n") == 2, out
    assert out.count("NOT IDENTIFIABLE") == 2, out
