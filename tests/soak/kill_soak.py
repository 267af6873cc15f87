#!/usr/bin/python3
"""Runs of the room example killed at random moments with SIGTERM or SIGKILL.

    kill_soak.py --client PATH/quonClient --source REPO [--runs 20] [--seed S]

CTest runs 20; the full soak, about 20 s, from the repository root:

    /usr/bin/python3 tests/soak/kill_soak.py --client build/quonClient --source . --runs 500

Each run starts in a directory of its own, every other one with a previous results file. After
the run the results file must be what it was before (absent or the previous one) or complete and
byte-identical to an uninterrupted run's; a run that exited 0 must have written it. No temporary
file may remain after SIGTERM; after SIGKILL one may, a partial results file never. Prints one
summary line and exits 1 on any failure. A SIGTERM that comes before the client has installed its
handlers kills it without the report; one after the results are renamed lets it complete.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PREVIOUS = b"!nBins\tsimTime(s)\nresults of an earlier run\n"


def temporaries(directory):
    return [n for n in os.listdir(directory) if ".tmp." in n]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    client = os.path.abspath(args.client)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    project = os.path.join(args.source, "examples", "room.qprj")

    root = tempfile.mkdtemp(prefix="quon-soak-")
    try:
        # The uninterrupted run: the reference results and the time a run takes.
        ref_dir = os.path.join(root, "reference")
        os.mkdir(ref_dir)
        shutil.copy(project, ref_dir)
        times = []
        for _ in range(3):
            start = time.monotonic()
            subprocess.run([client, "room", "0"], cwd=ref_dir, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append(time.monotonic() - start)
        with open(os.path.join(ref_dir, "room.qsim"), "rb") as f:
            reference = f.read()
        span = 1.2 * sorted(times)[1]

        counts = {k: 0 for k in ("SIGTERM", "SIGKILL", "completed", "died", "died SIGTERM",
                                 "reported", "complete", "kept", "absent", "left")}
        failures = []
        for i in range(args.runs):
            run_dir = os.path.join(root, "run%d" % i)
            os.mkdir(run_dir)
            shutil.copy(project, run_dir)
            results = os.path.join(run_dir, "room.qsim")
            had_previous = i % 2 == 1
            if had_previous:
                with open(results, "wb") as f:
                    f.write(PREVIOUS)
            sig = rng.choice([signal.SIGTERM, signal.SIGKILL])
            delay = rng.uniform(0, span)
            counts[sig.name] += 1

            proc = subprocess.Popen([client, "room", "0"], cwd=run_dir,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(delay)
            proc.send_signal(sig)
            _, err = proc.communicate()
            rc = proc.returncode

            what = "run %d (%s after %.1f ms, exit %d)" % (i, sig.name, delay * 1e3, rc)
            if rc == 0:
                counts["completed"] += 1
            elif rc == -sig:
                counts["died"] += 1
                if sig == signal.SIGTERM:
                    counts["died SIGTERM"] += 1
                if b"interrupted at step " in err:
                    counts["reported"] += 1
            else:
                failures.append("%s: unexpected exit status; stderr %r" % (what, err))

            if not os.path.exists(results):
                state = "absent"
            else:
                with open(results, "rb") as f:
                    text = f.read()
                state = ("complete" if text == reference else
                         "kept" if had_previous and text == PREVIOUS else "partial")
            if state == "partial":
                failures.append("%s: results file is neither the old one nor complete" % what)
            elif state == "absent" and had_previous:
                failures.append("%s: the previous results file is gone" % what)
            elif rc == 0 and state != "complete":
                failures.append("%s: exit 0 without the complete results" % what)
            else:
                counts[state] += 1

            left = temporaries(run_dir)
            if left and sig != signal.SIGKILL:
                failures.append("%s: temporary left: %s" % (what, left))
            counts["left"] += len(left)
            shutil.rmtree(run_dir)

        print("kill_soak: %d runs (seed %d; %d SIGTERM, %d SIGKILL within %.0f ms): "
              "%d completed, %d died by the signal (%d by SIGTERM, %d of them after reporting the "
              "step); results %d complete, "
              "%d previous kept, %d absent; %d temporaries left by SIGKILL; %d failures"
              % (args.runs, seed, counts["SIGTERM"], counts["SIGKILL"], span * 1e3,
                 counts["completed"], counts["died"], counts["died SIGTERM"], counts["reported"],
                 counts["complete"],
                 counts["kept"], counts["absent"], counts["left"], len(failures)))
        for line in failures[:20]:
            print("  " + line)
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
