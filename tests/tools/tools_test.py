"""Tests of tools/quon-plot and of the example projects, on the results of real runs.

    tools_test.py --client PATH/quonClient --source REPO [PlotTool | Examples]

Exits with 77 (a skip for CTest) when matplotlib is not installed for this interpreter.
"""

import argparse
import glob
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

CLIENT = SOURCE = PLOT = None
NUMBER = r"([-+0-9.e]+) #/cm3"


def project(dist, bins, rad1, vrat, rho, gmd, gsd, n0, dt, t, dep, kernel, zone):
    return ("QUON\n0.4.0\n0\n298.15 101325\n-999\n"
            f"{dist} {bins} {rad1} {vrat} {rho} {gmd} {gsd} {n0}\n-999\n"
            f"{dt} {t} {dep} {kernel}\n-999\n{zone}\n-999\n")


# Every particle in bin 1, no coagulation, no deposition, one air change per hour for an hour:
# the total falls from 1e5 to 1e5 exp(-1) #/cm3 and bin 1 holds all of it.
DECAY = project(1, 10, 5e-6, 2.0, 1.0, 0.02, 1.4, 1e5, 60, 3600, 0, 0, "0 0 0 1 0 0 0")
DECAY_VRAT = 2.0
# A log-normal room aerosol with Brownian coagulation, deposition and air change.
ROOM = project(0, 30, 6e-7, 1.5, 1.0, 0.02, 1.4, 1e6, 2, 3600, 2, 1, "10 40 30 0.5 0.01 0 2.5")
ROOM_VRAT = 1.5


def run(args, cwd, **kw):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, **kw)


def run_project(directory, name, text):
    with open(os.path.join(directory, name + ".qprj"), "w") as f:
        f.write(text)
    done = run([CLIENT, name, "1"], directory)
    if done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s" % (name, done.returncode, done.stderr))
    return os.path.join(directory, name + ".qsim"), done.stdout


def snapshots(path):
    """(time, diameters, concentrations) of each snapshot, read here without the tool's code."""
    with open(path) as f:
        lines = f.read().splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.startswith("!bin"):
            rows = [l.split("\t") for l in lines[i + 1:] if not l.startswith("!")]
            n = int(lines[1].split("\t")[0])
            rows = rows[:n]
            found.append((float(lines[i - 1]), [float(r[1]) for r in rows],
                          [float(r[2]) for r in rows]))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def plot(args, cwd):
    return run([PLOT] + args, cwd)


class PlotTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quon-plot-")
        cls.decay, _ = run_project(cls.dir, "decay", DECAY)
        cls.room, _ = run_project(cls.dir, "room", ROOM)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_curves_and_legend_hold_what_the_files_hold(self):
        tool = load_tool()
        fig = tool.build_figure([tool.read_results(self.decay), tool.read_results(self.room)])
        ax = fig.axes[0]
        lines = ax.get_lines()
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        self.assertEqual((len(lines), len(labels)), (4, 4))
        expected = [(s, DECAY_VRAT) for s in snapshots(self.decay)] + \
                   [(s, ROOM_VRAT) for s in snapshots(self.room)]
        for line, label, ((t, diameters, conc), vrat) in zip(lines, labels, expected):
            # dN/dlog10(Dp) = N / (log10(vRat) / 3) on the geometric grid
            width = math.log10(vrat) / 3
            for got, want in zip(line.get_ydata(), conc):
                self.assertAlmostEqual(got, want / width, delta=1e-5 * want / width + 1e-300)
            for got, want in zip(line.get_xdata(), diameters):
                self.assertEqual(got, want)
            total = float(re.search(NUMBER, label).group(1))
            self.assertAlmostEqual(total, math.fsum(conc), delta=5e-4 * math.fsum(conc))
            self.assertIn("t = %g s" % t, label)
        # Air change alone: 1e5 at the start, 1e5 exp(-1) after an hour, all in bin 1.
        totals = [float(re.search(NUMBER, l).group(1)) for l in labels[:2]]
        self.assertEqual(expected[1][0][2][1:], [0.0] * 9)
        self.assertAlmostEqual(totals[0], 1e5, delta=50)
        self.assertAlmostEqual(totals[1], 1e5 * math.exp(-1), delta=20)
        self.assertIn("3600 s", ax.get_title())

    def test_png_has_the_requested_size(self):
        for args, size in (([], (800, 500)), (["--size", "333x481"], (333, 481)),
                           (["--size", "803x599"], (803, 599))):
            with self.subTest(args=args):
                out = os.path.join(self.dir, "plot.png")
                done = plot([self.room, "-o", out] + args, self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(png_size(out), size)

    def test_pdf_output(self):
        out = os.path.join(self.dir, "plot.pdf")
        done = plot([self.decay, self.room, "-o", out], self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")

    def test_svg_shows_the_totals_and_time(self):
        out = os.path.join(self.dir, "plot.svg")
        done = plot([self.decay, self.room, "-o", out, "--log-y"], self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        texts = ["".join(e.itertext()) for e in ET.parse(out).iter("{http://www.w3.org/2000/svg}text")]
        legend = [t for t in texts if "#/cm3" in t and "t = " in t]
        self.assertEqual(len(legend), 4, texts)
        sums = [math.fsum(c) for path in (self.decay, self.room) for _, _, c in snapshots(path)]
        for text, total in zip(legend, sums):
            self.assertAlmostEqual(float(re.search(NUMBER, text).group(1)), total,
                                   delta=5e-4 * total)
        self.assertTrue(any("3600 s" in t and "simulated" in t for t in texts), texts)

    def test_bad_input_gives_one_line_and_no_plot(self):
        good = open(self.room).read().splitlines(keepends=True)
        n = 30
        cases = [
            # name, file content (None: no file), extra arguments, exit code, message part
            ("project file", open(os.path.join(self.dir, "room.qprj")).read(), [], 1,
             "is not a results file"),
            ("empty file", "", [], 1, "is not a results file"),
            ("binary file", b"\x89PNG\r\n\x1a\n\x00\xff", [], 1, "not plain text"),
            ("run stopped after the first snapshot", "".join(good[:2 + 3 + n]), [], 1,
             "incomplete results file"),
            ("row cut short", "".join(good[:-1]) + "30\t1.0e+00\n", [], 1,
             "expected bin, diameter and concentration"),
            ("not a number", "".join(good[:6]) + "2\t1.37e-02\tabc\n" + "".join(good[7:]), [], 1,
             "is not a number"),
            ("bins out of order", "".join(good[:5]) + "".join(good[6:7]) + "".join(good[5:6]) +
             "".join(good[7:]), [], 1, "expected bin 1"),
            ("text after the final snapshot", "".join(good) + "!time(s)\n", [], 1,
             "unexpected text"),
            ("single bin", "!nBins\tsimTime(s)\n1\t10\n" +
             "!time(s)\n0\n!bin\tD(um)\tN(#/cm3)\n1\t1.0e-02\t5.0e+00\n" * 2, [], 1,
             "single bin"),
            ("missing file", None, [], 1, "cannot read"),
            ("unknown output kind", "".join(good), ["-o", "plot.jpg"], 2,
             "must end in .png, .svg or .pdf"),
            ("size not WxH", "".join(good), ["--size", "big"], 2, "WIDTHxHEIGHT"),
        ]
        for name, content, extra, code, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "bad.qsim")
                if os.path.exists(path):
                    os.remove(path)
                if content is not None:
                    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
                        f.write(content)
                out = os.path.join(self.dir, "bad.png")
                done = plot([path, "-o", out] + extra, self.dir)
                self.assertEqual(done.returncode, code, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("quon-plot: error: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "plot.jpg")))


class Examples(unittest.TestCase):
    """Every example project runs to completion, conserves volume and can be plotted."""

    def test_every_example_runs_and_plots(self):
        examples = sorted(glob.glob(os.path.join(SOURCE, "examples", "*.qprj")))
        self.assertGreaterEqual(len(examples), 4)
        for example in examples:
            name = os.path.splitext(os.path.basename(example))[0]
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                shutil.copy(example, d)
                done = run([CLIENT, name, "1"], d)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotRegex(done.stderr, r"(?m)^(ERROR|FATAL)")
                self.assertIn("TotalVolInit/VolFinal 1.00000e+00", done.stdout)
                self.assertRegex(done.stdout, r"Final: (\d+) bytes allocated, \1 freed, 0 net")
                out = os.path.join(d, name + ".png")
                shown = plot([name + ".qsim", "-o", out], d)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(png_size(out), (800, 500))

    def test_constant_kernel_example_meets_its_closed_form(self):
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(os.path.join(SOURCE, "examples", "constant-kernel.qprj"), d)
            done = run([CLIENT, "constant-kernel", "1"], d)
            self.assertEqual(done.returncode, 0, done.stderr)
            smolk = float(re.search(r"SMOLK = +(\S+)", done.stdout).group(1))
            (t0, _, initial), (t, _, final) = snapshots(os.path.join(d, "constant-kernel.qsim"))
        n0 = math.fsum(initial)
        self.assertEqual(n0, initial[0])  # every particle starts in bin 1
        tau = smolk * n0 * t / 2
        self.assertAlmostEqual(math.fsum(final), n0 / (1 + tau), delta=1e-3 * n0 / (1 + tau))
        self.assertAlmostEqual(final[0], n0 / (1 + tau) ** 2, delta=1e-3 * n0 / (1 + tau) ** 2)


def load_tool():
    loader = SourceFileLoader("quon_plot", PLOT)
    module = module_from_spec(spec_from_loader("quon_plot", loader))
    loader.exec_module(module)
    return module


def main():
    global CLIENT, SOURCE, PLOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    CLIENT, SOURCE = os.path.abspath(args.client), os.path.abspath(args.source)
    PLOT = os.path.join(SOURCE, "tools", "quon-plot")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is not installed for %s: skipped" % sys.executable)
        sys.exit(77)
    sys.dont_write_bytecode = True  # no __pycache__ beside the tool
    # One matplotlib cache for the whole test process, wherever HOME points.
    cache = tempfile.mkdtemp(prefix="quon-mpl-")
    os.environ["MPLCONFIGDIR"] = cache
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
