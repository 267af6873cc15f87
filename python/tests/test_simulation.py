"""quon.Simulation: pieces against one run, changes between advances against closed forms,
the arrays it hands out, and runs on several threads."""

import gc
import math
import threading

import numpy as np
import pytest

import quon
from conftest import ROOM_TOML
from test_run import assert_same_bits


def linear_room(deposition_per_h, step_s=10.0, **extra):
    """30 bins without coagulation: every bin decays on its own at the air change plus the
    deposition rate, so its number follows exp(-(a + d) t) exactly."""
    project = {
        "grid": {"bins": 30, "first_diameter_um": 0.02, "volume_ratio": 2.0},
        "initial": {"number_cm3": 1e4, "gmd_um": 0.2, "gsd": 1.6},
        "time": {"step_s": step_s, "duration_s": 3600.0},
        "coagulation": {"kernel": "none"},
        "deposition": {"model": "rate", "rate_per_h": deposition_per_h},
        "zone": {"floor_m2": 10.0, "wall_m2": 40.0, "volume_m3": 30.0},
        "ventilation": {"air_changes_per_h": 1.0},
    }
    project.update(extra)
    return project


@pytest.mark.parametrize(
    "sets, piece_s",
    [
        ([], 60.0),  # 60 pieces of 60 whole steps
        (["time.step_s=7"], 60.0),  # pieces that are not whole steps: 514 steps, end at 3598 s
        (["time.step_s=0.3"], 60.0),  # 60 / 0.3 is not exactly 200 in doubles
    ],
    ids=["whole", "step-7", "step-0.3"],
)
def test_sixty_pieces_end_where_one_run_ends(sets, piece_s):
    whole = quon.run(ROOM_TOML, set=sets, every_s=600)
    sim = quon.Simulation(ROOM_TOML, set=sets, every_s=600)
    for _ in range(60):
        sim.advance(piece_s)
    assert sim.completed_steps == sim.planned_steps
    assert sim.time_s == whole.time_s.values[-1]
    assert_same_bits(sim.number_cm3, whole.number_cm3[-1], "number_cm3 now")
    pieces = sim.finish()
    for name in whole.variables:
        assert_same_bits(pieces[name], whole[name], name)


def test_advance_takes_whole_steps_by_the_time_asked_for():
    sim = quon.Simulation(ROOM_TOML, set=["time.step_s=7"])
    sim.advance(20)  # 20 s: two steps of 7 s
    assert (sim.completed_steps, sim.time_s, sim.clock_s) == (2, 14.0, 20.0)
    sim.advance(1.5)  # 21.5 s: three steps
    assert sim.completed_steps == 3
    sim.advance_to(10)  # never back, the clock neither
    assert (sim.completed_steps, sim.clock_s) == (3, 21.5)
    for seconds in (-100, float("nan")):
        with pytest.raises(ValueError, match="0 or above"):
            sim.advance(seconds)
    assert (sim.completed_steps, sim.clock_s) == (3, 21.5)
    sim.advance(1e9)  # never past the planned count
    assert sim.completed_steps == sim.planned_steps == 514


def test_changed_air_change_rate_follows_the_piecewise_closed_form():
    d = 0.3  # deposition, 1/h
    sim = quon.Simulation(linear_room(d))
    n0 = sim.number_cm3
    pieces = [(1200.0, 1.0), (900.0, 4.0), (1500.0, 0.25)]  # seconds at each air-change rate
    exhausted = 0.0
    remaining = n0.sum()
    for i, (seconds, per_h) in enumerate(pieces):
        if i:
            sim.set_air_changes_per_h(per_h)
        sim.advance(seconds)
        k = (per_h + d) / 3600.0
        # the exhausted share of what leaves in this piece is a / (a + d)
        exhausted += remaining * (1.0 - math.exp(-k * seconds)) * per_h / (per_h + d)
        remaining *= math.exp(-k * seconds)
    decay = math.exp(-sum(s * (a + d) / 3600.0 for s, a in pieces))
    np.testing.assert_allclose(sim.number_cm3, n0 * decay, rtol=1e-9, atol=0)
    np.testing.assert_allclose(sim.summary["number_cm3"], n0.sum() * decay, rtol=1e-9)
    np.testing.assert_allclose(sim.summary["exhausted_number_cm3"], exhausted, rtol=1e-9)


def test_source_rate_and_filter_change_from_the_next_step():
    def project(rate, **source):
        return linear_room(
            0.0, step_s=1.0,
            source=[{"name": "stove", "number_rate_per_s": rate, "gmd_um": 0.05, "gsd": 1.5,
                     **source}],
            filter=[{"name": "hepa", "flow_m3_h": 300.0, "efficiency": 1.0,
                     "schedule": [[0, 0], [300, 1]]}],
        )

    # The same history scheduled in the project: the stove on from 100 s for 200 s, the filter
    # on from 300 s.
    scheduled = quon.Simulation(project(3e9, start_s=100.0, duration_s=200.0))
    scheduled.advance(400)

    sim = quon.Simulation(project(0.0))
    sim.set_filter_on("hepa", False)
    sim.advance(100)
    sim.set_source_rate("stove", 3e9)
    sim.advance(200)
    assert sim.summary["filtered_number_cm3"] == 0
    sim.set_source_rate("stove", 0.0)
    sim.set_filter_on("hepa", True)
    sim.advance(100)
    for key in ("emitted_number_cm3", "filtered_number_cm3", "number_cm3"):
        assert sim.summary[key] == pytest.approx(scheduled.summary[key], rel=1e-12), key
    np.testing.assert_allclose(sim.number_cm3, scheduled.number_cm3, rtol=1e-12)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.set_source_rate("oven", 1.0),
        lambda s: s.set_filter_on("hepa", True),
        lambda s: s.set_air_changes_per_h(-1.0),
        lambda s: s.set_air_changes_per_h(math.nan),
    ],
    ids=["source", "filter", "negative-rate", "nan-rate"],
)
def test_refused_changes_are_value_errors(call):
    sim = quon.Simulation(linear_room(0.0))
    with pytest.raises(ValueError):
        call(sim)
    sim.advance(60)  # and the simulation goes on
    assert sim.time_s == 60


def test_arrays_and_summary_now():
    sim = quon.Simulation(ROOM_TOML)
    d = sim.diameter_um
    assert not d.flags.writeable and not d.flags.owndata  # a view of the grid, no copy
    n = sim.number_cm3
    sim.advance(60)
    assert not np.array_equal(n, sim.number_cm3)  # a snapshot, not the live state
    summary = sim.summary
    assert list(summary)[:3] == ["time_s", "number_cm3", "volume_um3_cm3"]
    assert summary["number_cm3"] == pytest.approx(sim.number_cm3.sum(), rel=1e-12)
    ds = sim.finish()
    assert ds.time_s.values[-1] == 60  # the last row is the state the run stopped at
    assert summary["number_cm3"] == ds.total_number_cm3.values[-1]
    with pytest.raises(ValueError):
        sim.advance(1)
    # the view outlives the simulation object it came from
    del sim
    gc.collect()
    assert_same_bits(d, ds.diameter_um, "diameter_um")


def test_runs_on_threads_give_the_numbers_of_one_thread():
    alone = quon.run(ROOM_TOML, every_s=600, set=["ventilation.air_changes_per_h=3"])
    results = [None] * 4
    errors = []

    def work(i):
        try:
            results[i] = quon.run(ROOM_TOML, every_s=600, set=["ventilation.air_changes_per_h=3"])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        for name in alone.data_vars:
            assert_same_bits(r[name], alone[name], name)


def test_each_zone_is_read_and_changed_by_its_name():
    """Two rooms no flow joins, 30 and 10 m3, each decaying on its own at its air change plus
    its deposition: each zone's numbers follow their own exponential, the building's are the
    volume-weighted mean, and a change of one zone's air change leaves the other as it was."""
    room = {"floor_m2": 10.0, "wall_m2": 40.0, "ventilation": {"air_changes_per_h": 1.0},
            "initial": {"mode": [{"number_cm3": 1e4, "gmd_um": 0.2, "gsd": 1.6}]}}
    project = {
        "format": 2,
        "grid": {"bins": 30, "first_diameter_um": 0.02, "volume_ratio": 2.0},
        "time": {"step_s": 10.0, "duration_s": 3600.0},
        "coagulation": {"kernel": "none"},
        "zone": [
            dict(room, name="a", volume_m3=30.0, deposition={"model": "rate", "rate_per_h": 0.3}),
            dict(room, name="b", volume_m3=10.0, deposition={"model": "rate", "rate_per_h": 0.6}),
        ],
    }
    sim = quon.Simulation(project)
    assert sim.zones == ["a", "b"]
    n0 = sim.zone_number_cm3("a")
    np.testing.assert_array_equal(sim.zone_number_cm3("b"), n0)
    sim.advance(1800.0)
    sim.set_air_changes_per_h(3.0, zone="b")
    sim.advance(1800.0)
    a = n0 * math.exp(-(1.0 + 0.3) * 1.0)
    b = n0 * math.exp(-(1.0 + 0.6) * 0.5 - (3.0 + 0.6) * 0.5)
    np.testing.assert_allclose(sim.zone_number_cm3("a"), a, rtol=1e-9, atol=0)
    np.testing.assert_allclose(sim.zone_number_cm3("b"), b, rtol=1e-9, atol=0)
    np.testing.assert_allclose(sim.zone_summary("b")["number_cm3"], b.sum(), rtol=1e-9)
    np.testing.assert_allclose(sim.number_cm3, (30 * a + 10 * b) / 40, rtol=1e-9, atol=0)
    np.testing.assert_allclose(sim.summary["number_cm3"], (30 * a.sum() + 10 * b.sum()) / 40,
                               rtol=1e-9)
    with pytest.raises(ValueError, match=r'no zone "c" in this project \(its zones: a, b\)'):
        sim.zone_summary("c")
    single = quon.Simulation(linear_room(0.3))
    assert single.zones == []
    with pytest.raises(ValueError, match="it has one zone"):
        single.zone_number_cm3("a")
