"""The claims of README.md and docs/ that a command can check, checked by running the documented
commands against the build.

Each row of CLAIMS names a document, the words it says (matched with the line breaks and runs of
blanks of the Markdown taken as one blank, so a rewrapped paragraph still matches), and the check
that runs the commands the words are about. A change of the words fails the row until the check
is brought along; a change of the program that makes the words untrue fails the check.

Run with /usr/bin/python3 -m pytest and, from CTest, QUON_CLIENT, QUON_BIN, QUON_SOURCE and
QUON_PYTHONPATH (the build's Python module; its rows skip without it) in the environment.
"""

import csv
import functools
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import time

import pytest

SOURCE = os.environ.get("QUON_SOURCE") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
CLIENT = os.environ.get("QUON_CLIENT", os.path.join(SOURCE, "build", "quonClient"))
QUON = os.environ.get("QUON_BIN", os.path.join(SOURCE, "build", "quon"))
PYTHONPATH = os.environ.get("QUON_PYTHONPATH", os.path.join(SOURCE, "build", "python"))
PLOT = os.path.join(SOURCE, "tools", "quon-plot")
REPORT = os.path.join(SOURCE, "tools", "quon-report")
PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-matplotlib installs for


# ---------------------------------------------------------------------------------------------
# Documents, commands and files


@functools.lru_cache(maxsize=None)
def document(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        return " ".join(f.read().split())


def says(name, words):
    return " ".join(words.split()) in document(name)


class Done:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return "exit %s\n--- stdout\n%s\n--- stderr\n%s" % (self.code, self.out[-2000:],
                                                           self.err[-2000:])


def run(args, cwd, env=None, timeout=300):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return Done(done.returncode, done.stdout, done.stderr)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def csv_rows(path):
    """Rows of a CSV file of quon's: numbers as floats, an empty field as None."""
    def value(v):
        if v == "":
            return None
        try:
            return float(v)
        except ValueError:
            return v
    with open(path, newline="") as f:
        return [{k: value(v) for k, v in row.items()} for row in csv.DictReader(f)]


def header(path):
    with open(path) as f:
        return f.readline().rstrip("\n").split(",")


def qsim(path):
    """The two snapshots of a results file: (time, [(bin, diameter, number)])."""
    lines = read(path).splitlines()
    n = int(lines[1].split("\t")[0])
    blocks = []
    for start in (2, n + 5):
        rows = [tuple(float(x) for x in l.split("\t")) for l in lines[start + 3:start + 3 + n]]
        blocks.append((lines[start + 1], rows))
    return lines, blocks


def tokens(text):
    """(line index, start, end, token) of every token of a legacy project outside comments."""
    found = []
    for i, line in enumerate(text.split("\n")):
        for m in re.finditer(r"\S+", line):
            if m.group().startswith("!"):
                break
            found.append((i, m.start(), m.end(), m.group()))
    return found


# The tokens of examples/room.qprj in their order.
ROOM_TOKENS = ["magic", "version", "detail", "temperature", "pressure", "end ambient",
               "distribution", "bins", "radius", "ratio", "density", "gmd", "gsd", "number",
               "end particle", "step", "time", "deposition", "kernel", "end simulation",
               "floor", "wall", "volume", "air changes", "friction", "free stream", "length",
               "end zone"]


def room_with(**changes):
    """examples/room.qprj with named tokens replaced (names of ROOM_TOKENS, blanks as _)."""
    lines = read(os.path.join(SOURCE, "examples", "room.qprj")).split("\n")
    found = tokens("\n".join(lines))
    assert len(found) == len(ROOM_TOKENS)
    for name, value in changes.items():
        line, start, end, _ = found[ROOM_TOKENS.index(name.replace("_", " "))]
        lines[line] = lines[line][:start] + str(value) + lines[line][end:]
        found = tokens("\n".join(lines))
    return "\n".join(lines)


class Work:
    """A folder with a copy of the examples; runs of the documented commands are made in it once
    and shared by the rows that check what they did."""

    def __init__(self, path):
        self.path = path
        shutil.copytree(os.path.join(SOURCE, "examples"), os.path.join(path, "examples"))
        os.symlink(os.path.join(SOURCE, "tools"), os.path.join(path, "tools"))
        os.makedirs(os.path.join(path, "build"))
        for program, name in ((CLIENT, "quonClient"), (QUON, "quon")):
            os.symlink(program, os.path.join(path, "build", name))
        self.cache = {}

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, name, text):
        path = self.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def once(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def quon(self, *args, cwd=None, **kw):
        return run([QUON] + list(args), cwd or self.path, **kw)

    def client(self, *args, cwd=None, **kw):
        return run([CLIENT] + list(args), cwd or self.path, **kw)

    def tool(self, tool, *args, python=PYTHON, **kw):
        return run([python, "-B", tool] + list(args), self.path, **kw)

    def room_run(self):
        """The README's first run: (cd examples && ../build/quonClient room)."""
        return self.once("room", lambda: run(["../build/quonClient", "room"],
                                             self.file("examples")))

    def room_series(self):
        """The guide's run of the room example through quon: 61 rows."""
        def make():
            done = self.quon("run", "examples/room.qprj", "--every", "60", "--format",
                             "csv,netcdf", "--out", "results")
            assert done.code == 0, done
            return done
        return self.once("room-series", make)

    def event_series(self):
        def make():
            done = self.quon("run", "examples/kitchen-event.toml", "--out", "event")
            assert done.code == 0, done
            return done
        return self.once("event", make)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    for program in (CLIENT, QUON):
        if not os.access(program, os.X_OK):
            pytest.skip("no program %s" % program)
    return Work(str(tmp_path_factory.mktemp("docs")))


def needs_matplotlib():
    if subprocess.run([PYTHON, "-c", "import matplotlib"], capture_output=True).returncode:
        pytest.skip("no matplotlib for %s" % PYTHON)


def needs_module(*names):
    if not os.path.isdir(os.path.join(PYTHONPATH, "quon")):
        pytest.skip("no Python module quon in %s" % PYTHONPATH)
    for name in names:
        if subprocess.run([PYTHON, "-c", "import " + name], capture_output=True).returncode:
            pytest.skip("no %s for %s" % (name, PYTHON))


def relative_closure(rows, keyword):
    """The largest relative closure of number and of volume over the rows of a summary."""
    n0, v0 = rows[0]["number_cm3"], rows[0]["volume_um3_cm3"]
    worst = [0.0, 0.0]
    for r in rows:
        def get(c):
            return r.get(c) or 0.0
        n_in = n0 + get("emitted_number_cm3") + get("infiltrated_number_cm3")
        n_out = get("number_cm3") + get("coagulated_number_cm3") + get("deposited_number_cm3") + \
            get("exhausted_number_cm3") + get("filtered_number_cm3")
        v_in = v0 + get("emitted_volume_um3_cm3") + get("infiltrated_volume_um3_cm3")
        v_out = get("volume_um3_cm3") + get("deposited_volume_um3_cm3") + \
            get("exhausted_volume_um3_cm3") + get("filtered_volume_um3_cm3")
        worst[0] = max(worst[0], abs(n_out - n_in) / n_in)
        worst[1] = max(worst[1], abs(v_out - v_in) / v_in)
    return worst


def stop_after(args, cwd, sig, wait_s=0.5):
    """Starts a program, sends it sig once it runs, and waits for its end."""
    process = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    time.sleep(wait_s)
    process.send_signal(sig)
    out, err = process.communicate(timeout=60)
    return Done(process.returncode, out, err)


# A run long enough to be stopped: 60 bins, 200000 steps.
LONG = ("format = 1\n[grid]\nbins = 60\nfirst_diameter_um = 0.01\nvolume_ratio = 1.5\n"
        "[time]\nstep_s = 0.01\nduration_s = 2000\n[initial]\nnumber_cm3 = 1e5\n"
        "gmd_um = 0.05\ngsd = 1.6\n")


# ---------------------------------------------------------------------------------------------
# The checks: each runs the commands its claim is about and asserts what the claim says


def first_run(work):
    """README: the run log of (cd examples && ../build/quonClient room) and its two
    diagnostics."""
    done = work.room_run()
    assert done.code == 0, done
    out = done.out.splitlines()
    for line in ("Solution method: ANALYTICAL", "===== solveQuon() completed 3600 of 3600 time "
                 "steps.", "TotalVolInit/VolFinal 1.00000e+00 \"(1.0 = >Vol conserved exactly)"):
        assert line in out, line
    assert out[-1] == "Final: 4308976 bytes allocated, 4308976 freed, 0 net"
    assert any("Deposition rate calculation method = LaiNaz(Numerical)" in l for l in out)
    # The loader's notes, then the final distribution bin by bin.
    assert out[0].startswith("NOTE: Reading project file: room")
    head = out.index("\"===== PARTICLE DISTRIBUTION DATA (final) =====")
    assert [int(l.split()[0]) for l in out[head + 2:head + 72]] == list(range(1, 71))
    levels = [l.split()[0] for l in done.err.splitlines() if l and not l.startswith(" ")]
    assert levels == ["NOTE", "WARNING"], done.err
    assert "MemNet report - Final" in done.err
    assert os.path.exists(work.file("examples", "room.qsim"))


def readme_series(work):
    done = work.room_series()
    for suffix in (".summary.csv", ".size.csv", ".run.json", ".nc"):
        assert os.path.exists(work.file("results", "room" + suffix)), suffix
    assert "lost to coagulation" in done.out and "wrote" in done.out
    meta = json.loads(read(work.file("results", "room.run.json")))
    # Each name is a link through the one link the commit switches.
    for suffix in (".summary.csv", ".size.csv", ".run.json", ".nc"):
        link = os.readlink(work.file("results", "room" + suffix))
        assert link == os.path.join(".room.current", "room" + suffix), link
    assert os.path.islink(work.file("results", ".room.current"))
    assert done.err.count("quon: warning:") == 1  # the grid's share of the number, not the log


def readme_other_commands(work):
    assert work.quon("check", "examples/kitchen-event.toml").code == 0
    done = work.quon("convert", "examples/room.qprj", "-o", "room.toml")
    assert done.code == 0, done
    done = work.quon("run", "room.toml", "--set", "ventilation.air_changes_per_h=4")
    assert done.code == 0, done
    assert os.path.exists(work.file("room.summary.csv"))


def zones_check_and_upgrade(work):
    """quon check of the home example prints its zones, flows and air balance, quon run runs them;
    quon convert of a format-1 project writes its format-2 form, which checks."""
    done = work.quon("check", "examples/home.toml")
    assert done.code == 0, done
    for words in ("zones (in the order of their names)", "flows", "exhausts",
                  "air balance, m3/h in and out of each zone"):
        assert words in done.out, done
    done = work.quon("run", "examples/home.toml", "--out", "home")
    assert done.code == 0, done
    assert "lost to local exhausts" in done.out and "airborne at the end by zone" in done.out
    shares = [float(x) for x in re.findall(r"\(([0-9.]+) %\)", done.out)]
    assert sum(shares) == pytest.approx(100, abs=0.5), done.out  # every loss, no transfer
    header, *rows = read(work.file("home", "home.summary.csv")).splitlines()
    zones = {row.split(",")[1] for row in rows}
    assert zones == {"bathroom", "bedroom", "kitchen", "living", "building"}, zones
    work.write("zones-room.toml", read(os.path.join(SOURCE, "examples", "room.toml")))
    done = work.quon("convert", "zones-room.toml", "--zone-name", "living", "--force")
    assert done.code == 0, done
    upgraded = read(work.file("zones-room.format2.toml"))
    assert "format = 2" in upgraded and '[[zone]]\nname = "living"' in upgraded, upgraded
    assert work.quon("check", "zones-room.format2.toml").code == 0


def quon_exit_codes(work):
    """README's table of quon's exit codes: each row's cause gives its code."""
    work.write("notdir", "a file where a folder belongs\n")
    cases = [
        (["run", "examples/room.toml", "--quiet"], 0, ""),
        (["run", "gone.toml"], 1, "gone.toml: cannot be read"),
        (["run", "examples/room.toml", "--out", "notdir/x", "--quiet"], 1, "cannot be made"),
        (["sweep", "examples/room.toml", "--vary", "ventilation.air_changes_per_h=1,-1",
          "--out", "codes-refused"], 2, "every case with this value is refused"),
        # Only one case of the four has rates that overflow: it stops, the others are done.
        (["sweep", "examples/room.toml", "--vary", "grid.bins=20,400", "--vary",
          "grid.volume_ratio=1.5,4", "--vary", "time.duration_s=60", "--out", "codes-sweep"], 1,
         "1 case not done"),
        (["collect", "codes-sweep"], 1, "1 case not done"),
        (["run", "examples/room.toml", "--set", "zone.volume_m3=-3"], 2, "is not allowed"),
        (["run", "examples/room.toml", "--fast"], 2, "usage: quon run"),
        # A legacy project of 400 bins: its finest grid would need more than its loader's 1290.
        (["sweep", "examples/room.qprj", "--vary", "grid.bins=400", "--vary",
          "grid.volume_ratio=1.05", "--vary", "time.duration_s=60", "--out", "codes-accuracy",
          "--accuracy-sample", "1"], 2, "not estimated"),
    ]
    for args, code, message in cases:
        done = work.quon(*args)
        assert done.code == code, (args, done)
        assert message in done.err, (args, done)
    work.write("long.toml", LONG)
    for sig, code in ((signal.SIGHUP, 129), (signal.SIGINT, 130), (signal.SIGTERM, 143)):
        done = stop_after([QUON, "run", "long.toml", "--out", "stopped"], work.path, sig)
        assert done.code == -sig, done  # a shell shows 128 + the signal
        assert 128 + sig == code
        assert "quon: interrupted at step" in done.err
        assert not os.path.exists(work.file("stopped", "long.summary.csv"))
        assert not [f for f in os.listdir(work.file("stopped")) if ".tmp" in f]


def readme_sweep(work):
    done = work.quon("sweep", "examples/room.toml", "--vary",
                     "ventilation.air_changes_per_h=0.5,1,2", "--vary",
                     "deposition.friction_velocity_m_s=log:0.001:0.1:3", "--out", "results/sweep")
    assert done.code == 0, done
    assert len(csv_rows(work.file("results", "sweep", "sweep-summary.csv"))) == 9
    assert os.path.exists(work.file("results", "sweep", "sweep.nc"))


def client_options(work):
    """README: FILE gets .qprj; OPTION sends the log to standard output (1, the default), the
    file quonLibrary.xlog in the current folder (2), both (3) or nowhere (0); below 0 or above
    3 is 3, text without leading digits 0."""
    cwd = work.file("examples")
    for option, to_out, to_file in ((None, True, False), ("0", False, False),
                                    ("1", True, False), ("2", False, True), ("3", True, True),
                                    ("-1", True, True), ("7", True, True), ("abc", False, False),
                                    ("2x", False, True)):
        log = os.path.join(cwd, "quonLibrary.xlog")
        if os.path.exists(log):
            os.remove(log)
        done = run([CLIENT, "constant-kernel"] + ([option] if option else []), cwd)
        assert done.code == 0, (option, done)
        assert ("Solution method: ANALYTICAL" in done.out) == to_out, option
        assert os.path.exists(log) == to_file, option
        # The balance line closes every completed run on standard output, whatever the option.
        assert done.out.splitlines()[-1].startswith("Final: "), option
    usage = work.client()
    assert usage.code == 0 and usage.out.startswith("Usage: quonClient [FILE] [OPTION]"), usage


def client_exit_codes(work):
    cwd = work.file("examples")
    done = run([CLIENT, "none"], cwd)
    assert done.code == 1 and "Failed to open file: none.qprj" in done.out + done.err, done
    work.write("examples/blocked.qprj", room_with(bins=10))
    os.makedirs(work.file("examples", "blocked.qsim"), exist_ok=True)
    done = run([CLIENT, "blocked"], cwd)
    assert done.code == 1 and "Failed to open file: blocked.qsim" in done.out + done.err, done
    work.write("examples/fatal.qprj", room_with(end_ambient="-999.0"))
    done = run([CLIENT, "fatal"], cwd)
    assert done.code == 2 and "Expected section terminator -999" in done.err, done
    work.write("examples/long.qprj", room_with(step="0.01", time="200000"))
    with open(work.file("examples", "long.qsim"), "w") as f:
        f.write("earlier results\n")
    for sig in (signal.SIGINT, signal.SIGTERM):
        done = stop_after([CLIENT, "long", "0"], cwd, sig)
        assert done.code == -sig, done
        assert re.search(r"interrupted at step \d+ of 20000000\n", done.err), done
        assert read(work.file("examples", "long.qsim")) == "earlier results\n"
        assert not [f for f in os.listdir(cwd) if f.startswith(".long.qsim.tmp")]


def closed_pipe(work):
    """quonClient room | head -1: a closed standard output ends the run with 1."""
    process = subprocess.Popen([CLIENT, "room"], cwd=work.file("examples"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process.stdout.readline()
    process.stdout.close()
    err = process.stderr.read()
    assert process.wait(timeout=60) == 1
    assert "ERROR: could not write standard output: Broken pipe" in err


def results_beside_project(work):
    os.makedirs(work.file("runs"), exist_ok=True)
    work.write("runs/case1.qprj", room_with(bins=10))
    done = work.client("runs/case1", "0")
    assert done.code == 0, done
    assert os.path.exists(work.file("runs", "case1.qsim"))
    # The log file goes to the current folder and starts anew with every run.
    work.write("quonLibrary.xlog", "an earlier run's log\n")
    done = work.client("runs/case1", "2")
    assert done.code == 0, done
    log = read(work.file("quonLibrary.xlog"))
    assert log.startswith("NOTE: Reading project file") and "an earlier" not in log
    assert not os.path.exists(work.file("runs", "quonLibrary.xlog"))


def results_file(work):
    """The guide's excerpt of room.qsim, the sum of a snapshot and the log10 width of a bin."""
    work.room_run()
    lines, ((t0, first), (t1, final)) = qsim(work.file("examples", "room.qsim"))
    assert lines[:5] == ["!nBins\tsimTime(s)", "70\t3600", "!time(s)", "0", "!bin\tD(um)\tN(#/cm3)"]
    text = "\n".join(lines)
    for excerpt in ("1\t1.200000e-02\t5.031207e+04\n2\t1.373657e-02\t8.540437e+04",
                    "!time(s)\n3600\n!bin\tD(um)\tN(#/cm3)\n1\t1.200000e-02\t3.254625e+02",
                    "\n70\t1.346729e+02\t"):
        assert excerpt in text, excerpt
    assert len(lines) == 2 * 70 + 8
    assert round(math.log10(first[1][1] / first[0][1]), 4) == 0.0587
    # The airborne number: the sum of the final snapshot, as the guide's balance section says.
    assert round(sum(n for _, _, n in final), -2) == 1.185e5


def room_holds(work):
    done = work.quon("check", "examples/room.qprj")
    assert "holds 95.25 % of the requested initial number (9.525e+05 of 1e+06 /cm3)" in done.out
    assert "70 bins from 0.012 um" in done.out


def legacy_short_step(work):
    """3600 s of 0.1-s steps in a legacy project: 35999 steps ending at 3599.90005 s."""
    work.write("examples/tenth.qprj", room_with(bins=10, step="0.1"))
    done = run([CLIENT, "tenth"], work.file("examples"))
    assert done.code == 0, done
    assert "===== solveQuon() completed 35999 of 35999 time steps." in done.out
    _, (_, (t1, _)) = qsim(work.file("examples", "tenth.qsim"))
    assert t1 == "3599.9"
    done = work.quon("run", "examples/tenth.qprj", "--out", "tenth", "--quiet")
    assert csv_rows(work.file("tenth", "tenth.summary.csv"))[-1]["time_s"] == 3599.90005364269
    # The same settings in a keyword project: 36000 steps, ending at 3600 s.
    work.write("tenth.toml", "format = 1\n[grid]\nbins = 10\nfirst_diameter_um = 0.012\n"
               "volume_ratio = 1.5\n[time]\nstep_s = 0.1\nduration_s = 3600\n")
    done = work.quon("check", "tenth.toml")
    assert "36000 steps of 0.1 s, 3600 s simulated" in done.out, done
    done = work.quon("run", "tenth.toml", "--out", "tenth", "--quiet")
    assert csv_rows(work.file("tenth", "tenth.summary.csv"))[-1]["time_s"] == 3600
    done = work.quon("check", "examples/tenth.qprj")
    assert "the run ends at 3599.90005364269 s" in done.out, done
    # Steps that divide the duration end on it.
    for step, steps in (("0.5", 7200), ("2", 1800), ("5", 720)):
        work.write("examples/step.qprj", room_with(bins=10, step=step))
        done = run([CLIENT, "step"], work.file("examples"))
        assert "completed %d of %d time steps." % (steps, steps) in done.out


DEPOSITION_LABELS = ["none", "LaiNaz(Num+Analyt)", "LaiNaz(Numerical)", "DARVnovent",
                     "DARVvent"]


def run_log_lines(work):
    for method, label in enumerate(DEPOSITION_LABELS):
        work.write("examples/method.qprj", room_with(bins=10, deposition=method))
        done = run([CLIENT, "method"], work.file("examples"))
        assert done.code == 0, done
        assert "Deposition rate calculation method = %s" % label in done.out
        assert "NOTE: Called finish_quon() with parameter = 0" in done.out
        # Methods 3 and 4 are labels only, with a warning.
        assert ("(file quonLibrary, line 2010)" in done.err) == (method >= 3), done.err
    work.write("examples/smolk.qprj", room_with(bins=10, kernel=2))
    assert "SMOLK = " in run([CLIENT, "smolk"], work.file("examples")).out


DETAIL_SECTIONS = [
    (1, ["===== CONSTANTS =====", "===== PROPERTIES OF AIR =====", "===== ZONE PROPERTIES =====",
         "NOTE: Array info: _NAERTY = 1 (IAERTY = 10), _IAERO = 11"]),
    (2, ["===== PARTICLE BIN DATA =====", "bin     dia(um) Vthrm(cm/s)    PMFP(cm)"]),
    (4, ["===== COAGULATION BIN DATA ====="]),
    (8, ["===== INITIAL PARTICLE DISTRIBUTION DATA", "SumNum", "AnalDVol"]),
    (16, []),
    (32, ["bin d(um) Integral Vs(cm/s) VsI/u*"]),
]


def detail_bits(work):
    for bit, sections in DETAIL_SECTIONS:
        for method in (1, 0):
            work.write("examples/bits.qprj", room_with(bins=10, detail=bit, deposition=method))
            done = run([CLIENT, "bits"], work.file("examples"))
            assert done.code == 0, done
            out = " ".join(done.out.split())  # the guide writes a table's heading with one blank
            for section in sections:
                # The deposition tables and settling details come with methods 1 and 2 only.
                assert (" ".join(section.split()) in out) == (method == 1 or bit < 16), (
                    bit, section)
            if bit == 16:
                assert ("binMax = " in done.out) == (method == 1), method


def room_balance(work):
    """The guide's run-log balance of the room example."""
    out = work.room_run().out
    for text in ("NumInit NumFinal\n9.52474e+05 2.84576e+05 (#/cm3)",
                 "6.90895e-12 6.90895e-12 (cm3/cm3)\n6.90895e+00 6.90895e+00 (um3/cm3)",
                 "Diff(Final-Init) -6.67898e+05 (#/cm3)"):
        assert text in out, text


def plot_tool(work):
    needs_matplotlib()
    work.room_run()
    for args, size in ((["-o", "room.png"], (800, 500)),
                       (["-o", "room-big.png", "--size", "1000x600", "--log-y"], (1000, 600))):
        done = work.tool(PLOT, "examples/room.qsim", *args)
        assert done.code == 0, done
        with open(work.file(args[1]), "rb") as f:
            assert struct.unpack(">II", f.read(24)[16:24]) == size
    done = work.tool(PLOT, "examples/room.qsim", "-o", "room.svg")
    assert done.code == 0 and read(work.file("room.svg")).startswith("<?xml")
    work.room_series()
    done = work.tool(PLOT, "results/room.summary.csv", "--y", "number_cm3", "-o", "n.pdf")
    assert done.code == 0, done
    done = work.tool(PLOT, "results/room.size.csv", "--times", "0,600,3600", "--weight",
                     "volume", "-o", "v.png")
    assert done.code == 0, done


def tool_exit_codes(work):
    """quon-plot and quon-report: 1 for an input that cannot be read or is not complete (the
    plot) or cannot be read (the report), 2 for a wrong command line or a malformed input (the
    report), 3 without matplotlib (python3 -S leaves out the packages of the system)."""
    needs_matplotlib()
    work.room_series()
    summary = read(work.file("results", "room.summary.csv")).splitlines()
    summary[2] = summary[2].replace(",", ",x", 1)
    work.write("broken.summary.csv", "\n".join(summary) + "\n")
    cases = [
        (PLOT, ["examples/room.qprj", "-o", "x.png"], 1, "is not a results file"),
        (PLOT, ["results/room.summary.csv", "--y", "nope", "-o", "x.png"], 2, "has no column"),
        (PLOT, ["results/room.summary.csv"], 2, "required: -o/--output"),
        (REPORT, ["gone/room"], 1, "cannot read"),
        (REPORT, ["broken"], 2, "is not a number"),
        (REPORT, [], 2, "the following arguments are required"),
    ]
    for tool, args, code, message in cases:
        done = work.tool(tool, *args)
        assert done.code == code and message in done.err, (tool, args, done)
    for tool, args in ((PLOT, ["examples/room.qsim", "-o", "y.png"]), (REPORT, ["results/room"])):
        done = run([PYTHON, "-S", "-B", tool] + args, work.path)
        assert done.code == 3 and "matplotlib is not installed" in done.err, done


def report_tool(work):
    needs_matplotlib()
    work.room_series()
    for target, page in (("results/room", "results/room.report.html"),
                         ("results/room.summary.csv", "results/room.report.html")):
        if os.path.exists(work.file(page)):
            os.remove(work.file(page))
        done = work.tool(REPORT, target)
        assert done.code == 0 and done.err == "", done
        assert "<svg" in read(work.file(page))
    if not os.path.exists(work.file("results", "sweep")):
        readme_sweep(work)
    done = work.tool(REPORT, "results/sweep")
    assert done.code == 0, done
    assert os.path.exists(work.file("results", "sweep", "sweep.report.html"))
    done = work.quon("run", "examples/kitchen-event.toml", "--out", "reported", "--report")
    assert done.code == 0 and "reported/kitchen-event.report.html" in done.out, done


def readme_python(work):
    needs_module("xarray")
    script = work.write("readme.py", "\n".join([
        "import quon",
        'ds = quon.run("examples/room.toml", every_s=60)',
        'sim = quon.Simulation("examples/room.toml", set={"ventilation.air_changes_per_h": 2})',
        "sim.advance(600); sim.set_air_changes_per_h(6); sim.advance(600)",
        'print(len(ds.time_s), sim.time_s, sim.summary["number_cm3"] > 0, len(sim.number_cm3),'
        ' len(sim.diameter_um))',
        'open("refused.toml", "w").write("format = 1\\n[grid]\\nbins = 10\\n'
        'first_diameter_um = 0.01\\nvolume_ratio = 2\\n[time]\\nstep_s = 1\\nduration_s = 10\\n'
        '[zone]\\nvolume_m3 = -3\\n")',
        "try:",
        '    quon.run("refused.toml")',
        "except quon.ProjectError as e:",
        '    print("refused", e.file, e.line, e.message)',
        "try:",
        '    quon.run("examples/room.toml", set={"zone.volum_m3": 3})',
        "except ValueError as e:",
        '    print("bad key", e)', ""]))
    done = run([PYTHON, script], work.path, env={"PYTHONPATH": PYTHONPATH})
    assert done.code == 0, done
    lines = done.out.splitlines()
    assert lines[0] == "61 1200.0 True 70 70", lines
    assert lines[1].startswith("refused refused.toml 10 ") and "zone.volume_m3" in lines[1]
    assert lines[2].startswith("bad key") and "zone.volume_m3" in lines[2]  # the nearest key


def dask_snippet(work):
    """The guide's Dask snippet, pasted into a script as it stands, ends with the sweep's
    results (without its main guard it would restart its workers for ever)."""
    needs_module("xarray", "distributed")
    guide = read(os.path.join(SOURCE, "docs", "user-guide.md"))
    block = re.search(r"\n((?:    .*\n|\n)*?    from dask\.distributed import .*\n(?:    .*\n|\n)*)",
                      guide).group(1)
    code = "\n".join(l[4:] for l in block.rstrip().split("\n"))
    assert 'if __name__ == "__main__":' in code
    script = work.write("dask_sweep.py", code.replace("n_workers=4", "n_workers=2") + "\n")
    done = run([PYTHON, script], work.path, env={"PYTHONPATH": PYTHONPATH}, timeout=240)
    assert done.code == 0, done
    assert len(done.out.split()) == 3, done  # one final number per case
    assert len(csv_rows(work.file("results", "s", "sweep-summary.csv"))) == 3


def series_closes(work):
    """quon's balance on the room example (61 rows) and on the kitchen event."""
    work.room_series()
    rows = csv_rows(work.file("results", "room.summary.csv"))
    assert len(rows) == 61
    number, volume = relative_closure(rows, False)
    assert number < 1e-14 and volume < 1e-14, (number, volume)
    work.event_series()
    number, volume = relative_closure(csv_rows(work.file("event", "kitchen-event.summary.csv")),
                                      True)
    assert number < 1e-14 and volume < 1e-14, (number, volume)


def linear_part_closes(work):
    """Without coagulation, every pathway on: the balance closes to 1e-12 with steps of 7 s and
    of 600 s."""
    project = read(os.path.join(SOURCE, "examples", "kitchen-event.toml")).replace(
        'kernel = "brownian"', 'kernel = "none"')
    work.write("linear.toml", project)
    for step in ("7", "600"):
        done = work.quon("run", "linear.toml", "--set", "time.step_s=%s" % step, "--out",
                         "linear-%s" % step, "--quiet")
        assert done.code == 0, done
        rows = csv_rows(work.file("linear-%s" % step, "linear.summary.csv"))
        assert rows[-1]["emitted_number_cm3"] > 0 and rows[-1]["filtered_number_cm3"] > 0
        number, volume = relative_closure(rows, True)
        assert number < 1e-12 and volume < 1e-12, (step, number, volume)


def measured_rate(work):
    done = work.quon("run", "examples/room.toml", "--set", "deposition.model=rate", "--set",
                     "deposition.rate_per_h=2.1", "--set", "coagulation.kernel=none", "--set",
                     "ventilation.air_changes_per_h=0", "--set", "deposition.friction_velocity_"
                     "m_s=0", "--every", "300", "--out", "rate", "--quiet")
    assert done.code == 0, done
    rows = csv_rows(work.file("rate", "room.summary.csv"))
    for r in rows:
        assert r["number_cm3"] == pytest.approx(rows[0]["number_cm3"] * math.exp(
            -2.1 * r["time_s"] / 3600), rel=1e-9)
    # A model without surface terms leaves the per-surface columns empty.
    assert all(r["deposited_floor_number_cm3"] is None for r in rows)


def guide_messages(work):
    work.write("room.qprj", room_with(end_ambient="-999.0"))
    done = work.quon("run", "room.qprj")
    assert done.code == 2
    assert done.err.strip() == ('quon: error: room.qprj:15: found "-999.0" where the terminator '
                                'of the Ambient section belongs; write it as -999')
    done = work.quon("run", "examples/room.qprj", "--set", "ventilation.air_change_per_h=4")
    assert done.code == 2
    assert done.err.strip() == ("quon: error: --set ventilation.air_change_per_h=4: "
                                "ventilation.air_change_per_h is not a known key; did you mean "
                                "ventilation.air_changes_per_h?")


WARNINGS = [
    ("air.temperature_K=240", "air.temperature_K = 240 is outside 250 to 330 K"),
    ("air.pressure_Pa=40000", "air.pressure_Pa = 40000 is outside 50 to 110 kPa"),
    ("deposition.friction_velocity_m_s=0.3", "deposition.friction_velocity_m_s = 0.3 is above "
     "0.2 m/s"),
    ("initial.gmd_um=0.005", "of the requested initial number"),
]


def plausibility_warnings(work):
    for setting, message in WARNINGS:
        done = work.quon("check", "examples/room.toml", "--set", setting)
        assert done.code == 0 and "quon: warning: " in done.err and message in done.err, done
    done = work.quon("run", "examples/room.toml", "--set", "grid.bins=12", "--quiet", "--out",
                     "short")
    assert done.code == 0 and "the largest bin ends the run holding" in done.err, done
    work.write("examples/int.qprj", room_with(bins="7e1"))
    done = work.quon("check", "examples/int.qprj")
    assert 'the token "7e1" was read as the integer 7' in done.err, done


def convert_runs_as_original(work):
    done = work.quon("convert", "examples/room.qprj", "-o", "converted.toml")
    assert done.code == 0, done
    for project, out in (("examples/room.qprj", "legacy"), ("converted.toml", "keyword")):
        done = work.quon("run", project, "--every", "600", "--out", out, "--quiet")
        assert done.code == 0, done
    legacy = csv_rows(work.file("legacy", "room.summary.csv"))
    keyword = csv_rows(work.file("keyword", "converted.summary.csv"))
    assert [{k: r[k] for k in legacy[0]} for r in keyword] == legacy
    # The legacy file's own value again changes nothing.
    done = work.quon("run", "examples/room.qprj", "--every", "600", "--out", "same", "--quiet",
                     "--set", "grid.first_diameter_um=0.012")
    assert read(work.file("same", "room.summary.csv")) == read(work.file("legacy",
                                                                         "room.summary.csv"))
    assert work.quon("convert", "examples/room.qprj", "-o", "-").out.startswith("#")


def accuracy_bin_limit(work):
    done = work.quon("check", "--accuracy", "examples/room.qprj", "--set", "grid.bins=400",
                     "--set", "grid.volume_ratio=1.05")
    assert done.code == 2 and "above the limit of 1290 of a legacy project" in done.err, done
    # A keyword project has no such limit: 400 bins are estimated on 1597.
    done = work.quon("check", "--accuracy", "examples/room.toml", "--set", "grid.bins=400",
                     "--set", "grid.volume_ratio=1.05", "--set", "time.duration_s=60",
                     "--set", "time.step_s=10")
    assert done.code == 0, done


def sweep_lists(work):
    done = work.quon("sweep", "examples/room.toml", "--vary",
                     "ventilation.air_changes_per_h=0.5,1,2", "--vary",
                     "deposition.friction_velocity_m_s=log:0.001:0.1:3", "--vary",
                     "initial.gmd_um=lin:0.01:0.05:3", "--out", "results/room-sweep", "--jobs",
                     "4")
    assert done.code == 0, done
    cases = csv_rows(work.file("results", "room-sweep", "cases.csv"))
    assert len(cases) == 27
    assert sorted({c["deposition.friction_velocity_m_s"] for c in cases}) == [0.001, 0.01, 0.1]
    assert sorted({c["initial.gmd_um"] for c in cases}) == [0.01, 0.03, 0.05]
    # The last key varies fastest.
    assert [c["initial.gmd_um"] for c in cases[:3]] == [0.01, 0.03, 0.05]
    summary = csv_rows(work.file("results", "room-sweep", "sweep-summary.csv"))
    assert all(r["status"] == "done" for r in summary) and len(summary) == 27
    # A case's run.json holds the command that gives the same case on its own.
    meta = json.loads(read(work.file("results", "room-sweep", "case-00014", "room.run.json")))
    words = meta["command_line"].split()
    assert words[:2] == ["quon", "run"], words
    alone = run([QUON] + words[1:] + ["--out", "alone", "--quiet"], work.path)
    assert alone.code == 0, alone
    assert read(work.file("alone", "room.summary.csv")) == read(
        work.file("results", "room-sweep", "case-00014", "room.summary.csv"))
    # Another sweep on the same folder is refused.
    done = work.quon("sweep", "examples/room.toml", "--vary",
                     "ventilation.air_changes_per_h=3,4", "--out", "results/room-sweep")
    assert done.code == 2, done


def latin_hypercube(work):
    args = ["sweep", "examples/room.toml", "--vary", "ventilation.air_changes_per_h=lin:0.2:6:2",
            "--vary", "deposition.friction_velocity_m_s=log:0.001:0.05:2", "--sample",
            "latin:200", "--seed", "7", "--dry-run"]
    first = work.quon(*args, "--out", "lhs-a", "--engine", "parallel")
    again = work.quon(*args, "--out", "lhs-b", "--engine", "parallel")
    assert first.code == 0 and again.code == 0, first
    a = read(work.file("lhs-a", "cases.csv"))
    assert a == read(work.file("lhs-b", "cases.csv"))  # the same seed, the same cases
    # The job list: one command per case.
    assert len(first.out.splitlines()) == 200
    cases = csv_rows(work.file("lhs-a", "cases.csv"))
    for key, lo, hi, scale in (("ventilation.air_changes_per_h", 0.2, 6, "lin"),
                               ("deposition.friction_velocity_m_s", 0.001, 0.05, "log")):
        f = (lambda v: v) if scale == "lin" else math.log10
        strata = sorted(int((f(c[key]) - f(lo)) / (f(hi) - f(lo)) * 200) for c in cases)
        assert strata == list(range(200)), key  # every stratum once
    listed = work.quon("sweep", "examples/room.toml", "--vary",
                       "ventilation.air_changes_per_h=0.5,1,2", "--sample", "latin:10",
                       "--dry-run", "--out", "lhs-c", "--engine", "parallel")
    assert listed.code == 0, listed
    counts = [sum(1 for c in csv_rows(work.file("lhs-c", "cases.csv"))
                  if c["ventilation.air_changes_per_h"] == v) for v in (0.5, 1, 2)]
    assert sorted(counts) == [3, 3, 4]


def output_files(work):
    """docs/outputs.md: the headers, the output times, the size file's derived columns, PM as the
    summary computes it, the empty fields and run.json."""
    work.room_series()
    legacy = header(work.file("results", "room.summary.csv"))
    assert legacy == ["time_s", "number_cm3", "volume_um3_cm3", "mass_ug_m3", "pm1_ug_m3",
                      "pm2_5_ug_m3", "pm10_ug_m3", "gmd_um", "gsd", "coagulated_number_cm3",
                      "deposited_number_cm3", "deposited_floor_number_cm3",
                      "deposited_wall_number_cm3", "deposited_ceiling_number_cm3",
                      "exhausted_number_cm3", "deposited_volume_um3_cm3",
                      "exhausted_volume_um3_cm3"]
    work.event_series()
    assert header(work.file("event", "kitchen-event.summary.csv")) == legacy + [
        "emitted_number_cm3", "infiltrated_number_cm3", "filtered_number_cm3",
        "emitted_volume_um3_cm3", "infiltrated_volume_um3_cm3", "filtered_volume_um3_cm3"]
    two = read(os.path.join(SOURCE, "examples", "kitchen-event.toml")) + (
        '\n[[source]]\nname = "toaster"\nnumber_rate_per_s = 1e9\ngmd_um = 0.1\ngsd = 1.5\n')
    work.write("two.toml", two)
    assert work.quon("run", "two.toml", "--out", "two", "--quiet").code == 0
    assert header(work.file("two", "two.summary.csv"))[-2:] == [
        "emitted_stove_number_cm3", "emitted_toaster_number_cm3"]
    size = csv_rows(work.file("results", "room.size.csv"))
    assert header(work.file("results", "room.size.csv")) == [
        "time_s", "bin", "diameter_um", "number_cm3", "dN_dlog10Dp_cm3"]
    v = 1.5
    rows = csv_rows(work.file("results", "room.summary.csv"))
    for t in (0.0, 3600.0):
        block = [r for r in size if r["time_s"] == t]
        assert [r["bin"] for r in block] == list(range(1, 71))
        pm = {1.0: 0.0, 2.5: 0.0, 10.0: 0.0}
        for r in block:
            d = r["diameter_um"]
            lo, hi = d * (2 / (v + 1)) ** (1 / 3), d * (2 * v / (v + 1)) ** (1 / 3)
            assert math.log(hi / lo) == pytest.approx(math.log(v) / 3, rel=1e-6)
            assert r["dN_dlog10Dp_cm3"] == pytest.approx(
                r["number_cm3"] / (math.log(v) / 3 / math.log(10)), rel=1e-6)
            for cut in pm:
                share = min(1.0, max(0.0, math.log(cut / lo) / math.log(hi / lo)))
                pm[cut] += r["number_cm3"] * math.pi / 6 * d ** 3 * share  # ug/m3 at 1 g/cm3
        row = next(r for r in rows if r["time_s"] == t)
        for cut, column in ((1.0, "pm1_ug_m3"), (2.5, "pm2_5_ug_m3"), (10.0, "pm10_ug_m3")):
            assert row[column] == pytest.approx(pm[cut], rel=1e-6), (t, column)
    # The output times: the start, every round(every / step) steps and the last step, once.
    assert work.quon("run", "examples/kitchen-event.toml", "--every", "45", "--out", "every",
                     "--quiet").code == 0
    times = [r["time_s"] for r in csv_rows(work.file("every", "kitchen-event.summary.csv"))]
    assert times == [46.0 * k for k in range(79)] + [3600.0]
    # No particles: no GMD or GSD.
    work.write("empty.toml", "format = 1\n[grid]\nbins = 10\nfirst_diameter_um = 0.012\n"
               "volume_ratio = 1.5\n[time]\nstep_s = 1\nduration_s = 10\n")
    assert work.quon("run", "empty.toml", "--out", "empty", "--quiet").code == 0
    last = csv_rows(work.file("empty", "empty.summary.csv"))[-1]
    assert last["gmd_um"] is None and last["gsd"] is None and last["number_cm3"] == 0
    # run.json: its keys, and the same run twice differs in the wall time only.
    meta = json.loads(read(work.file("results", "room.run.json")))
    assert {"program", "version", "command_line", "project_file", "project_text", "tables",
            "warnings", "step_s", "steps_planned", "steps_completed", "duration_s",
            "output_every_s", "wall_time_s", "files", "accuracy"} <= set(meta)
    for _ in range(2):
        work.quon("run", "examples/room.qprj", "--every", "600", "--out", "twice", "--quiet")
        meta = json.loads(read(work.file("twice", "room.run.json")))
        meta.pop("wall_time_s")
        work.cache.setdefault("twice", []).append(meta)
    assert work.cache["twice"][0] == work.cache["twice"][1]


def memory(work):
    """quonClient's memory: 4.3 MB at 70 bins, 0.33 GB at 300, growing as 12 N^3; quon's 31 MB
    at 800 bins."""
    assert work.room_run().out.splitlines()[-1] == \
        "Final: 4308976 bytes allocated, 4308976 freed, 0 net"
    work.write("examples/m300.qprj", room_with(bins=300, time=2))
    done = run([CLIENT, "m300", "0"], work.file("examples"))
    allocated = int(re.search(r"Final: (\d+) bytes", done.out).group(1))
    assert round(allocated / 1e9, 2) == 0.33
    # The N^3 tables: 12 N^3 bytes of them.
    assert 12 * 300 ** 3 < allocated < 12 * 300 ** 3 * 1.03
    # quon: about 48 N^2 bytes, 30.9 MB at 800 bins and four times as much at twice the bins.
    for bins, megabytes in ((800, 30.9), (1600, 123.4)):
        done = work.quon("check", "examples/room.toml", "--set", "grid.bins=%d" % bins, "--set",
                         "grid.volume_ratio=1.05")
        shown = float(re.search(r"memory: at most ([0-9.]+) MB for the run's arrays",
                                done.out).group(1))
        assert shown == pytest.approx(megabytes, rel=0.01), done
        assert shown == pytest.approx(48 * bins ** 2 / 1e6, rel=0.02)


DIAGNOSTICS = [
    # (a project of room.qprj's tokens with these changed, exit code, the diagnostic's words)
    (dict(magic="QUOX"), 2, "(file quonLibrary, line 2002)"),
    (dict(version="0.5.0"), 2, "(file quonLibrary, line 2003)"),
    (dict(density="abc"), 2, "invalid stof argument"),
    (dict(bins="abc"), 2, "invalid stoi argument"),
    (dict(bins="99999999999"), 2, "stoi argument out of range"),
    (dict(end_ambient="-999.0"), 2, "(file quonLibrary, line 155)"),
    (dict(end_particle="-0999"), 2, "(file quonLibrary, line 185)"),
    (dict(end_simulation="-999.0"), 2, "(file quonLibrary, line 210)"),
    (dict(end_zone="-999.0"), 2, "(file quonLibrary, line 237)"),
    (dict(distribution=3), 2, "(file quonLibrary, line 2004)"),
    (dict(bins=1291), 2, "(file quonLibrary, line 2005)"),
    (dict(deposition=5), 2, "(file quonLibrary, line 2006)"),
    (dict(kernel=3), 2, "(file quonLibrary, line 2007)"),
    (dict(step=0), 2, "(file quonLibrary, line 2008)"),
    (dict(temperature="nan"), 2, "(file quonLibrary, line 2011)"),
    (dict(temperature=0), 2, "(file quonLibrary, line 2012)"),
    (dict(pressure=0), 2, "(file quonLibrary, line 2013)"),
    (dict(radius=0), 2, "(file quonLibrary, line 2014)"),
    (dict(ratio=1), 2, "Particle section: volume ratio 1 is not allowed; it must be above 1 "
                       "(the grid must increase)."),
    (dict(gmd=0), 2, "(file quonLibrary, line 2016)"),
    (dict(gsd=1), 2, "(file quonLibrary, line 2017)"),
    (dict(number=-1), 2, "(file quonLibrary, line 2018)"),
    (dict(density=0), 2, "(file quonLibrary, line 2019)"),
    (dict(volume=0), 2, "(file quonLibrary, line 2020)"),
    (dict(floor=-1), 2, "(file quonLibrary, line 2021)"),
    (dict(wall=-1), 2, "(file quonLibrary, line 2022)"),
    (dict(air_changes=-1), 2, "(file quonLibrary, line 2023)"),
    (dict(bins=1290, ratio=2), 2, "(file quonLibrary, line 2024)"),
    (dict(volume=0, length=0), 2, "Need zone Vol or Lchar."),
    (dict(friction=0, free_stream=0), 2, "Need Ufree or Ufric."),
    (dict(bins=0), 2, "(file heap, line 767)"),
    (dict(bins=10, deposition=3), 0, "(file quonLibrary, line 2010)"),
]


def diagnostics(work):
    for changes, code, words in DIAGNOSTICS:
        work.write("examples/diag.qprj", room_with(**changes))
        done = run([CLIENT, "diag"], work.file("examples"))
        assert done.code == code and words in done.err, (changes, done)
        if code:
            assert "FATAL" in done.err and not os.path.exists(
                work.file("examples", "diag.qsim")), changes
    work.write("examples/named.qsim", room_with(bins=10))
    done = run([CLIENT, "named.qsim"], work.file("examples"))
    assert done.code == 2 and "(file quonLibrary, line 2009)" in done.err, done
    done = run([CLIENT, "room", "2"], "/proc")
    assert "WARNING: could not open log file." in done.out + done.err, done


def keyword_refusals(work):
    base = ("# a comment, so that the zone's volume below is on line 12\n"
            "format = 1\n[grid]\nbins = 70\nfirst_diameter_um = 0.012\nvolume_ratio = 1.5\n\n"
            "[time]\nstep_s = 1.0\nduration_s = 3600.0\n")
    work.write("empty-room.toml", base)
    assert work.quon("run", "empty-room.toml", "--quiet", "--out", "empty-room").code == 0
    for text, code, words in (
            (base.replace("bins = 70", "bins = 70.0"), 0, ""),
            (base.replace("bins = 70", "bins = 10.5"), 2, "grid.bins"),
            (base + "[zone]\nvolume_m3 = -3\n", 2,
             "empty-room.toml:12: zone.volume_m3 = -3 is not allowed; it must be 0 or above"),
            (base + "[ventilation]\nair_change_per_h = 1\n", 2,
             "empty-room.toml:12: ventilation.air_change_per_h is not a known key; did you mean "
             "ventilation.air_changes_per_h?")):
        work.write("empty-room.toml", text)
        done = work.quon("check", "empty-room.toml")
        assert done.code == code and words in done.err, (text, done)
    done = work.quon("check", "examples/room.toml", "--set", "zone.volume_m3=-3")
    assert "--set zone.volume_m3=-3: zone.volume_m3 = -3 is not allowed" in done.err, done


def check_output(work):
    """quon check: the rates at the bins nearest 0.01, 0.1, 1 and 10 um within the grid, each
    filter's schedule and rate while on, the sources and the outdoor air."""
    done = work.quon("check", "examples/kitchen-event.toml")
    assert done.code == 0, done
    rows = done.out.split("filters (1/h)\n")[1].split("filters (loss rate")[0].splitlines()
    assert [float(r.split()[0]) for r in rows] == [0.009828, 0.09779, 0.9731]
    for line in ("cleaner: 300 m3/h, efficiency 0.9; off from 0 s, on from 1800 s",
                 "rate while on: 9 9 9", "stove: 1e+11 particles per second into 30 m3",
                 "on from 300 s to 1200 s", "penetration 0.8: 4000 /cm3 per hour"):
        assert line in done.out, line
    assert work.quon("check", "examples/room.toml").out.count("\n   ") >= 4
    assert work.quon("check", "examples/room.qprj", "--set", "grid.bins=0").code == 2




def exposure_every(work):
    """quon run --exposure: the report's lines, and the same exposure file at every interval."""
    files = []
    for every in ("2", "600"):
        out = "exposure-" + every
        done = work.quon("run", "examples/kitchen-event.toml", "--exposure", "--every", every,
                         "--out", out)
        assert done.code == 0 and done.err == "", done
        for line in ("  exposure, from every step: TWA over 1 h, highest 15 min average\n",
                     "    room, number:         peak 1.444e+06 /cm3 at 1200 s, TWA 4.699e+05 "
                     "/cm3, highest 15 min 1.201e+06 /cm3\n",
                     "    room, PM2.5:          peak 868.9 ug/m3 at 1200 s, TWA 333.4 ug/m3, "
                     "highest 15 min 807.5 ug/m3\n"):
            assert line in done.out, done
        files.append(read(work.file(out, "kitchen-event.exposure.csv")))
        assert "ldsa_um2_cm3" in read(work.file(out, "kitchen-event.summary.csv")).split("\n")[0]
    assert files[0] == files[1]
    plain = work.quon("run", "examples/kitchen-event.toml", "--out", "plain")
    assert plain.code == 0 and not os.path.exists(work.file("plain",
                                                             "kitchen-event.exposure.csv"))


def fit_commands(work):
    """The README's fits: the example's [fit] table alone, and the options on the command line;
    each writes its files as one set."""
    done = work.quon("fit", "examples/fit/decay.toml", "--quiet")
    assert done.code == 0, done
    assert sorted(n for n in os.listdir(work.file("examples", "fit", "decay-fit")) if n[0] != ".") == [
        "fit.csv", "fit.json", "fitted.deposition.csv", "fitted.toml"]
    shutil.copy(work.file("examples", "fit", "cleaner-off.measured.csv"),
                work.file("decay.measured.csv"))
    work.write("room.toml", read(work.file("examples", "fit", "cleaner.toml")).split("[fit]")[0]
               + '[fit]\nset = {"filter.schedule" = [[0, 0]], "initial.number_cm3" = 30000}\n')
    done = work.quon("fit", "room.toml", "--data", "decay.measured.csv", "--free",
                     "deposition.multiplier=1:0.1:10", "--free",
                     "ventilation.air_changes_per_h", "--noise", "relative:0.05", "--out",
                     "decay-fit", "--quiet")
    assert done.code == 0, done
    with open(work.file("decay-fit", "fit.json")) as f:
        fit = json.load(f)
    assert [p["name"] for p in fit["parameters"]] == ["deposition.multiplier",
                                                      "ventilation.air_changes_per_h"]
    assert all(p["interval_95"] for p in fit["parameters"])


def fit_exit_codes(work):
    """The exit codes of quon fit: each cause gives its code."""
    base = ["fit", "examples/fit/cleaner.toml", "--data",
            "examples/fit/total-number.csv,column=number_cm3,filter.schedule=[[0,0]],"
            "initial.number_cm3=30000,ventilation.air_changes_per_h=0.6"]
    cases = [
        (["--free", "deposition.multiplier", "--out", "f0"], 0, ""),
        (["--free", "deposition.multiplier", "--max-iterations", "1", "--out", "f3"], 3, ""),
        (["--free", "deposition.multiplyer", "--out", "f2"], 2, "did you mean"),
        (["--free", "deposition.multiplier", "--out", "f1", "--data", "gone.csv"], 1,
         "gone.csv: cannot be read"),
    ]
    for args, code, message in cases:
        done = work.quon(*(base + args))
        assert done.code == code, (args, done)
        assert message in done.err, (args, done)
    with open(work.file("f3", "fit.json")) as f:
        assert json.load(f)["stop"]["converged"] is False
    assert not os.path.exists(work.file("f2")) and not os.path.exists(work.file("f1"))


def fit_total_number(work):
    """Total number alone: the air change and the multiplier not identifiable, no interval; the
    air change fixed, the multiplier identified."""
    data = ("examples/fit/total-number.csv,column=number_cm3,filter.schedule=[[0,0]],"
            "initial.number_cm3=30000")
    done = work.quon("fit", "examples/fit/cleaner.toml", "--data", data, "--free",
                     "ventilation.air_changes_per_h", "--free", "deposition.multiplier",
                     "--noise", "relative:0.03", "--out", "total-both", "--quiet")
    assert done.code == 0, done
    with open(work.file("total-both", "fit.json")) as f:
        both = json.load(f)
    assert not both["identifiable"]
    assert all(p["interval_95"] is None for p in both["parameters"])
    assert abs(both["correlation"][0][1]) > 0.99
    done = work.quon("fit", "examples/fit/cleaner.toml", "--data",
                     data + ",ventilation.air_changes_per_h=0.6", "--free",
                     "deposition.multiplier", "--noise", "relative:0.03", "--out", "total-one",
                     "--quiet")
    with open(work.file("total-one", "fit.json")) as f:
        one = json.load(f)
    assert one["identifiable"] and one["parameters"][0]["interval_95"]


# ---------------------------------------------------------------------------------------------
# The claims: the document, the words it says, and the check of what they say

R, G, O = "README.md", "docs/user-guide.md", "docs/outputs.md"

CLAIMS = [
    # README.md
    ("first run", R, ["`Solution method: ANALYTICAL`, then `solveQuon() completed 3600 of 3600 "
                      "time steps.`", "`TotalVolInit/VolFinal 1.00000e+00`",
                      "Standard error carries two diagnostics (the loader's NOTE and the "
                      "allocation report), and the last line is `Final: 4308976 bytes allocated, "
                      "4308976 freed, 0 net`"], first_run),
    ("quon run outputs", R, ["build/quon run examples/room.qprj --every 60 --format csv,netcdf "
                             "--out results", "then says where the particles went",
                             "they are written in a staging folder beside them and put in\nplace together by one rename"],
     readme_series),
    ("quon check, convert, --set", R, ["build/quon check examples/kitchen-event.toml",
                                       "build/quon convert examples/room.qprj -o room.toml",
                                       "build/quon run room.toml --set "
                                       "ventilation.air_changes_per_h=4"], readme_other_commands),
    ("format 2", R, ["`quon check examples/home.toml` prints the zones, the flows and the air\n"
                     "balance, and `quon run examples/home.toml` runs them together",
                     "build/quon convert room.toml --zone-name living"], zones_check_and_upgrade),
    ("quon exit codes", R, ["| 1 | a file cannot be read or written; `quon sweep` and `quon "
                            "collect`: a case that is not done |",
                            "a command-line error also prints the usage line",
                            "`quon sweep --accuracy-sample`: a sampled case that could not be "
                            "estimated", "`quon sweep`: a `--vary` key or value that no case could run with, before any "
                            "case runs", "| 129, 130, 143 | interrupted by SIGHUP (a closed terminal, a "
                            "dropped ssh session), SIGINT (Ctrl-C) or SIGTERM"],
     quon_exit_codes),
    ("quon fit", R, ["build/quon fit examples/fit/decay.toml",
                     "build/quon fit room.toml --data decay.measured.csv --free "
                     "deposition.multiplier=1:0.1:10 \\ --free ventilation.air_changes_per_h "
                     "--noise relative:0.05 --out decay-fit",
                     "| 3 | `quon fit`: the search stopped without meeting its stop rule (the "
                     "outputs are written and say so) |"], fit_commands),
    ("quon sweep", R, ["--vary deposition.friction_velocity_m_s=log:0.001:0.1:3 --out "
                       "results/sweep", "merges them into `sweep-summary.csv` and `sweep.nc`"],
     readme_sweep),
    ("quonClient options", R, ["`.qprj` is added when the name has no extension",
                               "`0` nowhere, `1` standard output (default), `2` the file "
                               "`quonLibrary.xlog` in the current directory, `3` both. Negative "
                               "values and values above 3 give 3; text without leading digits "
                               "gives 0.", "Without arguments the program prints its usage text."],
     client_options),
    ("quonClient exit codes", R, ["the project file or the results file cannot be opened "
                                  "(`Failed to open file: PATH`)", "| 2 | a FATAL diagnostic",
                                  "`interrupted at step N of M` on standard error, then death by "
                                  "that signal"], client_exit_codes),
    ("closed pipe", G, ["a closed pipe, as in `quonClient room \\| head -1`",
                        "`... standard output: REASON`"], closed_pipe),
    ("plot tool", R, ["tools/quon-plot examples/room.qsim -o room.png", "(`.svg` output, "
                      "`--size WIDTHxHEIGHT` in pixels and `--log-y` also work)",
                      "--y number_cm3 -o n.pdf", "--times 0,600,3600 --weight volume -o v.png"],
     plot_tool),
    ("report tool", R, ["writes `OUTDIR/BASE.report.html` from the outputs of `quon run` "
                        "(`tools/quon-report SWEEPDIR` does the same for a sweep)"], report_tool),
    ("Python", R, ['ds = quon.run("examples/room.toml", every_s=60)',
                   "sim.advance(600); sim.set_air_changes_per_h(6); sim.advance(600)",
                   "Refusals raise `quon.ProjectError` (`file`, `line`, `message`)"],
     readme_python),
    # docs/user-guide.md: quonClient
    ("results beside the project", G, ["(`runs/case1.qprj` gives `runs/case1.qsim`)",
                                       "`quonLibrary.xlog` is created in the *current directory*, "
                                       "not beside the project file, and is truncated at the "
                                       "start of every run with option 2 or 3"],
     results_beside_project),
    ("room holds 9.52e5", G, ["the room example starts its grid at 0.012 µm and holds 9.52e5 of "
                              "1e6 #/cm³"], room_holds),
    ("legacy 0.1-s steps", G, ["so 3600 s at 0.1 s gives 35999 steps and ends at 3599.90005 s "
                               "(the results file prints 3599.9); steps such as 0.5, 1, 2 or 5 s "
                               "divide exactly", "0.1-s steps over 3600 s end at 3600 s in a "
                               "keyword project (36000 steps) and at 3599.90005364269 s in a "
                               "legacy one"], legacy_short_step),
    ("legacy 0.1-s steps in outputs.md", O, ["0.1-s steps over 3600 s are 36000 steps and end at "
                                             "`3600`", "35999 steps, ending at "
                                             "`3599.90005364269`"], legacy_short_step),
    ("run log lines", G, ["`none`, `LaiNaz(Num+Analyt)`, `LaiNaz(Numerical)`, `DARVnovent` or "
                          "`DARVvent` for methods 0 to 4", "`SMOLK = ...` with the constant kernel",
                          "`NOTE: Called finish_quon() with parameter = 0`"], run_log_lines),
    ("detail bits", G, ["`===== CONSTANTS =====`, `===== PROPERTIES OF AIR =====`",
                        "`===== PARTICLE BIN DATA =====`", "`===== COAGULATION BIN DATA =====`",
                        "The deposition tables (bits 16 and 32) and the settling details appear "
                        "only with deposition methods 1 and 2."], detail_bits),
    ("results file", G, ["1\t1.200000e-02\t5.031207e+04", "70\t1.346729e+02\t...",
                         "1\t1.200000e-02\t3.254625e+02", "The sum of a snapshot's column is the "
                         "airborne number concentration", "(0.0587 for vRat = 1.5",
                         "In the room example 1.185e5 #/cm³ are still airborne at the end."],
     results_file),
    ("run-log balance", G, ["9.52474e+05 2.84576e+05 (#/cm3)", "Diff(Final-Init) -6.67898e+05 "
                            "(#/cm3)"], room_balance),
    ("memory", G, ["4.3 MB for 70 bins, 0.33 GB for 300", "about 48 N² bytes (31 MB for 800 "
                   "bins", "about 48 N² bytes, 31 MB for 800 bins"], memory),
    ("tool exit codes", G, ["a wrong command line (an unknown column, an option for another kind "
                            "of file, a `--label` for a file not plotted) gives 2, a missing "
                            "matplotlib 3", "a missing matplotlib gives 3"], tool_exit_codes),
    ("diagnostics", G, ["| 2015 | volume ratio not above 1 |",
                        "`Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar.`",
                        "`WARNING: could not open log file.`"], diagnostics),
    # docs/user-guide.md: quon
    ("quon balance", G, ["on `examples/room.qprj` (61 rows) it closes to 8e-15 relative",
                         "The balance of number and of volume closes to better than 1e-14 at "
                         "every output time."], series_closes),
    ("linear part closes", G, ["better than 1e-12 relative, with steps of 7 s and of 600 s, for a "
                               "case with every pathway switched on"], linear_part_closes),
    ("measured rate", G, ["decays as `exp(-2.1 t / 3600)` (a test checks it to 1e-9)",
                          "a model without surface terms (`\"none\"`, `\"rate\"`, `\"table\"`) "
                          "leaves them empty"], measured_rate),
    ("error messages", G, ['quon: error: room.qprj:15: found "-999.0" where the terminator of '
                           'the Ambient section belongs; write it as -999'], guide_messages),
    ("warnings", G, ["a temperature outside 250-330 K, a pressure outside 50-110 kPa, a friction "
                     "velocity above 0.2 m/s", "(`7e1` read as 7)"], plausibility_warnings),
    ("convert", G, ["Loading the converted file gives every value of the legacy run bit for bit",
                    "(`--set grid.first_diameter_um=0.012` on `room.qprj`) changes nothing"],
     convert_runs_as_original),
    ("accuracy bin limit", G, ["The finest grid of a legacy `.qprj` project must stay within the\n"
                               "1290 bins its loader takes", "A project beyond either is refused "
                               "(exit code 2)"],
     accuracy_bin_limit),
    ("sweep", G, ["runs the 27 combinations", "`log:0.001:0.1:3` is 0.001, 0.01, 0.1",
                  "numbered from 0 with the last key varying fastest",
                  "Each case's `BASE.run.json` holds the `quon run` command line that gives the "
                  "same case on its own", "A command with other keys, values, base or options on "
                  "the same `--out` is refused"], sweep_lists),
    ("Latin hypercube", G, ["every stratum is used by exactly one case", "(counts differ by at "
                            "most one when N is not a multiple of the list's length)",
                            "The same seed gives the same cases"], latin_hypercube),
    ("Dask", G, ['if __name__ == "__main__":', "The `if __name__ == \"__main__\":` guard is needed "
                 "in a script"], dask_snippet),
    ("keyword refusals", G, ["kitchen.toml:12: zone.volume_m3 = -3 is not allowed; it must be 0 "
                             "or above", "a real is taken only when it is whole (`70.0`), and "
                             "`10.5` is refused", "(`--set zone.volume_m3=-3: zone.volume_m3 = -3 "
                             "is not allowed; ...`)"], keyword_refusals),
    ("quon check", G, ["at the bins nearest 0.01, 0.1, 1 and 10 um (a size more than 1.5 times "
                       "beyond the grid's ends is left out: a grid that ends at 2 um shows three "
                       "rows)", "each filter with its schedule and its own rate while on",
                       "Exit 0 when the project is usable, 2 when it is refused."], check_output),
    ("exposure", G, ["`BASE.exposure.csv` of `--every 2` and of `--every 600` are the same bytes",
                     "room, number:         peak 1.444e+06 /cm3 at 1200 s, TWA 4.699e+05 /cm3, "
                     "highest 15 min 1.201e+06 /cm3"], exposure_every),
    ("fit total number", G, ["Total number alone, with the air change and a deposition "
                             "multiplier both free, is the textbook case: both decay the total "
                             "alike, the fit reports them not identifiable (correlation beyond "
                             "0.99) and gives no interval; with the air change fixed (measured "
                             "by a tracer) the multiplier is identified."], fit_total_number),
    ("fit exit codes", G, ["Exit codes: 0 when the search met its stop rule (also when a "
                           "parameter is not identifiable: the verdict is on the screen and in "
                           "fit.json), 1 a file that cannot be read or written, 2 a refused "
                           "command line, project or data file"], fit_exit_codes),
    # docs/outputs.md
    ("output files", O, ["These files are one set: a reader sees all of one run's, never some of "
                         "two runs'",
                         "Keyword projects (`.toml`) add six columns",
                         "one `emitted_NAME_number_cm3` column per source",
                         "`number_cm3 / (dlogdp / ln 10)`",
                         "Bin k spans diameters from `d_k (2 / (v + 1))^(1/3)` to "
                         "`d_k (2 v / (v + 1))^(1/3)`",
                         "and the bin across the cut by the share of its ln-diameter width "
                         "below x", "`gmd_um` and `gsd` when no particles are airborne",
                         "(the only value that differs between identical runs)"], output_files),
]


@pytest.mark.parametrize("name,doc,words,check", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_the_documents_say_what_the_program_does(name, doc, words, check, work):
    for w in words:
        assert says(doc, w), "%s no longer says: %s" % (doc, w)
    check(work)
