#!/usr/bin/env python3
"""Byte-identity check of every example and benchmark case against recorded outputs.

  bench/identity.py check --client BUILD/quonClient [--quick]
  bench/identity.py record [REV]

check runs every examples/*.qprj, bench/cases/*.qprj and bench/identity-cases/*.qprj (small
projects for the paths no example takes), plus a copy of each small case with all detail bits
set (63, so that every log section is written), in a temporary directory with log mode 3
(mode 2 for the detail copies) and compares the results file, quonLibrary.xlog, standard
output, standard error and the exit code byte for byte with bench/reference/. A case without
a reference fails. --quick leaves out the cases listed in QUICK_SKIP.

record builds REV (default: the revision in bench/reference/BASELINE) from a temporary git
worktree with the Release preset, runs the current tree's cases with that build and writes
bench/reference/ from its outputs, so that references never come from the code under test.
"""

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "bench", "reference")
BASELINE = os.path.join(REFERENCE, "BASELINE")

# Cases whose run takes long enough to leave out of the quick check in the test suite.
QUICK_SKIP = {"bench/grid300"}

# A case gets a copy with every detail bit when it is small enough that its N^3 fraction
# table and its run stay quick.
SMALL_BINS = 100
SMALL_STEPS = 10000

# Outputs compared per case: (reference name, file in the run directory or stream).
OUTPUTS = ("results.qsim", "run.xlog", "stdout", "stderr", "exit")

# References above this size are kept gzip-compressed.
COMPRESS_ABOVE = 256 * 1024


def tokens(text):
    """Tokens of a project file: blank-separated, a token starting with '!' ends the line."""
    found = []
    for lineno, line in enumerate(text.split("\n")):
        start = 0
        for word in line.split():
            pos = line.index(word, start)
            start = pos + len(word)
            if word.startswith("!"):
                break
            found.append((lineno, pos, word))
    return found


def with_detail_bits(text, bits):
    """The project text with its detail-bit token (the third token) replaced."""
    lineno, pos, word = tokens(text)[2]
    lines = text.split("\n")
    line = lines[lineno]
    lines[lineno] = line[:pos] + str(bits) + line[pos + len(word):]
    return "\n".join(lines)


def is_small(text):
    words = [w for _, _, w in tokens(text)]
    try:
        bins = int(words[7])
        steps = (float(words[16]) + 1e-5) / float(words[15])
    except (IndexError, ValueError, ZeroDivisionError):
        return False
    return bins <= SMALL_BINS and steps <= SMALL_STEPS


def cases():
    """(case name, project base name, project text) for every case, in a fixed order."""
    found = []
    folders = (("examples", "examples"), (os.path.join("bench", "cases"), "bench"),
               (os.path.join("bench", "identity-cases"), "identity"))
    for folder, prefix in folders:
        path = os.path.join(ROOT, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".qprj"):
                continue
            base = name[: -len(".qprj")]
            with open(os.path.join(path, name), encoding="latin-1", newline="") as f:
                text = f.read()
            found.append((prefix + "/" + base, base, text))
            if is_small(text):
                found.append((prefix + "/" + base + "-detail63", base, with_detail_bits(text, 63)))
    return found


def run_case(client, base, text, mode):
    """Runs one project in a fresh directory; returns {output name: bytes}."""
    with tempfile.TemporaryDirectory(prefix="quon-identity-") as work:
        with open(os.path.join(work, base + ".qprj"), "w", encoding="latin-1", newline="") as f:
            f.write(text)
        run = subprocess.run([client, base, str(mode)], cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def read(name):
            path = os.path.join(work, name)
            if not os.path.exists(path):
                return b"(no file)\n"
            with open(path, "rb") as f:
                return f.read()

        return {
            "results.qsim": read(base + ".qsim"),
            "run.xlog": read("quonLibrary.xlog"),
            "stdout": run.stdout,
            "stderr": run.stderr,
            "exit": b"%d\n" % run.returncode,
        }


def mode_of(name):
    return 2 if name.endswith("-detail63") else 3


def read_reference(case, output):
    path = os.path.join(REFERENCE, case, output)
    if os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    if os.path.exists(path + ".gz"):
        with gzip.open(path + ".gz", "rb") as f:
            return f.read()
    return None


def first_difference(expected, actual):
    a = expected.split(b"\n")
    b = actual.split(b"\n")
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else b"(end)"
        y = b[i] if i < len(b) else b"(end)"
        if x != y:
            return "line %d: expected %r, got %r" % (i + 1, x[:120], y[:120])
    return "same lines, different bytes"


def check(args):
    client = os.path.abspath(args.client)
    failures = 0
    for case, base, text in cases():
        if args.quick and case in QUICK_SKIP:
            print("skip  %s (quick)" % case)
            continue
        outputs = run_case(client, base, text, mode_of(case))
        problems = []
        for output in OUTPUTS:
            expected = read_reference(case, output)
            if expected is None:
                problems.append("%s: no reference" % output)
            elif expected != outputs[output]:
                problems.append("%s: %s" % (output, first_difference(expected, outputs[output])))
        if problems:
            failures += 1
            print("FAIL  %s" % case)
            for p in problems:
                print("      " + p)
        else:
            print("ok    %s" % case)
    if failures:
        print("%d case(s) differ from bench/reference/" % failures)
        return 1
    return 0


def git(*words, cwd=ROOT):
    return subprocess.run(["git"] + list(words), cwd=cwd, check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()


def write_reference(case, outputs):
    folder = os.path.join(REFERENCE, case)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    for output, data in outputs.items():
        if len(data) > COMPRESS_ABOVE:
            with open(os.path.join(folder, output + ".gz"), "wb") as raw:
                with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as f:
                    f.write(data)
        else:
            with open(os.path.join(folder, output), "wb") as f:
                f.write(data)


def record(args):
    rev = args.rev
    if rev is None:
        with open(BASELINE) as f:
            rev = f.read().split()[0]
    rev = git("rev-parse", "--verify", rev + "^{commit}")
    jobs = str(os.cpu_count() or 2)
    with tempfile.TemporaryDirectory(prefix="quon-baseline-") as tmp:
        source = os.path.join(tmp, "source")
        build = os.path.join(tmp, "build")
        git("worktree", "add", "--detach", source, rev)
        try:
            subprocess.run(["cmake", "--preset", "default", "-B", build, "-DBUILD_TESTING=OFF"],
                           cwd=source, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", build, "--target", "quonClient", "-j", jobs],
                           cwd=source, check=True, stdout=subprocess.DEVNULL)
            client = os.path.join(build, "quonClient")
            if os.path.isdir(REFERENCE):
                for entry in ("examples", "bench", "identity"):
                    shutil.rmtree(os.path.join(REFERENCE, entry), ignore_errors=True)
            for case, base, text in cases():
                write_reference(case, run_case(client, base, text, mode_of(case)))
                print("recorded %s" % case)
        finally:
            git("worktree", "remove", "--force", source)
    with open(BASELINE, "w") as f:
        f.write(rev + "\n")
    print("references written from %s" % rev)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("check", help="compare the outputs of CLIENT with the references")
    c.add_argument("--client", required=True, help="path of the quonClient to check")
    c.add_argument("--quick", action="store_true", help="leave out the long cases")
    r = sub.add_parser("record", help="write the references from a build of REV")
    r.add_argument("rev", nargs="?", help="git revision (default: bench/reference/BASELINE)")
    args = parser.parse_args()
    return check(args) if args.command == "check" else record(args)


if __name__ == "__main__":
    sys.exit(main())
