"""quon.fit: the same fit as quon fit, the forms its arguments take, and what the shipped fit
examples must show (their data were made by examples/fit/make_data.py at the true values
written in each file's header)."""

import json
import os
import subprocess
import warnings

import pytest

import quon
from conftest import SOURCE_DIR

FIT = os.path.join(SOURCE_DIR, "examples", "fit")
CLI = os.environ.get("QUON_CLI")


def example(name):
    return os.path.join(FIT, name)


def fit(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quon.QuonWarning)
        return quon.fit(*args, **kwargs)


def holds(interval, value):
    return interval is not None and interval[0] <= value <= interval[1]


@pytest.mark.skipif(not CLI, reason="needs the quon program")
def test_python_and_the_command_give_the_same_fit(tmp_path):
    subprocess.run([CLI, "fit", example("cleaner.toml"), "--out", str(tmp_path / "cli"),
                    "--quiet"], check=True, stderr=subprocess.DEVNULL)
    result = fit(example("cleaner.toml"), out=tmp_path / "py")
    with open(tmp_path / "cli" / "fit.json") as f:
        cli = json.load(f)
    for ours, theirs in zip(result.json["parameters"], cli["parameters"]):
        assert ours == theirs
    assert result.json["correlation"] == cli["correlation"]
    for name in ("fit.csv", "fitted-off.toml", "fitted-on.toml"):
        assert (tmp_path / "py" / name).read_text() == (tmp_path / "cli" / name).read_text()
    # The same set of names, each a link into the set's current folder.
    def names(d):
        return sorted(n for n in os.listdir(d) if not n.startswith("."))
    assert names(tmp_path / "py") == names(tmp_path / "cli")
    assert all(os.path.islink(tmp_path / "py" / n) for n in names(tmp_path / "py"))


def test_the_total_number_alone_cannot_tell_the_air_change_from_deposition():
    data = {"data": example("total-number.csv"), "column": "number_cm3",
            "set": {"filter.schedule": [[0, 0]], "initial.number_cm3": 30000}}
    both = fit(example("cleaner.toml"), data, noise="relative:0.03",
               free=["ventilation.air_changes_per_h", "deposition.multiplier"])
    assert both.converged
    assert not both.identifiable
    for name, other in (("ventilation.air_changes_per_h", "deposition.multiplier"),
                        ("deposition.multiplier", "ventilation.air_changes_per_h")):
        p = both.parameters[name]
        assert p.interval is None and not p.identifiable
        assert p.trades_with == (other,)
        assert "tracer" in p.separate_with
    # The air change fixed, as a tracer gives it: the multiplier is identified, and its
    # interval holds the true 1.5.
    data["set"]["ventilation.air_changes_per_h"] = 0.6
    one = fit(example("cleaner.toml"), data, noise="relative:0.03",
              free=["deposition.multiplier"])
    p = one.parameters["deposition.multiplier"]
    assert p.identifiable and holds(p.interval, 1.5)


def test_the_first_order_model_misses_the_cooking_emission_that_coagulation_explains():
    aware = fit(example("cooking.toml"))
    first_order = fit(example("cooking.toml"), set={"coagulation.kernel": "none"})
    rate = "source.number_rate_per_s"
    interval = aware.parameters[rate].interval
    assert holds(interval, 3e10)
    estimate = first_order.parameters[rate].estimate
    assert not holds(interval, estimate)
    assert estimate < 0.7 * 3e10  # ignoring coagulation, the emission seems below 70 % of it
    assert holds(aware.parameters["source.gmd_um"].interval, 0.03)


def test_the_decay_gives_every_channels_deposition_and_the_air_change():
    result = fit(example("decay.toml"))
    truth = [0.8, 1.6, 1.1, 0.75, 0.5, 0.34, 0.24, 0.18, 0.16, 0.18, 0.26]
    assert result.identifiable
    for (name, p), value in zip(result.parameters.items(), truth):
        assert holds(p.interval, value), name
    channels = result.channels()
    assert channels.data.shape == (60, 10)
    assert list(channels.lower_um.values[:2]) == pytest.approx([0.01, 0.0158489])


def test_the_cleaners_delivery_rate_is_found_from_two_decays_sharing_the_room():
    result = fit(example("cleaner.toml"))
    assert holds(result.parameters["filter.flow_m3_h"].interval, 150)
    assert set(result.parameters) == {
        "filter.flow_m3_h", "ventilation.air_changes_per_h", "deposition.multiplier",
        "initial.number_cm3@off", "initial.number_cm3@on"}
    assert result.correlation.sel(parameter="filter.flow_m3_h",
                                  parameter_2="filter.flow_m3_h") == pytest.approx(1)
    assert set(result.data.experiment.values) == {"off", "on"}


def test_arguments_in_their_python_forms(tmp_path):
    # free as a dict of (start, lower, upper), data as a list of dicts, set as a dict.
    data = [{"data": example("cleaner-off.measured.csv"), "name": "off",
             "set": {"filter.schedule": [[0, 0]]}, "own": "initial.number_cm3"},
            {"data": example("cleaner-on.measured.csv"), "name": "on",
             "set": ["time.duration_s=1800"], "own": ["initial.number_cm3"]}]
    free = {"filter.flow_m3_h": (100, 1, 1000), "ventilation.air_changes_per_h": 1.0,
            "deposition.multiplier": None, "initial.number_cm3": (1000, 1e6)}
    result = fit(example("cleaner.toml"), data, free=free, noise="relative:0.1", jobs=2)
    table = fit(example("cleaner.toml"), jobs=2)
    for name, p in result.parameters.items():
        assert p.estimate == pytest.approx(table.parameters[name].estimate, rel=1e-6)
    assert result.parameters["filter.flow_m3_h"].lower == 1


def test_refusals_are_value_errors_for_arguments_and_project_errors_for_files():
    with pytest.raises(ValueError, match="did you mean ventilation.air_changes_per_h"):
        fit(example("decay.toml"), free=["ventilation.air_change_per_h"])
    with pytest.raises(quon.ProjectError, match="cannot be read"):
        fit(example("decay.toml"), example("missing.csv"))
    with pytest.raises(ValueError, match="the bounds are inverted"):
        fit(example("decay.toml"), free={"ventilation.air_changes_per_h": (1, 10, 1)})
