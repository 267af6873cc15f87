"""What the module does with refusals, bad settings, warnings, the run log and Ctrl-C: Python
exceptions, warnings and logging records, never text on the process's streams or its end."""

import logging
import os
import signal
import subprocess
import sys
import time
import tomllib

import pytest

import quon
from conftest import ROOM_QPRJ, ROOM_TOML

def room_toml_with(old, new):
    """room.toml with one line changed, and the number of that line."""
    with open(ROOM_TOML, encoding="utf-8") as f:
        lines = f.read().splitlines()
    index = next(i for i, text in enumerate(lines) if text.startswith(old))
    lines[index] = new
    return "\n".join(lines) + "\n", index + 1


BAD_DURATION = room_toml_with("duration_s = ", "duration_s = -60.0")
BAD_BINS = room_toml_with("bins = ", 'bins = "seventy"')


def bad_legacy(tmp_project):
    with open(ROOM_QPRJ, encoding="utf-8") as f:
        text = f.read()
    assert "\n298.15  101325\n" in text  # line 14: temperature and pressure
    return tmp_project(text.replace("\n298.15  101325\n", "\n-5  101325\n"), "bad.qprj")


@pytest.mark.parametrize("entry", [quon.run, quon.Simulation], ids=["run", "Simulation"])
@pytest.mark.parametrize(
    "make, line, words",
    [
        (lambda w: w(BAD_DURATION[0]), BAD_DURATION[1], "time.duration_s"),
        (bad_legacy, 14, "air temperature"),
        (lambda w: w(BAD_BINS[0]), BAD_BINS[1], "grid.bins"),
        (lambda w: os.path.join(os.path.dirname(w("")), "missing.toml"), None, "cannot be read"),
    ],
    ids=["keyword", "legacy", "type", "missing-file"],
)
def test_refused_project_raises_project_error_and_python_goes_on(
    entry, make, line, words, tmp_project
):
    path = make(tmp_project)
    with pytest.raises(quon.ProjectError) as refused:
        entry(path)
    e = refused.value
    assert isinstance(e, Exception)
    assert (e.file, e.line) == (path, line)
    assert words in e.message and words in str(e)
    assert str(e).startswith(path + (f":{line}: " if line else ": "))
    # the interpreter and the module go on
    assert quon.run(ROOM_TOML, every_s=0).sizes["time"] == 2


def test_refused_dict_project_names_the_line_of_its_text():
    with open(ROOM_TOML, "rb") as f:
        project = tomllib.load(f)
    project["time"]["duration_s"] = -60.0
    with pytest.raises(quon.ProjectError) as refused:
        quon.run(project)
    lines = quon.project_text(project).splitlines()
    assert refused.value.file == "<dict>"
    assert lines[refused.value.line - 1] == "duration_s = -60.0"


@pytest.mark.parametrize(
    "project, assignment, closest",
    [
        (ROOM_TOML, {"ventilation.air_change_per_h": 2}, "ventilation.air_changes_per_h"),
        (ROOM_TOML, ["grid.bin=40"], "grid.bins"),
        (ROOM_QPRJ, {"ventilation.air_change_per_h": 2}, "ventilation.air_changes_per_h"),
    ],
    ids=["keyword-dict", "keyword-list", "legacy"],
)
def test_bad_set_key_is_a_value_error_naming_the_closest_key(project, assignment, closest):
    for entry in (quon.run, quon.Simulation):
        with pytest.raises(ValueError, match="did you mean .*" + closest.replace(".", r"\.")):
            entry(project, set=assignment)


@pytest.mark.parametrize(
    "assignment", [{"ventilation.air_changes_per_h": -2}, ["grid.bins"]], ids=["value", "no-equals"]
)
def test_bad_set_value_is_a_value_error(assignment):
    with pytest.raises(ValueError, match="--set"):
        quon.run(ROOM_TOML, set=assignment)


def test_text_goes_to_warnings_and_logging_never_to_the_streams(capfd, caplog, tmp_project):
    caplog.set_level(logging.INFO, logger="quon")
    with pytest.warns(quon.QuonWarning, match="the grid holds 95.2 %"):
        quon.run(ROOM_QPRJ)
    log = [r.getMessage() for r in caplog.records if r.name == "quon"]
    assert any("completed 3600 of 3600 time steps" in m for m in log)
    # The allocation ledger's report is the legacy client's, not a Python user's.
    assert not any(m.startswith("Final: ") or "MemNet report" in m for m in log), log

    caplog.clear()
    with pytest.raises(quon.ProjectError):
        quon.run(bad_legacy(tmp_project))
    fatal = [r for r in caplog.records if r.levelno == logging.CRITICAL]
    assert fatal and "air temperature" in fatal[0].getMessage()

    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


# A long advance in a child process: SIGINT must end it with KeyboardInterrupt, and the
# simulation must still be usable after catching it.
CHILD = """
import sys, quon
project = sys.argv[1]
long = ["time.duration_s=1e7"]
sim = quon.Simulation(project, set=long)
print("ready", flush=True)
try:
    if sys.argv[2] == "advance":
        sim.advance(1e7)
    else:
        quon.run(project, set=long)
except KeyboardInterrupt:
    before = sim.completed_steps
    sim.advance(10)
    print("interrupted", before, sim.completed_steps, flush=True)
    raise
"""


@pytest.mark.parametrize("entry", ["advance", "run"])
def test_ctrl_c_interrupts_a_long_advance(entry):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, ROOM_TOML, entry],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
    assert "KeyboardInterrupt" in err
    # The 10^7 steps take minutes: ending within the wait means the stop was acted on at a step
    # boundary, however loaded the machine.
    assert elapsed < 10
    if entry == "advance":
        words = out.split()
        assert words[0] == "interrupted" and 0 < int(words[1]) < 10**7
        assert int(words[2]) == int(words[1]) + 10  # going on from where it stopped
