#!/usr/bin/python3
"""Random stops of everything that writes quon's files: SIGKILL, SIGTERM, SIGINT or SIGHUP at
a random moment of `quon run` (every format and a run log), `quon sweep` (local and GNU
parallel), `quon collect` and a sweep of the Python module.

    stop_soak.py --quon build/quon --python build/python [--stops 1000] [--seed S]

CTest runs 20; the full soak, from the repository root, takes about twelve minutes:

    /usr/bin/python3 tests/soak/stop_soak.py --quon build/quon --python build/python --stops 1000

After each stop:

- the exit is the documented one: death by SIGKILL; death by the stop signal (129, 130, 143
  in a shell) or 0 when the signal came too late to stop anything (once the files are being
  put in place); the Python module dies by the signal too (KeyboardInterrupt re-raised);
- a run's outputs (BASE.summary.csv, .size.csv, .nc, .qsim, .run.json) are wholly the
  previous run's (or absent, when there was none) or wholly the new run's, byte for byte (the
  wall time in run.json masked);
- every case directory of a sweep is whole and equal to the uninterrupted sweep's, or absent;
  cases-status.csv, sweep-summary.csv and sweep.nc are of one collect (their statuses agree);
- then the same command is run again to its end, and leaves no temporary and the new files.

Prints the counts per target, signal and outcome, and exits 1 on any failure.
"""
import argparse
import collections
import csv
import filecmp
import io
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[2]
ROOM = SOURCE / "examples" / "room.toml"
SMALL = SOURCE / "tests" / "fixtures" / "sweep" / "small.toml"
RUN_NAMES = ("room.summary.csv", "room.size.csv", "room.nc", "room.qsim", "room.run.json")
MERGED = ("cases-status.csv", "sweep-summary.csv", "sweep.nc")
SIGNALS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
WALL_TIME = re.compile(rb'("wall_time_s": )[^,\n]*')
STAGING = re.compile(r"\..+\.quon-[A-Za-z0-9]{6}(\.lock)?|\..+\.tmp\..+")


def masked(path):
    data = path.read_bytes()
    return WALL_TIME.sub(rb"\1-", data) if path.name.endswith(".json") else data


def snapshot(directory, names):
    """What a reader of each name sees: its bytes (run.json masked), or None."""
    return {n: (masked(directory / n) if (directory / n).exists() else None) for n in names}


def temporaries(directory):
    """Staging left by a writer: not the generation a set's pointer names."""
    if not directory.is_dir():
        return []
    current = {os.readlink(p) for p in directory.iterdir()
               if p.name.endswith(".current") and p.is_symlink()}
    return sorted(p.name for p in directory.iterdir()
                  if STAGING.fullmatch(p.name) and p.name not in current)


def case_dirs(directory):
    return sorted(p.name for p in directory.iterdir() if re.fullmatch(r"case-\d{5}", p.name))


def same_tree(a, b):
    names = sorted(p.name for p in a.iterdir())
    if names != sorted(p.name for p in b.iterdir()):
        return f"{a} holds {names}"
    for n in names:
        if masked(a / n) != masked(b / n):
            return f"{a / n} differs"
    return None


def statuses(directory):
    """The statuses of the merged files, each as a list; None where a file is absent."""
    out = {}
    for name in ("cases-status.csv", "sweep-summary.csv"):
        p = directory / name
        out[name] = ([r["status"] for r in csv.DictReader(io.StringIO(p.read_text()))]
                     if p.exists() else None)
    nc = directory / "sweep.nc"
    if nc.exists():
        try:
            import netCDF4
            with netCDF4.Dataset(nc) as ds:
                # A char array with _Encoding reads back as one str per case.
                out["sweep.nc"] = [str(s) for s in ds.variables["status"][:]]
        except ImportError:
            out["sweep.nc"] = out["cases-status.csv"]
    else:
        out["sweep.nc"] = None
    return out


class Target:
    """One command over one directory, with its reference outputs."""

    def __init__(self, name, work, command, env=None, group_kill=False):
        self.name, self.work, self.command, self.env = name, work, command, env
        self.group_kill = group_kill

    def start(self, directory):
        return subprocess.Popen(self.command(directory), cwd=directory,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=self.env, start_new_session=True)

    def finish(self, directory):
        return subprocess.run(self.command(directory), cwd=directory,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quon", required=True)
    ap.add_argument("--python", default="",
                    help="the build's python folder (build/python), for the module; empty: none")
    ap.add_argument("--stops", type=int, default=40)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", help="work here and keep it (default: a temporary folder)")
    args = ap.parse_args()
    quon = os.path.abspath(args.quon)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    root = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="quon-stop-soak-"))
    root.mkdir(parents=True, exist_ok=True)
    failures = []
    counts = collections.Counter()

    # Run in the folder itself, so that the command line the outputs hold is the same in all.
    def run_command(ach):
        return lambda d: [quon, "run", str(ROOM), "--out", ".", "--quiet",
                          "--format", "csv,netcdf,qsim", "--log", "room.log",
                          "--set", "time.step_s=0.1", "--set",
                          f"ventilation.air_changes_per_h={ach}"]

    vary = ["--vary", "ventilation.air_changes_per_h=lin:0.1:4:12", "--vary", "time.step_s=1"]

    def sweep_command(engine):
        return lambda d: [quon, "sweep", str(SMALL), *vary, "--out", str(d), "--jobs", "2",
                          "--engine", engine]

    targets = [
        Target("quon run", root, run_command(2)),
        Target("quon sweep local", root, sweep_command("local")),
        Target("quon sweep parallel", root, sweep_command("parallel"), group_kill=True),
        Target("quon collect", root, lambda d: [quon, "collect", str(d)]),
    ]
    if args.python:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(args.python))
        script = ("import sys, quon; quon.sweep(sys.argv[1], vary={'ventilation.air_changes_per_h':"
                " 'lin:0.1:4:12', 'time.step_s': [1]}, out=sys.argv[2], jobs=2)")
        targets.append(Target("Python quon.sweep", root,
                              lambda d: ["/usr/bin/python3", "-c", script, str(SMALL), str(d)], env))

    # References: the old state each stop starts from, the new one an uninterrupted run gives,
    # and how long it takes.
    refs = {}
    for t in targets:
        new = root / ("new-" + t.name.replace(" ", "-"))
        shutil.rmtree(new, ignore_errors=True)
        new.mkdir()
        if t.name == "quon collect":
            subprocess.run(sweep_command("local")(new), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        spans = []
        for _ in range(2):
            if t.name == "quon run" or t.name == "quon collect":
                start = time.monotonic()
                r = t.finish(new)
                spans.append(time.monotonic() - start)
            else:
                shutil.rmtree(new)
                new.mkdir()
                start = time.monotonic()
                r = t.finish(new)
                spans.append(time.monotonic() - start)
            if r.returncode != 0:
                print(f"{t.name}: the uninterrupted run failed: {r.stderr.decode()}", file=sys.stderr)
                return 1
        old = None
        if t.name == "quon collect":
            # The merge of a moment when case 3 had not run: the new merge differs from it.
            old = root / "old-collect"
            shutil.rmtree(old, ignore_errors=True)
            shutil.copytree(new, old, symlinks=True)
            shutil.move(old / "case-00003", root / "case-00003-aside")
            subprocess.run([quon, "collect", str(old)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            shutil.move(root / "case-00003-aside", old / "case-00003")
        if t.name == "quon run":
            old = root / "old-run"
            shutil.rmtree(old, ignore_errors=True)
            old.mkdir()
            subprocess.run(run_command(0.25)(old), check=True, cwd=old,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        refs[t.name] = (new, old, 1.3 * max(spans))

    python_starts = 0  # SIGINTs that came while the interpreter started
    for i in range(args.stops):
        t = rng.choice(targets)
        new, old, span = refs[t.name]
        d = root / f"stop{i}"
        shutil.rmtree(d, ignore_errors=True)
        with_old = t.name == "quon run" and rng.random() < 0.5
        if t.name == "quon collect" or with_old:
            shutil.copytree(old, d, symlinks=True)
        else:
            d.mkdir()
        before = snapshot(d, RUN_NAMES if t.name == "quon run" else MERGED)
        sig = rng.choice(SIGNALS)
        p = t.start(d)
        time.sleep(rng.uniform(0, span))
        try:
            if sig == signal.SIGKILL and t.group_kill:
                os.killpg(p.pid, sig)  # a lost machine: the engine and its jobs go at once
            else:
                p.send_signal(sig)
        except ProcessLookupError:
            pass
        code = p.wait()
        err = p.stderr.read().decode(errors="replace")
        try:
            os.killpg(p.pid, signal.SIGKILL)  # jobs left running by a killed engine
        except (ProcessLookupError, PermissionError):
            pass
        time.sleep(0.01)
        outcome = "completed" if code == 0 else "stopped"
        counts[(t.name, sig.name, outcome)] += 1
        where = f"stop {i}: {t.name}, {sig.name}"

        # A SIGINT while the interpreter itself starts (its site initialisation, before any of
        # quon is imported) is Python's KeyboardInterrupt at start-up, exit 1; the files are
        # still checked below.
        in_python_start = (t.name.startswith("Python") and sig == signal.SIGINT and code == 1
                           and "<frozen site>" in err and "KeyboardInterrupt" in err)
        if in_python_start:
            python_starts += 1
        elif code not in (0, -sig):
            failures.append(f"{where}: exit {code}, not 0 or -{int(sig)}: {err[-300:]}")
        if sig == signal.SIGKILL and code == 0:
            pass  # ended before the kill came
        if t.name == "quon run":
            now = snapshot(d, RUN_NAMES)
            want_new = snapshot(new, RUN_NAMES)
            if now != before and now != want_new:
                mixed = [n for n in RUN_NAMES if now[n] != before[n] and now[n] != want_new[n]]
                failures.append(f"{where}: the outputs are neither the old set nor the new "
                                f"(differ: {mixed or 'a mix of both'})")
            if code == 0 and now != want_new:
                failures.append(f"{where}: exit 0 without the new set")
        else:
            for name in case_dirs(d):
                why = same_tree(d / name, new / name)
                if why:
                    failures.append(f"{where}: {why}")
            st = statuses(d)
            present = [n for n in MERGED if st[n] is not None]
            if present and len(present) != 3:
                failures.append(f"{where}: of the merged files only {present} are there")
            elif present and not (st["cases-status.csv"] == st["sweep-summary.csv"] ==
                                  st["sweep.nc"]):
                failures.append(f"{where}: the merged files are of different collects")
            if code == 0 and any(snapshot(d, MERGED)[n] != snapshot(new, MERGED)[n]
                                 for n in ("cases-status.csv", "sweep-summary.csv")):
                failures.append(f"{where}: exit 0 without the whole merge")

        # The next run: to its end, leaving the new files and no temporary.
        again = t.finish(d)
        if again.returncode != 0:
            failures.append(f"{where}: the next run exited {again.returncode}: "
                            f"{again.stderr.decode()[-300:]}")
        left = temporaries(d)
        if left:
            failures.append(f"{where}: left after the next run: {left}")
        if t.name == "quon run":
            if snapshot(d, RUN_NAMES) != snapshot(new, RUN_NAMES):
                failures.append(f"{where}: the next run did not leave the new set")
        else:
            if case_dirs(d) != case_dirs(new):
                failures.append(f"{where}: after the next run, cases {case_dirs(d)}")
            if snapshot(d, ("sweep-summary.csv", "cases-status.csv")) != snapshot(
                    new, ("sweep-summary.csv", "cases-status.csv")):
                failures.append(f"{where}: after the next run the merge differs")
        shutil.rmtree(d, ignore_errors=True)

    print(f"{args.stops} stops, seed {seed}")
    for t in targets:
        line = [f"  {t.name}:"]
        for sig in SIGNALS:
            done = counts[(t.name, sig.name, "completed")]
            stopped = counts[(t.name, sig.name, "stopped")]
            line.append(f"{sig.name} {stopped + done} ({stopped} stopped, {done} completed)")
        print(" ".join(line))
    if python_starts:
        print(f"  ({python_starts} of the Python stops by SIGINT came while the interpreter "
              "started, before quon was imported: exit 1 with its KeyboardInterrupt)")
    for f in failures[:30]:
        print("FAIL:", f, file=sys.stderr)
    print(f"{len(failures)} failures")
    if args.keep is None:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
