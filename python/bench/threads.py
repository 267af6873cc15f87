"""Speed-up of N runs of the room example on 1 to nproc threads of one process: quon.run
releases the GIL while it steps, so the runs proceed in parallel.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/threads.py [--runs 48]

Prints nproc and, for each thread count, the wall time of the N runs and the speed-up against
one thread.
"""

import argparse
import os
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import quon

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "room.toml"))


def one(_):
    return float(quon.run(ROOM, every_s=60).total_number_cm3[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=48)
    parser.add_argument("--max-threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    warnings.simplefilter("ignore", quon.QuonWarning)
    one(0)  # warm up

    counts = sorted({1, 2, 4, 8, args.max_threads} & set(range(1, args.max_threads + 1)))
    print(f"nproc = {os.cpu_count()}, {args.runs} runs of {os.path.basename(ROOM)}")
    base = None
    for threads in counts:
        start = time.perf_counter()
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(one, range(args.runs)))
        wall = time.perf_counter() - start
        assert len(set(results)) == 1  # the same numbers on every thread
        base = base or wall
        print(f"{threads:3d} threads: {wall:7.3f} s  speed-up {base / wall:5.2f}")


if __name__ == "__main__":
    main()
