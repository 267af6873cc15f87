#!/usr/bin/python3
"""Throughput of quon sweep on the room example: cases per second with the local engine from 1
to nproc threads, and the parallel engine's cost per case over the local engine's (one process
per case, the job log, GNU parallel itself).

    bench/sweep_throughput.py --quon build/quon [--cases 2000] [--threads 1,2,4,8,15]
                              [--parallel-cases 500] [--parallel-jobs 1,15]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
ROOM = SOURCE / "examples" / "room.toml"


def sweep(quon, out, cases, jobs, engine):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    subprocess.run([quon, "sweep", str(ROOM), "--vary",
                    f"ventilation.air_changes_per_h=lin:0.1:4:{cases}", "--out", str(out),
                    "--jobs", str(jobs), "--engine", engine], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    nproc = os.cpu_count() or 1
    ap = argparse.ArgumentParser()
    ap.add_argument("--quon", required=True)
    ap.add_argument("--cases", type=int, default=2000)
    ap.add_argument("--threads", default=",".join(
        str(t) for t in sorted({1, 2, 4, 8, nproc}) if t <= nproc))
    ap.add_argument("--parallel-cases", type=int, default=500)
    ap.add_argument("--parallel-jobs", default=f"1,{nproc}")
    args = ap.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quon-sweep-bench-"))
    try:
        print(f"nproc {nproc}; {args.cases} cases of {ROOM.name} (70 bins, 3600 steps each)")
        print(f"{'threads':>8} {'seconds':>9} {'cases/s':>9} {'speed-up':>9} {'efficiency':>10}")
        base = None
        for t in map(int, args.threads.split(",")):
            s = sweep(args.quon, work / "local", args.cases, t, "local")
            rate = args.cases / s
            base = base or rate
            print(f"{t:>8} {s:>9.2f} {rate:>9.1f} {rate / base:>9.2f} {rate / base / t:>10.2f}",
                  flush=True)
        n = args.parallel_cases
        for jobs in map(int, args.parallel_jobs.split(",")):
            local = sweep(args.quon, work / "local", n, jobs, "local")
            par = sweep(args.quon, work / "parallel", n, jobs, "parallel")
            print(f"parallel engine, {n} cases on {jobs} jobs: {par:.2f} s against {local:.2f} s "
                  f"local: {1000 * (par - local) / n:.1f} ms more per case "
                  f"({1000 * jobs * (par - local) / n:.1f} ms of a job slot)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
