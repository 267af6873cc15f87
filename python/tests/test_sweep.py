"""quon.sweep: the files of `quon sweep` byte for byte, run on threads here or as tasks of a
Dask cluster of worker processes over the loopback interface."""

import math
import os
import subprocess

import pytest

import quon
from conftest import SOURCE_DIR

SMALL = os.path.join(SOURCE_DIR, "tests", "fixtures", "sweep", "small.toml")
VARY = {"ventilation.air_changes_per_h": [0.5, 1, 2],
        "deposition.friction_velocity_m_s": "log:0.001:0.1:3",
        "initial.gmd_um": "lin:0.01:0.05:3"}

xarray = pytest.importorskip("xarray")
pytestmark = pytest.mark.skipif(not quon.netcdf_available, reason="built without netCDF")


@pytest.fixture(scope="module")
def program_sweep(tmp_path_factory):
    cli = os.environ.get("QUON_CLI")
    if not cli:
        pytest.skip("the quon program is not built")
    out = tmp_path_factory.mktemp("cli") / "sweep"
    subprocess.run([cli, "sweep", SMALL, "--vary", "ventilation.air_changes_per_h=0.5,1,2",
                    "--vary", "deposition.friction_velocity_m_s=log:0.001:0.1:3",
                    "--vary", "initial.gmd_um=lin:0.01:0.05:3", "--out", str(out)],
                   check=True, capture_output=True)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_threads_write_the_program_files(program_sweep, tmp_path):
    ds = quon.sweep(SMALL, vary=VARY, out=tmp_path / "py", jobs=3)
    for name in ("sweep-summary.csv", "cases.csv", "cases-status.csv"):
        assert read(tmp_path / "py" / name) == read(program_sweep / name), name
    assert dict(ds.sizes) == {"case": 27, "time": 7, "bin": 20}
    assert list(ds.ventilation_air_changes_per_h.values[::9]) == [0.5, 1, 2]
    # Case 14 is (1, 0.01, 0.05): its series is the one quon.run gives for those settings.
    one = quon.run(SMALL, set={"ventilation.air_changes_per_h": 1,
                               "deposition.friction_velocity_m_s": 0.01,
                               "initial.gmd_um": 0.05})
    assert list(ds.total_number_cm3.values[14]) == list(one.total_number_cm3.values)


def test_threads_writing_netcdf_write_the_files_of_one_thread(tmp_path):
    vary = {"ventilation.air_changes_per_h": "lin:0.1:5:24"}
    quon.sweep(SMALL, vary=vary, out=tmp_path / "one", netcdf=True, jobs=1)
    ds = quon.sweep(SMALL, vary=vary, out=tmp_path / "eight", netcdf=True, jobs=8)
    assert all(s == "done" for s in ds.status.values)
    for case in range(24):
        name = "case-%05d/small.nc" % case
        assert read(tmp_path / "eight" / name) == read(tmp_path / "one" / name), name


def test_dask_cluster_writes_the_program_files(program_sweep, tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        ds = quon.sweep(SMALL, vary=VARY, client=client, out=tmp_path / "dask")
        pids = set(client.run(os.getpid).values())
    assert read(tmp_path / "dask" / "sweep-summary.csv") == read(program_sweep / "sweep-summary.csv")
    assert os.getpid() not in pids and len(pids) == 2
    assert ds.sizes["case"] == 27 and all(s == "done" for s in ds.status.values)


def test_refused_cases_and_refused_arguments(tmp_path):
    # Refused for the pair of values only: a zone without volume under the Lai/Nazaroff model.
    ds = quon.sweep(SMALL, vary={"deposition.model": ["none", "lai-nazaroff"],
                                 "zone.volume_m3": [30, 0]})
    assert list(ds.status.values) == ["done", "done", "done", "refused"]
    assert all(map(math.isnan, ds.total_number_cm3.values[3]))
    assert not math.isnan(ds.total_number_cm3.values[0, -1])
    # A value refused in every case, and arguments no sweep can run with, before any case.
    with pytest.raises(ValueError, match="every case with this value is refused"):
        quon.sweep(SMALL, vary={"ventilation.air_changes_per_h": [1, -1]})
    for bad in (dict(jobs=0), dict(jobs=-2), dict(every_s=-60), dict(every_s=float("nan"))):
        with pytest.raises(ValueError, match="jobs|every_s"):
            quon.sweep(SMALL, vary={"ventilation.air_changes_per_h": [1]}, **bad)
    with pytest.raises(ValueError, match="control character"):
        quon.sweep(SMALL, vary={"coagulation.kernel": ["none", "brown\nian"]})
    with pytest.raises(ValueError, match="LO must be below HI"):
        quon.sweep(SMALL, vary={"a.b": "lin:2:1:3"})
    with pytest.raises(ValueError, match="listed twice"):
        quon.sweep(SMALL, vary={"a.b": [1, 1]})
    with pytest.raises(ValueError, match="latin"):
        quon.sweep(SMALL, vary={"a.b": [1]}, sample="lhs:3")
    with pytest.raises(quon.ProjectError):
        quon.sweep(os.path.join(tmp_path, "missing.toml"), vary={"a.b": [1]})


def test_latin_sample_matches_the_program(tmp_path):
    cli = os.environ.get("QUON_CLI")
    if not cli:
        pytest.skip("the quon program is not built")
    subprocess.run([cli, "sweep", SMALL, "--vary", "ventilation.air_changes_per_h=lin:0.1:4:2",
                    "--sample", "latin:5", "--seed", "9", "--out", str(tmp_path / "cli"),
                    "--dry-run"], check=True, capture_output=True)
    ds = quon.sweep(SMALL, vary={"ventilation.air_changes_per_h": "lin:0.1:4:2"}, sample=5,
                    seed=9, out=tmp_path / "py")
    assert read(tmp_path / "py" / "cases.csv") == read(tmp_path / "cli" / "cases.csv")
    assert ds.sizes["case"] == 5


def test_accuracy_sample_writes_the_program_files(tmp_path):
    cli = os.environ.get("QUON_CLI")
    if not cli:
        pytest.skip("the quon program is not built")
    vary = {"ventilation.air_changes_per_h": [0.5, 2], "grid.bins": [20, 400]}
    subprocess.run([cli, "sweep", SMALL, "--vary", "ventilation.air_changes_per_h=0.5,2",
                    "--vary", "grid.bins=20,400", "--out", str(tmp_path / "cli"),
                    "--accuracy-sample", "3", "--threshold", "5"], capture_output=True)
    # Cases 0 (0.5, 20), 2 (2, 20) and 3 (2, 400): the last, 400 bins at the ratio 3, has
    # particles beyond the range of numbers and is not estimated.
    with pytest.warns(quon.QuonWarning, match=r"case-00003 \(.*grid.bins=400\): not estimated"):
        ds = quon.sweep(SMALL, vary=vary, out=tmp_path / "py", accuracy_sample=3,
                        threshold_percent=5)
    assert read(tmp_path / "py" / "accuracy.csv") == read(tmp_path / "cli" / "accuracy.csv")
    assert ds.attrs["accuracy_table"] == (tmp_path / "py" / "accuracy.txt").read_text()
    assert "flagged above 5 %" in ds.attrs["accuracy_table"]
    with pytest.raises(ValueError, match="accuracy_sample"):
        quon.sweep(SMALL, vary={"a.b": [1]}, accuracy_sample=0)
    with pytest.raises(ValueError, match="threshold_percent"):
        quon.sweep(SMALL, vary={"a.b": [1]}, accuracy_sample=1, threshold_percent=-1)
