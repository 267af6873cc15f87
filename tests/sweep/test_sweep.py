"""quon sweep and quon collect through the program: the engines agree byte for byte, a case is
the run `quon run --set` gives, refused cases are reported and padded, the job list is safe for
a shell, and refused command lines exit 2.

QUON_BIN names the quon program, QUON_SOURCE the source tree."""
import csv
import fcntl
import json
import math
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

QUON = os.environ["QUON_BIN"]
SOURCE = pathlib.Path(os.environ["QUON_SOURCE"])
SMALL = SOURCE / "tests" / "fixtures" / "sweep" / "small.toml"
GRID = ["--vary", "ventilation.air_changes_per_h=0.5,1,2",
        "--vary", "deposition.friction_velocity_m_s=log:0.001:0.1:3",
        "--vary", "initial.gmd_um=lin:0.01:0.05:3"]


def quon(*args, check=None):
    r = subprocess.run([QUON, *map(str, args)], capture_output=True, text=True)
    if check is not None:
        assert r.returncode == check, r.stderr
    return r


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def local_sweep(tmp_path_factory):
    out = tmp_path_factory.mktemp("local") / "sweep"
    quon("sweep", SMALL, *GRID, "--out", out, "--jobs", 3, check=0)
    return out


def test_parallel_engine_and_single_runs_agree_with_local(local_sweep, tmp_path):
    out = tmp_path / "parallel"
    quon("sweep", SMALL, *GRID, "--out", out, "--jobs", 3, "--engine", "parallel", check=0)
    assert (out / "sweep-summary.csv").read_bytes() == (local_sweep / "sweep-summary.csv").read_bytes()
    assert (out / "parallel.joblog").read_text().count("sweep-case") == 27

    # The grid, last key fastest; case 14 is (1, 0.01, 0.05).
    cases = rows(local_sweep / "cases.csv")
    assert len(cases) == 27
    assert list(cases[14].values()) == ["14", "1", "0.01", "0.05"]
    assert {c["deposition.friction_velocity_m_s"] for c in cases} == {"0.001", "0.01", "0.1"}

    # A case is what quon run gives for the same settings.
    single = tmp_path / "single"
    quon("run", SMALL, "--out", single, "--quiet", "--set", "ventilation.air_changes_per_h=1",
         "--set", "deposition.friction_velocity_m_s=0.01", "--set", "initial.gmd_um=0.05", check=0)
    case = local_sweep / "case-00014"
    for name in ("small.summary.csv", "small.size.csv"):
        assert (case / name).read_bytes() == (single / name).read_bytes(), name
    case_json = json.loads((case / "small.run.json").read_text())
    assert "ventilation.air_changes_per_h" in case_json["command_line"]
    # The case names the build it came from, as `quon run` does.
    single_json = json.loads((single / "small.run.json").read_text())
    assert case_json["revision"] == single_json["revision"]
    assert quon("--version").stdout.endswith("(revision %s)\n" % case_json["revision"])
    assert (case / "small.log").stat().st_size > 0

    # The merged row is the case's last summary row, with status and warning count.
    merged = rows(local_sweep / "sweep-summary.csv")[14]
    last = rows(case / "small.summary.csv")[-1]
    assert {k: merged[k] for k in last} == last
    assert merged["status"] == "done" and merged["warnings"] == "2"


def test_merged_netcdf_holds_every_case(local_sweep):
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(local_sweep / "sweep.nc") as ds:
        assert dict(ds.sizes) == {"case": 27, "time": 7, "bin": 20}
        # A varied key is a coordinate xarray offers as an attribute, the key beside it.
        assert list(ds.initial_gmd_um.values[:3]) == [0.01, 0.03, 0.05]
        assert ds.initial_gmd_um.attrs["key"] == "initial.gmd_um"
        assert "ventilation_air_changes_per_h" in ds.coords
        size = rows(local_sweep / "case-00005" / "small.size.csv")
        assert [float(r["number_cm3"]) for r in size[-20:]] == list(ds.number_cm3.values[5, -1])
        summary = rows(local_sweep / "case-00005" / "small.summary.csv")
        assert [float(r["number_cm3"]) for r in summary] == list(ds.total_number_cm3.values[5])
        assert ds.total_number_cm3.attrs["units"] == "cm-3"
        # The output times every case shares are the coordinate time, in seconds.
        assert ds.time.dtype == float and list(ds.time.values) == [0, 600, 1200, 1800, 2400,
                                                                   3000, 3600]
        assert float(ds.total_number_cm3.sel(time=1200)[5]) == float(summary[2]["number_cm3"])
        # The warnings are the run's own texts, one per line.
        with open(local_sweep / "case-00005" / "small.run.json") as f:
            warned = json.load(f)["warnings"]
        assert warned and ds.warnings.values[5] == "\n".join(warned)


def test_cases_on_several_threads_write_the_netcdf_files_of_one_thread(tmp_path):
    # netCDF-C is not thread-safe: the cases' files are written one at a time, whatever the
    # number of jobs, and each is the file one job writes.
    vary = ["--vary", "ventilation.air_changes_per_h=lin:0.1:5:24", "--format", "csv,netcdf"]
    quon("sweep", SMALL, *vary, "--out", tmp_path / "one", "--jobs", 1, check=0)
    quon("sweep", SMALL, *vary, "--out", tmp_path / "eight", "--jobs", 8, check=0)
    for c in range(24):
        case = "case-%05d/small.nc" % c
        assert (tmp_path / "eight" / case).read_bytes() == (tmp_path / "one" / case).read_bytes()
    assert (tmp_path / "eight" / "sweep.nc").read_bytes() == \
        (tmp_path / "one" / "sweep.nc").read_bytes()


def test_refused_cases_are_reported_and_padded(tmp_path):
    # A zone without volume is refused with the Lai/Nazaroff model only: the two cases that
    # have both are refused, each value being good in another case.
    out = tmp_path / "sweep"
    args = ["sweep", SMALL, "--vary", "time.duration_s=1800,3600",
            "--vary", "deposition.model=none,lai-nazaroff", "--vary", "zone.volume_m3=30,0",
            "--out", out]
    r = quon(*args, check=1)
    assert "6 of 8 cases done" in r.stdout
    status = rows(out / "cases-status.csv")
    refused = ["done", "done", "done", "refused"]
    assert [s["status"] for s in status] == refused * 2
    assert "zone.volume_m3" in status[3]["error"]
    assert not (out / "case-00003").exists()
    summary = rows(out / "sweep-summary.csv")
    assert summary[3]["status"] == "refused" and summary[3]["number_cm3"] == ""
    assert summary[3]["warnings"] == "" and summary[0]["time_s"] == "1800"
    assert summary[4]["time_s"] == "3600"

    xr = pytest.importorskip("xarray")
    with xr.open_dataset(out / "sweep.nc") as ds:
        assert ds.sizes["time"] == 7
        t = ds.time_s.values
        assert list(t[0, :4]) == [0, 600, 1200, 1800] and all(map(math.isnan, t[0, 4:]))
        # The shorter runs' times begin the longer ones': one time coordinate for all.
        assert list(ds.time.values) == list(t[4])
        assert all(map(math.isnan, ds.total_number_cm3.values[3]))
        assert all(map(math.isnan, ds.number_cm3.values[7].ravel()))
        assert list(ds.status.values) == refused * 2
        assert ds.warnings.values[3] == "" and ds.warnings.values[0] != ""

    # Started again, the done cases stay and the refused ones are tried again.
    before = (out / "case-00000" / "small.summary.csv").stat().st_mtime_ns
    quon(*args, check=1)
    assert (out / "case-00000" / "small.summary.csv").stat().st_mtime_ns == before
    assert (out / "case-00003.error").read_text().startswith("refused\n")


def test_values_and_keys_the_base_refuses_refuse_the_sweep_before_any_case(tmp_path):
    source = tmp_path / "source.toml"
    source.write_text(SMALL.read_text() + "\n[[source]]\nname = \"stove\"\n"
                      "number_rate_per_s = 1e9\ngmd_um = 0.05\ngsd = 1.6\nstart_s = 60\n")
    cases = [
        (SMALL, ["ventilation.air_changes_per_h=1,-1"], "every case with this value is refused"),
        (SMALL, ["ventilation.air_change_per_h=1,2"], "did you mean ventilation.air_changes_per_h"),
        (SMALL, ["grid.bins=20,many"], "grid.bins=many"),
        (SMALL, ["ventilation.air_changes_per_h=1,2", "ventilation.schedule=[[0,1]]"],
         "name one setting"),
        (source, ["source.start_s=0,60", "source.stove.start_s=120,180"], "name one setting"),
        (source, ["source.1.gmd_um=0.05,0.1", "source.gmd_um=0.2"], "name one setting"),
    ]
    for base, vary, message in cases:
        out = tmp_path / "s"
        args = ["sweep", base, "--out", out]
        for v in vary:
            args += ["--vary", v]
        r = quon(*args)
        assert r.returncode == 2 and message in r.stderr, (vary, r.stderr)
        assert not out.exists(), vary
    # Keys that look alike but are two settings are a sweep.
    r = quon("sweep", source, "--vary", "source.start_s=0,60", "--vary",
             "source.duration_s=600,1200", "--out", tmp_path / "two", "--dry-run", check=0)
    assert len(r.stdout.splitlines()) == 4


def test_a_value_that_a_line_cannot_hold_is_refused(tmp_path):
    r = quon("sweep", SMALL, "--vary", "coagulation.kernel=none,brown\nian", "--out", tmp_path / "s")
    assert r.returncode == 2 and "control character" in r.stderr
    assert "\n" not in r.stderr.splitlines()[0] and not (tmp_path / "s").exists()


def test_cases_on_different_grids_merge_without_the_distribution(tmp_path):
    out = tmp_path / "sweep"
    r = quon("sweep", SMALL, "--vary", "grid.bins=10,20", "--out", out, check=0)
    assert "without the size distribution" in r.stdout
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(out / "sweep.nc") as ds:
        assert "bin" not in ds.sizes and "number_cm3" not in ds
        assert list(ds.grid_bins.values) == [10, 20]


def test_dry_run_job_list_runs_in_a_shell(tmp_path, local_sweep):
    # Shell-special characters in the directory: the printed commands must quote them.
    out = tmp_path / "it's a $(dir) `x`"
    r = quon("sweep", SMALL, *GRID, "--out", out, "--engine", "parallel", "--dry-run", check=0)
    jobs = r.stdout.splitlines()
    assert len(jobs) == 27 and not any(p.name.startswith("case-") for p in out.iterdir())
    for job in jobs:
        subprocess.run(["sh", "-c", job], check=True)
    quon("collect", out, check=0)
    assert (out / "sweep-summary.csv").read_bytes() == (local_sweep / "sweep-summary.csv").read_bytes()


def test_latin_sample_is_reproducible_through_the_command(tmp_path):
    def plan(seed, name):
        out = tmp_path / name
        quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=lin:0.1:4:2",
             "--vary", "deposition.model=lai-nazaroff,none", "--sample", "latin:6", "--seed", seed,
             "--out", out, "--dry-run", check=0)
        return (out / "cases.csv").read_text()

    a = plan(11, "a")
    assert a == plan(11, "b") and a != plan(12, "c")
    cases = list(csv.DictReader(a.splitlines()))
    assert sorted(int(float(c["ventilation.air_changes_per_h"]) / 3.9 * 6 - 0.1 / 3.9 * 6)
                  for c in cases) == [0, 1, 2, 3, 4, 5]
    assert sorted(c["deposition.model"] for c in cases).count("none") == 3


@pytest.mark.parametrize("args, message", [
    (["--vary", "ventilation.air_changes_per_h"], "KEY=LIST"),
    (["--vary", "a.b=lin:2:1:3"], "LO must be below HI"),
    (["--vary", "a=1,2", "--vary", "a=3"], "given twice"),
    (["--vary", "a=1,2", "--seed", "3"], "--seed needs --sample"),
    (["--vary", "a=1,2", "--sample", "lhs:4"], "latin:N"),
    (["--vary", "a=1,2", "--engine", "cloud"], "local, parallel or slurm"),
    (["--vary", "a=1,2", "--block", "3"], "--block needs --engine slurm"),
    (["--vary", "a=1,2", "--format", "qsim"], "--format qsim"),
    (["--vary", "a=1,2", "--every", "-5"], "--every"),
    (["--vary", "a=1,2", "--threshold", "2"], "--threshold needs --accuracy-sample"),
    (["--vary", "a=1,2", "--accuracy-sample", "-1"], "--accuracy-sample must be at least 1"),
    (["--vary", "a=1,2", "--accuracy-sample", "2", "--threshold", "0"], "above 0"),
    (["--vary", "a=1,2", "--accuracy-sample", "2", "--engine", "slurm"], "not with --engine slurm"),
    (["--vary", "a=1,2", "--accuracy-sample", "2", "--dry-run"], "not with --dry-run"),
])
def test_refused_command_lines(tmp_path, args, message):
    r = quon("sweep", SMALL, *args, "--out", tmp_path / "s")
    assert r.returncode == 2 and message in r.stderr, r.stderr
    assert not (tmp_path / "s").exists()


def test_slurm_array_is_written_for_blocks_of_cases(tmp_path):
    out = tmp_path / "s"
    r = quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=lin:0.1:4:11",
             "--out", out, "--engine", "slurm", "--block", "4", "--jobs", "3", check=0)
    assert "sbatch" in r.stdout
    text = (out / "sweep.sbatch").read_text()
    assert "#SBATCH --array=0-2%3\n" in text
    # Each task, run as Slurm would, runs its block; the last one stops at case 10.
    for task in range(3):
        subprocess.run(["sh", str(out / "sweep.sbatch")], check=True,
                       env=dict(os.environ, SLURM_ARRAY_TASK_ID=str(task)))
        assert len(list(out.glob("case-*"))) == min(4 * (task + 1), 11)
    quon("collect", out, check=0)
    bad = tmp_path / "with space"
    r = quon("sweep", SMALL, "--vary", "a=1", "--out", bad, "--engine", "slurm")
    assert r.returncode == 2 and "without spaces" in r.stderr and not bad.exists()


def test_refused_base_and_another_sweep_in_the_directory(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text(SMALL.read_text().replace("bins = 20", "bins = 0"))
    assert quon("sweep", bad, "--vary", "a=1", "--out", tmp_path / "s").returncode == 2
    out = tmp_path / "t"
    quon("sweep", SMALL, "--vary", "grid.bins=10,12", "--out", out, "--dry-run", check=0)
    r = quon("sweep", SMALL, "--vary", "grid.bins=10,14", "--out", out)
    assert r.returncode == 2 and "holds another sweep" in r.stderr
    assert quon("sweep-case", out, 2).returncode == 2
    shutil.rmtree(out)


def test_accuracy_sample_reports_the_worst_of_cases_spread_over_the_sweep(tmp_path):
    out = tmp_path / "s"
    vary = ["--vary", "ventilation.air_changes_per_h=0.5,2",
            "--vary", "initial.gmd_um=0.01,0.03,0.05"]
    r = quon("sweep", SMALL, *vary, "--out", out, "--accuracy-sample", 3, "--threshold", 5,
             check=0)
    # Cases 0, 3 (round of 2.5 up) and 5 of the six, first and last among them.
    table = rows(out / "accuracy.csv")
    assert sorted({row["case"] for row in table}, key=int) == ["0", "3", "5"]
    first = "case-00000 (ventilation.air_changes_per_h=0.5, initial.gmd_um=0.01)"
    assert r.stdout.count(first) == 1
    assert "flagged above 5 %" in r.stdout and (out / "accuracy.txt").read_text() in r.stdout

    # Each case's row is what quon check --accuracy gives for the case's settings.
    check = quon("check", SMALL, "--accuracy", "--threshold", 5, "--set",
                 "ventilation.air_changes_per_h=2", "--set", "initial.gmd_um=0.05", check=0).stdout
    printed = {line.split()[0]: line.split() for line in check.splitlines() if "%" in line}
    for row in table:
        if row["case"] != "5" or row["negligible"] == "true" or not row["unit"]:
            continue
        assert row["initial.gmd_um"] == "0.05"
        assert "%.3f" % float(row["grid_error_percent"]) == printed[row["quantity"]][3]
        assert (row["flagged"] == "true") == ("FLAG" in printed[row["quantity"]])

    # The worst line of a quantity is the largest error over the three cases, and names it.
    number = [row for row in table if row["quantity"] == "number"]
    worst = max(number, key=lambda row: max(abs(float(row["grid_error_percent"])),
                                            abs(float(row["step_error_percent"]))))
    line = next(l for l in r.stdout.splitlines() if l.startswith("number "))
    assert line.endswith("case-%05d" % int(worst["case"]))


def test_accuracy_sample_names_a_case_it_cannot_estimate(tmp_path):
    # Of a legacy project, 400 bins would need 1597 on the finest grid of the estimate, above
    # the 1290 its loader takes; a fine ratio keeps the largest particles within the range of
    # numbers.
    base = tmp_path / "room.qprj"
    base.write_text((SOURCE / "examples" / "room.qprj").read_text())
    out = tmp_path / "s"
    r = quon("sweep", base, "--vary", "grid.bins=20,400", "--vary", "grid.volume_ratio=1.05",
             "--vary", "time.duration_s=600", "--out", out, "--accuracy-sample", 2)
    assert r.returncode == 2, r.stderr
    assert "case-00001 (grid.bins=400, grid.volume_ratio=1.05, time.duration_s=600): not " \
           "estimated:" in r.stderr, r.stderr
    assert "1597 bins, above the limit of 1290 of a legacy project" in r.stderr, r.stderr
    assert {row["case"] for row in rows(out / "accuracy.csv")} == {"0"}
    assert (out / "case-00001").is_dir(), "the case itself ran"



def staging(directory):
    """What writers leave while they write: staging directories and their locks, not the
    generation a set's pointer names."""
    current = {os.readlink(p) for p in directory.iterdir()
               if p.name.endswith(".current") and p.is_symlink()}
    return sorted(p.name for p in directory.iterdir()
                  if re.fullmatch(r"\..+\.quon-[A-Za-z0-9]{6}(\.lock)?", p.name)
                  and p.name not in current)


def test_two_sweeps_started_at_once_into_one_directory(tmp_path):
    # Either may claim the directory; the other is refused and the cases are the claimant's.
    for round in range(5):
        out = tmp_path / f"s{round}"
        one = ["ventilation.air_changes_per_h=1,2,3", "initial.gmd_um=0.02,0.04"]
        two = ["ventilation.air_changes_per_h=5,6", "initial.gmd_um=0.03"]
        procs = []
        for vary in (one, two):
            args = [QUON, "sweep", str(SMALL), "--out", str(out), "--jobs", "2"]
            for v in vary:
                args += ["--vary", v]
            procs.append(subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True))
        results = [(p.wait(), p.stderr.read()) for p in procs]
        codes = sorted(code for code, _ in results)
        assert codes == [0, 2], results
        loser = next(err for code, err in results if code == 2)
        assert "holds another sweep" in loser
        cases = rows(out / "cases.csv")
        summary = rows(out / "sweep-summary.csv")
        assert len(summary) == len(cases) in (6, 2)
        for c, s in zip(cases, summary):
            assert {k: s[k] for k in c} == c  # each row labelled with its own case's values
            assert s["status"] == "done"


def test_an_ordinary_folder_is_never_written_into(tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "cases.csv").write_text("my own table\n")
    (folder / ".notes.tmp.keep").write_text("my notes\n")
    for extra in ([], ["--dry-run"], ["--engine", "slurm"]):
        r = quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", folder,
                 *extra)
        assert r.returncode == 2 and "holds no sweep" in r.stderr, (extra, r.stderr)
        assert sorted(p.name for p in folder.iterdir()) == [".notes.tmp.keep", "cases.csv"]
        assert (folder / "cases.csv").read_text() == "my own table\n"
    # An empty folder is a sweep's to claim.
    empty = tmp_path / "empty"
    empty.mkdir()
    quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", empty,
         "--dry-run", check=0)


def test_links_planted_in_a_shared_sweep_folder_are_never_written_through(tmp_path):
    out = tmp_path / "s"
    quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", out, check=0)
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    # At the final names, and at every temporary name a writer of this host could make up from
    # its process number (the next few hundred) and a counter.
    host = socket.gethostname()
    with open("/proc/sys/kernel/ns_last_pid") as f:
        last = int(f.read())
    names = ["sweep-summary.csv", "cases-status.csv", "sweep.nc"]
    planted = names + [f".{n}.tmp.{host}.{pid}.{k}" for n in names
                       for pid in range(last + 1, last + 400) for k in (1, 2, 3)]
    for name in planted:
        path = out / name
        if path.is_symlink() or path.exists():
            path.unlink()
        path.symlink_to(victim)
    quon("collect", out, check=0)
    assert victim.read_text() == "precious\n"
    assert rows(out / "sweep-summary.csv")[1]["status"] == "done"


def test_running_cases_of_another_process_or_host_are_left_alone(tmp_path):
    out = tmp_path / "s"
    args = ["sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2,3", "--out", out]
    quon(*args, "--dry-run", check=0)
    # A case being written elsewhere: its staging directory and the lock its writer holds (a
    # writer on another host holds it through the shared file system's locks the same way).
    live = out / ".case-00001.quon-AbC123"
    live.mkdir()
    (live / "small.summary.csv").write_text("half written\n")
    lock = open(out / ".case-00001.quon-AbC123.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    # And what a killed one left: the same, its lock free.
    dead = out / ".case-00002.quon-XyZ789"
    dead.mkdir()
    (out / ".case-00002.quon-XyZ789.lock").write_text("")
    quon(*args, check=0)
    assert live.is_dir() and (live / "small.summary.csv").read_text() == "half written\n"
    assert not dead.exists() and not (out / ".case-00002.quon-XyZ789.lock").exists()
    lock.close()
    quon(*args, check=0)
    assert staging(out) == []


def test_a_case_whose_files_are_cut_short_is_failed_not_a_grid_change(tmp_path):
    out = tmp_path / "s"
    quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", out, check=0)
    size = out / "case-00001" / "small.size.csv"
    size.write_bytes(size.read_bytes()[: size.stat().st_size // 2])
    r = quon("collect", out)
    assert r.returncode == 1 and "grids differ" not in r.stdout, r.stdout
    status = rows(out / "cases-status.csv")
    assert status[1]["status"] == "failed" and "cut short" in status[1]["error"]


def test_collect_where_no_case_has_run_says_so_and_how_to_run_them(tmp_path):
    out = tmp_path / "s"
    quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", out, "--dry-run",
         check=0)
    r = quon("collect", out, check=1)
    assert "grids differ" not in r.stdout
    assert "no case of" in r.stderr and "has run yet; run them with: quon sweep" in r.stderr
    assert "--vary ventilation.air_changes_per_h=1,2" in r.stderr


@pytest.mark.parametrize("engine, sig, code", [
    ("local", signal.SIGTERM, -signal.SIGTERM),
    ("local", signal.SIGHUP, -signal.SIGHUP),
    ("local", signal.SIGINT, -signal.SIGINT),
    ("parallel", signal.SIGTERM, -signal.SIGTERM),
])
def test_a_stopped_sweep_dies_by_its_signal_and_leaves_no_temporary(tmp_path, engine, sig, code):
    out = tmp_path / "s"
    # Cases of a minute of stepping each: the signal finds them running. Only quon is signalled,
    # not its process group: it passes the stop on to the engine.
    args = [QUON, "sweep", str(SMALL), "--vary", "ventilation.air_changes_per_h=lin:0.1:4:8",
            "--vary", "time.step_s=0.002", "--out", str(out), "--jobs", "2", "--engine", engine]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    while time.time() < deadline and not (out.is_dir() and
                                          any(n.startswith(".case-") for n in staging(out))):
        time.sleep(0.01)
    time.sleep(0.2)
    p.send_signal(sig)
    assert p.wait(timeout=120) == code, p.stderr.read()
    assert "stopped; the same command runs what is not done yet" in p.stderr.read()
    end = time.time() + 60  # the jobs of GNU parallel end once it has passed the stop on
    while time.time() < end and staging(out):
        time.sleep(0.05)
    assert staging(out) == []
    assert not list(out.glob("case-*"))


def test_a_stopped_collect_leaves_the_merge_before_it_or_its_own_whole(tmp_path):
    out = tmp_path / "s"
    quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=lin:0.1:4:60", "--out", out,
         "--format", "csv,netcdf", "--jobs", 1, check=0)
    names = ("cases-status.csv", "sweep-summary.csv")
    before = {n: (out / n).read_bytes() for n in names}
    # With case 7 gone, a collect makes another merge: what an uninterrupted one gives.
    shutil.rmtree(out / "case-00007")
    probe = tmp_path / "probe"
    shutil.copytree(out, probe, symlinks=True)
    quon("collect", probe)
    after = {n: (probe / n).read_bytes() for n in names}
    assert after != before
    for round, sig in enumerate([signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL] * 3):
        p = subprocess.Popen([QUON, "collect", str(out)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(0.005 * round)
        p.send_signal(sig)
        assert p.wait(timeout=60) in (1, -sig)  # 1: done before the signal, a case missing
        now = {n: (out / n).read_bytes() for n in names}
        assert now in (before, after), (sig, round)
        before = now
    quon("collect", out)
    assert staging(out) == []


def test_the_job_list_piped_into_head_is_a_failed_write_not_a_death(tmp_path):
    p = subprocess.Popen([QUON, "sweep", str(SMALL), "--vary",
                          "ventilation.air_changes_per_h=lin:0.1:4:5000", "--out",
                          str(tmp_path / "s"), "--engine", "parallel", "--dry-run"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.readline()
    p.stdout.close()
    assert p.wait(timeout=60) == 1
    assert b"standard output could not be written" in p.stderr.read()


def test_a_slurm_array_takes_the_clusters_options(tmp_path):
    out = tmp_path / "s"
    r = quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", out,
             "--engine", "slurm", "--slurm-option=--time=00:30:00",
             "--slurm-option=--partition=short", "--slurm-option=--account=proj1",
             "--slurm-option=--mem=2G", "--slurm-setup", "module load netcdf",
             "--slurm-quon", "/shared/bin/quon", check=0)
    text = (out / "sweep.sbatch").read_text()
    for line in ("#SBATCH --time=00:30:00\n", "#SBATCH --partition=short\n",
                 "#SBATCH --account=proj1\n", "#SBATCH --mem=2G\n", "\nmodule load netcdf\n",
                 "quon=/shared/bin/quon\n"):
        assert line in text, line
    # The options come before the first command, as sbatch reads them.
    assert text.index("#SBATCH --mem=2G") < text.index("module load")
    assert "submit it with: sbatch " + str(out / "sweep.sbatch") in r.stdout
    for bad, message in ((["--engine", "slurm", "--slurm-option=time=1"], "after #SBATCH"),
                         (["--engine", "slurm", "--slurm-setup", "a\nb"], "one line each"),
                         (["--slurm-quon", "/q"], "need --engine slurm")):
        args = ["sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out",
                tmp_path / "t", *bad]
        r = quon(*args)
        assert r.returncode == 2 and message in r.stderr, (bad, r.stderr)


def test_the_printed_sbatch_hint_is_quoted_for_a_shell(tmp_path):
    # sbatch itself needs a path without blanks; the hint must still be one word for a shell.
    out = tmp_path / "it's"
    r = quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", out,
             "--engine", "slurm")
    assert r.returncode == 2  # a quote: sbatch could not read the path
    ok = tmp_path / "plain~dir"
    r = quon("sweep", SMALL, "--vary", "ventilation.air_changes_per_h=1,2", "--out", ok,
             "--engine", "slurm", check=0)
    hint = r.stdout.split("submit it with: sbatch ")[1].split("\n")[0]
    words = subprocess.run(["sh", "-c", 'for w in ' + hint + '; do echo "$w"; done'],
                           capture_output=True, text=True).stdout.splitlines()
    assert words == [str(ok / "sweep.sbatch")]
