"""quon.run: its Dataset against the files of `quon run` (the summary CSV to the last written
digit, the netCDF file variable for variable), dict projects against the same project as a file,
and the plain result when xarray is missing."""

import csv
import os
import subprocess
import tomllib

import numpy as np
import pytest

import quon
from conftest import EXAMPLES, NC_NAME, ROOM_QPRJ, ROOM_TOML, netcdf_file, parse_csv, summary_csv


def assert_same_bits(actual, expected, what):
    """Equal as doubles bit for bit, NaN where the other is NaN."""
    actual, expected = np.asarray(actual, float), np.asarray(expected, float)
    assert actual.shape == expected.shape, what
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(actual), nan), what
    assert np.array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64)), what


@pytest.mark.parametrize("every_s", [None, 300.0])
@pytest.mark.parametrize("project", EXAMPLES, ids=os.path.basename)
def test_summary_agrees_with_the_csv_to_the_last_digit(project, every_s):
    header, rows = parse_csv(summary_csv(project, every_s))
    ds = quon.run(project, every_s=every_s)

    # The summary variables follow the grid and distribution variables, in the CSV's order; a
    # project of zones has a row for each zone and the building at every time, in the order of
    # the zone axis.
    zoned = "zone" in header
    # The summary variables: over time (and zone) alone; the exposure metrics have axes of their
    # own.
    over = {("time",), ("time", "zone")}
    names = [n for n in list(ds.data_vars)[5 if zoned else 4:] if ds[n].dims in over]
    columns = [c for c in header if c != "zone"]
    assert columns == ["time_s"] + [{v: k for k, v in NC_NAME.items()}.get(n, n) for n in names]
    zones = list(ds.zone.values) if zoned else [None]
    assert len(rows) == ds.sizes["time"] * len(zones) and ds.sizes["time"] >= 2
    for z, zone in enumerate(zones):
        mine = rows[z::len(zones)]
        if zoned:
            assert {r[header.index("zone")] for r in mine} == {zone}
        for column in columns:
            values = ds[NC_NAME.get(column, column)]
            if zoned and "zone" in values.dims:
                values = values.sel(zone=zone)
            assert_same_bits(values, [r[header.index(column)] for r in mine], (zone, column))


@pytest.mark.skipif(not quon.netcdf_available, reason="built without netCDF")
@pytest.mark.parametrize("project", [ROOM_TOML, ROOM_QPRJ], ids=os.path.basename)
def test_dataset_is_the_netcdf_file_as_xarray_opens_it(project, tmp_path):
    xarray = pytest.importorskip("xarray")
    ds = quon.run(project, every_s=600)
    nc = netcdf_file(project, 600.0, str(tmp_path), ds.attrs["command_line"])
    with xarray.open_dataset(nc) as f:
        f = f.load()
    assert f.attrs["command_line"]  # the program's own; the Dataset's is the Python call
    f.attrs["command_line"] = ds.attrs["command_line"]
    xarray.testing.assert_identical(ds, f)
    # time indexes the rows in seconds, as in the file.
    assert float(ds.total_number_cm3.sel(time=1200)) == float(ds.total_number_cm3[2])
    # and back: the Dataset written by xarray is the same file content again
    ds.to_netcdf(tmp_path / "again.nc")
    with xarray.open_dataset(tmp_path / "again.nc") as f:
        xarray.testing.assert_identical(ds, f.load())


ROOM_WITH_SOURCES = """format = 1
[grid]
bins = 30
first_diameter_um = 0.01
volume_ratio = 2.0
[initial]
number_cm3 = 2e4
gmd_um = 0.05
gsd = 1.6
[time]
step_s = 2.0
duration_s = 1200.0
output_every_s = 120.0
[deposition]
model = "lai-nazaroff"
friction_velocity_m_s = 0.01
multiplier = 1.5
[zone]
floor_m2 = 10.0
wall_m2 = 40.0
volume_m3 = 30.0
[ventilation]
schedule = [[0, 0.5], [600, 3.0]]
[[source]]
name = "toaster"
number_rate_per_s = 2e9
gmd_um = 0.03
gsd = 1.5
start_s = 100.0
duration_s = 300.0
[[source]]
name = "candle"
number_rate_per_s = 5e8
[[source.mode]]
weight = 2.0
gmd_um = 0.02
gsd = 1.4
[[source.mode]]
weight = 1.0
gmd_um = 0.1
gsd = 1.7
[[filter]]
name = "purifier"
flow_m3_h = 200.0
efficiency = 0.9
schedule = [[0, 0], [300, 1]]
"""


def test_dict_project_runs_as_the_same_project_in_a_file(tmp_project):
    path = tmp_project(ROOM_WITH_SOURCES)
    with open(path, "rb") as f:
        project = tomllib.load(f)
    from_file, from_dict = quon.run(path), quon.run(project)
    assert from_dict.sizes["time"] == 11
    assert "emitted_candle_number_cm3" in from_dict
    for name in from_file.variables:
        assert_same_bits(from_dict[name], from_file[name], name)
    assert from_dict.attrs["project_file"] == "<dict>"
    assert tomllib.loads(from_dict.attrs["project_text"]) == project


def test_room_toml_as_a_dict_with_sets(tmp_project):
    with open(ROOM_TOML, "rb") as f:
        project = tomllib.load(f)
    sets = {"ventilation.air_changes_per_h": 2, "coagulation.kernel": "constant"}
    expected = quon.run(ROOM_TOML, every_s=900, set=sets)
    project["ventilation"]["air_changes_per_h"] = 2.0
    project["coagulation"]["kernel"] = "constant"
    actual = quon.run(project, every_s=900)
    for name in expected.data_vars:
        assert_same_bits(actual[name], expected[name], name)
    # the same sets as "KEY=VALUE" strings
    listed = quon.run(ROOM_TOML, every_s=900,
                      set=["ventilation.air_changes_per_h=2", "coagulation.kernel=constant"])
    assert_same_bits(listed.total_number_cm3, expected.total_number_cm3, "total")


@pytest.mark.parametrize("project", [ROOM_TOML, ROOM_QPRJ], ids=os.path.basename)
def test_the_coagulation_scheme_as_quon_run_takes_it(project):
    # The cell average by a set on either kind of project and in a dict: quon run's numbers,
    # and not the splitting scheme's.
    sets = ["coagulation.scheme=cell-average", "time.duration_s=900"]
    header, rows = parse_csv(summary_csv(project, 300.0, sets))
    ds = quon.run(project, every_s=300, set=sets)
    assert_same_bits(ds["total_number_cm3"], [r[header.index("number_cm3")] for r in rows],
                     "number")
    split = quon.run(project, every_s=300, set=sets[1:])
    assert float(split["total_number_cm3"][-1]) != float(ds["total_number_cm3"][-1])
    if project == ROOM_TOML:
        with open(ROOM_TOML, "rb") as f:
            as_dict = tomllib.load(f)
        as_dict["coagulation"]["scheme"] = "cell-average"
        as_dict["time"]["duration_s"] = 900.0
        assert_same_bits(quon.run(as_dict, every_s=300)["total_number_cm3"],
                         ds["total_number_cm3"], "dict")


def test_plain_result_without_xarray(monkeypatch):
    ds = quon.run(ROOM_TOML, every_s=1200)
    monkeypatch.setattr(quon, "_xarray", None)
    plain = quon.run(ROOM_TOML, every_s=1200)
    assert set(plain.data_vars) == set(ds.variables)
    for name in ds.variables:
        assert_same_bits(getattr(plain, name), ds[name], name)
        assert plain.variable_attrs[name] == {k: ds[name].attrs[k] for k in ("units", "long_name")}
        assert plain.dims[name] == ds[name].dims
    assert plain.attrs == ds.attrs


def test_accuracy_estimate_comes_with_the_run():
    import json

    kitchen = os.path.join(os.path.dirname(ROOM_TOML), "kitchen-event.toml")
    ds = quon.run(kitchen, accuracy=True)
    estimate = json.loads(ds.attrs["accuracy"])
    rows = {row["quantity"]: row for row in estimate["rows"]}
    # The estimate is of this very run: its number is the run's final airborne number.
    assert rows["number"]["value"] == float(ds["total_number_cm3"].values[-1])
    assert "number_above_0.1um" in rows and "grid error" in ds.attrs["accuracy_table"]


@pytest.mark.skipif(not quon.netcdf_available, reason="built without netCDF")
def test_exposure_dataset_is_the_netcdf_file_and_the_csv(tmp_path):
    # The metrics along the subject axis, as BASE.nc holds them and BASE.exposure.csv says them.
    xarray = pytest.importorskip("xarray")
    project = os.path.join(os.path.dirname(ROOM_TOML), "kitchen-event.toml")
    ds = quon.run(project, every_s=600, exposure=True)
    assert ds.sizes["subject"] == 1 and list(ds.subject.values) == ["indoors"]
    assert ds.pm2_5_ug_m3_twa.attrs["averaging_period_s"] == 3600
    assert "subject" not in quon.run(project, every_s=600).dims
    cli = os.environ.get("QUON_CLI")
    if not cli:
        pytest.skip("no quon program to write the files")
    subprocess.run([cli, "run", project, "--out", str(tmp_path), "--every", "600", "--exposure",
                    "--format", "csv,netcdf", "--quiet"], check=True, capture_output=True)
    with xarray.open_dataset(tmp_path / "kitchen-event.nc") as f:
        f = f.load()
    f.attrs["command_line"] = ds.attrs["command_line"]
    xarray.testing.assert_identical(ds, f)
    with open(tmp_path / "kitchen-event.exposure.csv", encoding="utf-8") as f:
        rows = {(r["quantity"], r["metric"]): float(r["value"]) for r in csv.DictReader(f)}
    for quantity, variable in (("number_cm3", "total_number_cm3"), ("pm2_5_ug_m3", "pm2_5_ug_m3"),
                               ("ldsa_um2_cm3", "ldsa_um2_cm3")):
        for metric, suffix in (("peak", "_peak"), ("twa", "_twa"),
                               ("rolling_15min_max", "_rolling_max"), ("integral", "_integral")):
            assert float(ds[variable + suffix].sel(subject="indoors")) == rows[(quantity, metric)]


def test_instrument_series_in_the_dataset_as_the_csv_says_them(tmp_path):
    # Each instrument's channels and the model in them over time, as BASE.instruments.csv
    # holds them; the building's instrument is the rooms' volume-weighted mean.
    fixtures = os.path.join(os.path.dirname(ROOM_TOML), os.pardir, "tests", "fixtures",
                            "measured")
    project = os.path.join(fixtures, "two-rooms.toml")
    ds = quon.run(project)

    def values(name):
        return np.asarray(ds[name] if hasattr(ds, "__getitem__") else getattr(ds, name))

    home = values("instrument_ops_home")
    assert home.shape == (3, 3)  # three output times, three channels
    mean = (20 * values("instrument_ops_kitchen") + 40 * values("instrument_ops_bedroom")) / 60
    np.testing.assert_allclose(home, mean, rtol=1e-12)
    np.testing.assert_array_equal(values("instrument_ops_home_lower_um"), [0.3, 0.5, 1])
    np.testing.assert_array_equal(values("instrument_smps_upper_um"), [0.1, 0.6])
    cli = os.environ.get("QUON_CLI")
    if not cli:
        pytest.skip("no quon program to write the files")
    subprocess.run([cli, "run", project, "--out", str(tmp_path), "--quiet"], check=True,
                   capture_output=True)
    with open(tmp_path / "two-rooms.instruments.csv", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    for row in rows:
        series = values("instrument_" + row["instrument"])
        time = [0, 300, 600].index(float(row["time_s"]))
        assert series[time, int(row["channel"]) - 1] == float(row["dW_dlog10Dp"])
