"""Tests of tools/quon-report: the page of a run and of a sweep, in headless Chromium and offline.

Run with /usr/bin/python3 -m pytest. Screenshots go to $QUON_REPORT_ARTIFACTS (CTest sets it to
the build tree) or to pytest's temporary folder. With $QUON_BIN naming a built `quon`, the room
and kitchen-event examples are run and reported as well, and two sweeps of the kitchen-event
example: a full grid and a Latin-hypercube sample. The expected values come from the CSV files
and the project text, read here without the tool's code.
"""

import csv
import html
import html.parser
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import tomllib
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(SOURCE, "tools", "quon-report")
CHROMIUM = shutil.which("chromium", path="/usr/bin")
sys.path.insert(0, HERE)
import make_run_fixture as fixture  # noqa: E402

pytest.importorskip("matplotlib")

RUN_FIGURES = ["fig-series", "fig-losses", "fig-size"]
HEADLINE_COLUMNS = ["number_cm3", "volume_um3_cm3", "mass_ug_m3", "pm1_ug_m3", "pm2_5_ug_m3",
                    "pm10_ug_m3", "gmd_um", "gsd"]
# Attributes that make a browser fetch something.
FETCHING = {"src", "href", "xlink:href", "action", "formaction", "poster", "data", "srcset",
            "background", "ping", "manifest", "longdesc", "usemap", "cite"}
NEVER = {"script", "link", "iframe", "object", "embed", "base", "frame", "audio", "video",
         "source", "track"}


# ---------------------------------------------------------------------------------------------
# Inputs


@pytest.fixture(scope="session")
def artifacts(tmp_path_factory):
    path = os.environ.get("QUON_REPORT_ARTIFACTS") or str(tmp_path_factory.mktemp("report"))
    os.makedirs(path, exist_ok=True)
    return path


def report(args):
    return subprocess.run([sys.executable, "-B", TOOL] + args, capture_output=True, text=True)


def quon_program():
    quon = os.environ.get("QUON_BIN")
    if not quon or not os.path.exists(quon):
        pytest.skip("no quon program ($QUON_BIN) to run the examples")
    return quon


def quon_outputs(work, example, every):
    """Runs a real `quon run` of an example when $QUON_BIN names one."""
    quon = quon_program()
    project = os.path.join(SOURCE, "examples", example)
    out = os.path.join(work, "quon-" + example.replace(".", "-"))
    done = subprocess.run([quon, "run", project, "--every", str(every), "--out", out],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return os.path.join(out, os.path.splitext(example)[0])


# The two sweeps of the kitchen event: a full grid of three keys, and a Latin-hypercube sample
# of two, one of them over two decades.
SWEEPS = {
    "quon-sweep-grid": ["--vary", "ventilation.air_changes_per_h=0.5,1,2",
                        "--vary", "deposition.friction_velocity_m_s=log:0.001:0.1:3",
                        "--vary", "source.stove.duration_s=300,900"],
    "quon-sweep-sample": ["--vary", "ventilation.air_changes_per_h=lin:0.2:6:2",
                          "--vary", "deposition.friction_velocity_m_s=log:0.0005:0.05:2",
                          "--sample", "latin:30", "--seed", "7"],
}


def quon_sweep(work, name):
    out = os.path.join(work, name)
    done = subprocess.run([quon_program(), "sweep", os.path.join(SOURCE, "examples",
                                                                 "kitchen-event.toml")]
                          + SWEEPS[name] + ["--every", "60", "--jobs", "2", "--out", out],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return out


ZONES = [("kitchen", 30.0, dict(air_changes_per_h=1.0)),
         ("living room", 60.0, dict(number_cm3=5e3, deposition_per_h=0.1))]
RUNS = ["decay", "event", "zoned", "quon-room", "quon-kitchen-event"]
ZONE_EXAMPLES = ["quon-home", "quon-near-field"]  # real runs of zones, with their diagram
SWEEP_TARGETS = ["sweep", "quon-sweep-grid", "quon-sweep-sample"]
TARGETS = RUNS + SWEEP_TARGETS


@pytest.fixture(scope="session")
def rendered(tmp_path_factory):
    """name -> (kind, input, page); made once per session, on first use."""
    work = str(tmp_path_factory.mktemp("inputs"))
    made = {}

    def get(name):
        if name in made:
            return made[name]
        if name == "decay":
            fixture.write_run(os.path.join(work, "decay"), "room", fixture.decay_case())
            kind, target = "run", os.path.join(work, "decay", "room")
        elif name == "event":
            fixture.write_run(os.path.join(work, "event"), "kitchen", fixture.event_case())
            kind, target = "run", os.path.join(work, "event", "kitchen")
        elif name == "zoned":
            fixture.write_zoned_run(os.path.join(work, "zoned"), "house", [
                (n, v, fixture.decay_case(**kw)) for n, v, kw in ZONES])
            kind, target = "run", os.path.join(work, "zoned", "house")
        elif name == "sweep":
            fixture.write_sweep(os.path.join(work, "sweep"))
            kind, target = "sweep", os.path.join(work, "sweep")
        elif name == "quon-room":
            kind, target = "run", quon_outputs(work, "room.qprj", 60)
        elif name == "quon-kitchen-event":
            kind, target = "run", quon_outputs(work, "kitchen-event.toml", 60)
        elif name in ("quon-home", "quon-near-field"):
            kind, target = "run", quon_outputs(work, name[len("quon-"):] + ".toml", 60)
        else:
            kind, target = "sweep", quon_sweep(work, name)
        done = report([target])
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        page = target + ".report.html" if kind == "run" else os.path.join(target,
                                                                          "sweep.report.html")
        made[name] = (kind, target, page)
        return made[name]
    return get


# ---------------------------------------------------------------------------------------------
# Reading pages


class Page(html.parser.HTMLParser):
    """Tags with attributes, table cells with their inner HTML (and the id of their table and
    the zone of their section as "_table" and "_zone"), svg path counts and data attributes per
    figure, the text of every pre and every h2."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.cells, self.figures, self.pres, self.headings = [], [], {}, {}, []
        self.styles, self._cell, self._figure, self._pre, self._style = [], None, None, None, None
        self._table, self._zone, self._h2 = None, None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if self._cell is not None:
            self._cell[1].append("<%s>" % tag)
        if tag == "section":
            self._zone = attrs.get("data-zone")
        if tag == "table":
            self._table = attrs.get("id")
        if tag == "h2":
            self._h2 = []
        if tag == "figure":
            self._figure = attrs.get("id")
            self.figures[self._figure] = {"svg": 0, "paths": 0, "drawn": 0, "data": {
                k[len("data-"):]: v for k, v in attrs.items() if k.startswith("data-")}}
        elif self._figure and tag == "svg":
            self.figures[self._figure]["svg"] += 1
        elif self._figure and tag == "path":
            self.figures[self._figure]["paths"] += 1
            if len(attrs.get("d", "").split()) >= 4:
                self.figures[self._figure]["drawn"] += 1
        if tag in ("td", "th"):
            self._cell = (dict(attrs, _table=self._table, _zone=self._zone), [])
        if tag == "pre":
            self._pre = (attrs.get("id"), [])
        if tag == "style":
            self._style = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.cells.append((self._cell[0], "".join(self._cell[1])))
            self._cell = None
        elif self._cell is not None:
            self._cell[1].append("</%s>" % tag)
        if tag == "figure":
            self._figure = None
        if tag == "pre" and self._pre:
            self.pres[self._pre[0]] = "".join(self._pre[1])
            self._pre = None
        if tag == "style" and self._style is not None:
            self.styles.append("".join(self._style))
            self._style = None
        if tag == "h2" and self._h2 is not None:
            self.headings.append("".join(self._h2))
            self._h2 = None

    def handle_data(self, data):
        for sink in (self._cell and self._cell[1], self._pre and self._pre[1], self._style,
                     self._h2):
            if sink is not None:
                sink.append(data)


def outside_references(text):
    """Everything in a page that would make a browser fetch from outside the file."""
    found = []
    page = Page(text)
    for tag, attrs in page.tags:
        if tag in NEVER:
            found.append("<%s>" % tag)
        if tag == "meta" and attrs.get("http-equiv", "").lower() == "refresh":
            found.append("meta refresh")
        for name, value in attrs.items():
            value = (value or "").strip()
            if name in FETCHING and not (value.startswith("#") or value.startswith("data:")):
                found.append("%s=%r" % (name, value))
            if name == "style":
                page.styles.append(value)
    for style in page.styles:
        found += ["url(%s)" % u for u in re.findall(r"url\(\s*['\"]?([^)'\"]*)", style)
                  if not (u.startswith("#") or u.startswith("data:"))]
        if "@import" in style:
            found.append("@import")
    # Namespace names are identifiers, not requests; any other absolute URL is suspect.
    for m in re.finditer(r"https?://", text):
        if not re.search(r'xmlns(:\w+)?="$', text[max(m.start() - 20, 0):m.start()]):
            found.append(text[m.start():m.start() + 60])
    return found


def number_shown(cell):
    """(value, significant digits) of a cell written as 1234, 0.08160 or 1.234x10<sup>5</sup>."""
    m = re.fullmatch(r"(-?[0-9.]+)(?:\u00d710<sup>(-?\d+)</sup>)?(\u00a0%)?", cell.strip())
    assert m, "not a number: %r" % cell
    mantissa, exponent = m.group(1), int(m.group(2) or 0)
    digits = len(mantissa.lstrip("-").replace(".", "").lstrip("0")) or 1
    return float("%se%d" % (mantissa, exponent)), digits


def rounded(value, digits):
    return float("%.*e" % (digits - 1, value))


def read_csv(path):
    with open(path) as f:
        lines = f.read().splitlines()
    header = lines[0].split(",")
    return [dict(zip(header, (float(v) if v not in ("", "done", "refused") else v
                              for v in line.split(",")))) for line in lines[1:]]


# ---------------------------------------------------------------------------------------------
# Chromium


def chromium(tmp, *args):
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    profile = tempfile.mkdtemp(prefix="profile-", dir=tmp)
    command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile, "--hide-scrollbars",
               "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # the sandbox refuses to start as root
    done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    return done


def page_requests(net_log):
    """URLs that the page asked for: requests with an origin (the browser's own traffic, such as
    its update checks, has none)."""
    with open(net_log) as f:
        log = json.load(f)
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    urls = []
    for event in log["events"]:
        params = event.get("params", {})
        if names.get(event["type"]) == "URL_REQUEST_START_JOB" and "url" in params:
            if params.get("initiator") != "not an origin" or "file://" in params.get(
                    "network_isolation_key", ""):
                urls.append(params["url"])
    return urls


def load(page, tmp):
    """The DOM after load, the page's own requests and the console errors."""
    net_log = os.path.join(tmp, "net-%d.json" % len(os.listdir(tmp)))
    done = chromium(tmp, "--log-net-log=" + net_log, "--dump-dom", "file://" + page)
    console = [l for l in done.stderr.splitlines() if "CONSOLE" in l]
    return done.stdout, page_requests(net_log), console


def png_pixels(path):
    from matplotlib import image
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24]), image.imread(path)


# ---------------------------------------------------------------------------------------------
# Tests


def expected_figures(kind, target):
    if kind == "run":
        zones = [z for z in csv_zones(target + ".summary.csv") if z not in (None, "building")]
        with open(target + ".run.json") as f:
            diagram = ["fig-zones"] if len(json.load(f).get("zones") or []) > 1 else []
        return RUN_FIGURES + diagram + ["zone%d-%s" % (i + 1, f) for i in range(len(zones))
                                        for f in RUN_FIGURES]
    return ["fig-series"] + ["fig-key-%d" % (i + 1) for i in range(len(sweep_keys(target)))]


def sweep_keys(target):
    with open(os.path.join(target, "cases.csv")) as f:
        return f.readline().strip().split(",")[1:]


def csv_rows(path):
    """Rows as dicts, numbers as floats (None for an empty field), words as they are."""
    def value(v):
        if v == "":
            return None
        try:
            return float(v)
        except ValueError:
            return v
    with open(path, newline="") as f:
        return [{k: value(v) for k, v in row.items()} for row in csv.DictReader(f)]


def csv_zones(path):
    """The zones of a summary file in their first order; [None] without a zone column."""
    rows = csv_rows(path)
    if "zone" not in rows[0]:
        return [None]
    return list(dict.fromkeys(r["zone"] for r in rows))


def zone_rows(path, zone):
    return [r for r in csv_rows(path) if r.get("zone") == zone]


def main_rows(path):
    """The rows that stand for the whole run: the building's where there are zones."""
    zones = csv_zones(path)
    return zone_rows(path, "building" if "building" in zones else zones[0])


def page_of(page):
    with open(page, encoding="utf-8") as f:
        return Page(f.read())


@pytest.mark.parametrize("name", TARGETS + ZONE_EXAMPLES)
def test_page_loads_offline_with_every_figure_drawn(name, rendered, artifacts, tmp_path):
    kind, target, page = rendered(name)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    assert outside_references(text) == []

    dom, requests, console = load(page, str(tmp_path))
    assert requests == [], "the page asked the network for %s" % requests
    assert console == []
    shown = Page(dom)
    ids = {attrs.get("id") for tag, attrs in shown.tags}
    assert {"summary", "figures", "warnings", "project"} <= ids  # loaded to the end
    for figure in expected_figures(kind, target):
        assert figure in shown.figures, "figure %s is missing" % figure
        counts = shown.figures[figure]
        assert counts["svg"] == 1
        if figure == "fig-zones":
            continue  # a diagram without axes, checked on its own below
        assert counts["drawn"] >= 50, "figure %s draws almost nothing: %s" % (figure, counts)
        # What each figure shows is written beside it, one scale per panel.
        scales = counts["data"]["x-scale"].split() + counts["data"]["y-scale"].split()
        assert scales and set(scales) <= {"linear", "log"}, counts["data"]
    assert set(shown.figures) == set(expected_figures(kind, target))

    screenshot = os.path.join(artifacts, name + ".png")
    chromium(str(tmp_path), "--window-size=1200,3000", "--screenshot=" + screenshot,
             "file://" + page)
    size, pixels = png_pixels(screenshot)
    assert size == (1200, 3000)
    ink = (pixels[:, :, :3].mean(axis=2) < 0.9).mean()
    assert ink > 0.03, "the screenshot is nearly blank (%.3f of the pixels drawn)" % ink


def test_offline_checks_catch_outside_references(tmp_path):
    """Each check above fails on a page that reaches out, so its silence means something."""
    bad = ['<img src="http://example.invalid/a.png">', '<link rel="stylesheet" href="x.css">',
           '<div style="background: url(https://example.invalid/b.png)"></div>',
           '<style>@import "c.css";</style>', '<svg><use xlink:href="d.svg#e"/></svg>',
           '<p>see https://example.invalid</p>']
    for snippet in bad:
        assert outside_references("<html><body>%s</body></html>" % snippet), snippet
    assert outside_references('<svg xmlns="http://www.w3.org/2000/svg"><use href="#g"/>'
                              '<image href="data:image/png;base64,AA=="/></svg>') == []
    page = tmp_path / "reaches-out.html"
    page.write_text('<html><body><img src="http://example.invalid/a.png">'
                    '<script>console.error("fault")</script></body></html>')
    _, requests, console = load(str(page), str(tmp_path))
    assert requests == ["http://example.invalid/a.png"]
    assert len(console) == 1 and "fault" in console[0]


@pytest.mark.parametrize("name", RUNS)
def test_tables_agree_with_the_summary_to_the_digits_shown(name, rendered):
    _, target, page = rendered(name)
    shown = page_of(page)
    path = target + ".summary.csv"
    for zone in csv_zones(path):
        rows = zone_rows(path, zone) if zone is not None else csv_rows(path)
        # Each zone's tables are in its own section, the building's first.
        cells = [(a, inner) for a, inner in shown.cells if a["_zone"] == zone]
        first, last = rows[0], rows[-1]
        checked = set()
        for attrs, inner in cells:
            column = attrs.get("data-column")
            if column:
                value, digits = number_shown(inner)
                want = (first if attrs["data-row"] == "initial" else last)[column]
                assert digits == fixture_digits(want)
                assert value == rounded(want, digits), (zone, column, inner, want)
                checked.add((column, attrs["data-row"]))
        for column in HEADLINE_COLUMNS:
            assert {(column, "initial"), (column, "final")} <= checked
        present = [c for c in ("coagulated_number_cm3", "deposited_number_cm3",
                               "exhausted_number_cm3", "filtered_number_cm3") if c in last]
        assert {(c, "final") for c in present} <= checked

        # Shares of everything that was in the room: initial plus emitted plus infiltrated.
        total = {"number": first["number_cm3"], "volume": first["volume_um3_cm3"]}
        for kind in total:
            for inflow in ("emitted", "infiltrated"):
                value = last.get("%s_%s_%s" % (inflow, kind, "cm3" if kind == "number"
                                               else "um3_cm3"))
                total[kind] += value or 0.0
        shares = {}
        for attrs, inner in cells:
            column = attrs.get("data-share")
            if column and attrs["_table"].endswith("split"):
                value, digits = number_shown(inner)
                whole = total["number" if "number" in column else "volume"]
                assert value == rounded(100 * last[column] / whole, digits), (column, inner)
                shares[column] = value
        # Airborne plus every removal is all of it: the balance closes.
        parts = ["number_cm3"] + present
        assert sum(shares[c] for c in parts) == pytest.approx(100, abs=0.01 * len(parts))


def fixture_digits(value):
    return 1 if value == 0 else 4


@pytest.mark.parametrize("name", ZONE_EXAMPLES)
def test_each_zone_and_the_building_account_for_every_particle(name, rendered):
    # A zone's particles come from its start, its sources, outdoors and the other zones, and
    # go to its ways out, captured at the source and to the other zones; the building's leave
    # the transfers out (what one room passes to another neither enters nor leaves it).
    _, target, page = rendered(name)
    shown = page_of(page)
    path = target + ".summary.csv"
    for zone in csv_zones(path):
        last, first = zone_rows(path, zone)[-1], zone_rows(path, zone)[0]
        whole = zone == "building"
        inflows = ["emitted", "infiltrated"] + ([] if whole else ["transferred_in"])
        everything = first["number_cm3"] + sum(last.get(i + "_number_cm3") or 0 for i in inflows)
        shares = {a["data-share"]: number_shown(inner) for a, inner in shown.cells
                  if a["_zone"] == zone and a["_table"].endswith("split") and
                  a.get("data-share", "").endswith("number_cm3") and
                  not a["data-share"].startswith("deposited_f") and
                  not a["data-share"].startswith("deposited_w") and
                  not a["data-share"].startswith("deposited_c") and
                  not a["data-share"].startswith(("emitted", "infiltrated", "transferred_in"))}
        assert ("transferred_out_number_cm3" in shares) == (not whole), (zone, shares)
        for column, (value, digits) in shares.items():
            assert value == rounded(100 * last[column] / everything, digits), (zone, column)
        if last.get("captured_number_cm3"):
            assert "captured_number_cm3" in shares, zone
        assert sum(v for v, _ in shares.values()) == pytest.approx(100, abs=0.01 * len(shares))


@pytest.mark.parametrize("name", RUNS + ZONE_EXAMPLES)
def test_at_a_glance_holds_the_peaks_and_where_the_particles_went(name, rendered):
    _, target, page = rendered(name)
    rows = main_rows(target + ".summary.csv")
    glance = {a.get("data-glance"): (a, cells) for a, cells in glance_rows(page)}
    for column in ("number_cm3", "pm2_5_ug_m3"):
        peak = max(rows, key=lambda r: r[column])
        attrs, cells = glance["peak-" + column]
        assert float(attrs["data-time-s"]) == peak["time_s"]
        value, digits = number_shown(cells[0])
        assert value == rounded(peak[column], digits)
    last, first = rows[-1], rows[0]
    everything = first["number_cm3"] + (last.get("emitted_number_cm3") or 0) + (
        last.get("infiltrated_number_cm3") or 0)
    for column in ("coagulated_number_cm3", "exhausted_number_cm3", "number_cm3"):
        value, digits = number_shown(glance["share-" + column][1][0])
        assert value == rounded(100 * last[column] / everything, digits), column


def glance_rows(page):
    """(attributes of each row of the glance table, the inner HTML of its td cells)."""
    text = open(page, encoding="utf-8").read()
    table = re.search(r'<table class="glance" id="glance">(.*?)</table>', text, re.S).group(1)
    found = []
    for m in re.finditer(r"<tr([^>]*)>(.*?)</tr>", table, re.S):
        attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', m.group(1)))
        found.append((attrs, re.findall(r"<td[^>]*>(.*?)</td>", m.group(2), re.S)))
    return found


def example_sources(name):
    """The end of every time a source of an example is on, from its own text."""
    with open(os.path.join(SOURCE, "examples", name), "rb") as f:
        project = tomllib.load(f)
    ends = []
    for s in project.get("source", []):
        for q in range(s.get("repeat_count", 1)):
            start = s.get("start_s", 0) + q * s.get("repeat_every_s", 0)
            ends.append((s["name"], start + s.get("duration_s", project["time"]["duration_s"])))
    return ends


@pytest.mark.parametrize("name", RUNS)
def test_distributions_are_logarithmic_at_the_times_that_matter(name, rendered):
    _, target, page = rendered(name)
    rows = main_rows(target + ".summary.csv")
    data = page_of(page).figures["fig-size"]["data"]
    assert data["x-scale"] == "log log" and data["y-scale"] == "log log"
    times = [float(t) for t in data["times-s"].split()]
    labels = dict(zip(times, json.loads(data["time-labels"])))
    assert times == sorted(set(times))
    wanted = {rows[0]["time_s"]: "start", rows[-1]["time_s"]: "end",
              max(rows, key=lambda r: r["number_cm3"])["time_s"]: "number peak",
              max(rows, key=lambda r: r["pm2_5_ug_m3"])["time_s"]: "PM2.5 peak"}
    if name == "quon-kitchen-event":
        wanted.update({end: "end of " + source
                       for source, end in example_sources("kitchen-event.toml")})
    for t, label in wanted.items():
        assert t in times and label in labels[t], (t, label, labels)
    # At least four curves, so that a plain decay shows its course too.
    assert len(times) >= 4


def spans(values, ratio):
    """The largest positive value is more than ratio times the smallest."""
    positive = [v for v in values if v is not None and v > 0]
    return max(positive) > ratio * min(positive)


@pytest.mark.parametrize("name", RUNS)
def test_time_series_are_logarithmic_where_they_span_decades(name, rendered):
    _, target, page = rendered(name)
    rows = main_rows(target + ".summary.csv")
    data = page_of(page).figures["fig-series"]["data"]
    # More than two decades.
    assert data["y-scale"].split() == ["log" if spans([r[c] for r in rows], 100) else "linear"
                                       for c in ("number_cm3", "pm2_5_ug_m3")]


@pytest.mark.parametrize("name", SWEEP_TARGETS)
def test_sweep_axes_are_logarithmic_only_where_the_values_span_decades(name, rendered):
    # More than a decade and a half: 0.0005 to 0.05 sampled reaches 0.0006 to 0.046.
    decades = 10 ** 1.5
    _, target, page = rendered(name)
    shown = page_of(page)
    cases = csv_rows(os.path.join(target, "cases.csv"))
    summary = [r for r in csv_rows(os.path.join(target, "sweep-summary.csv"))
               if r["status"] == "done"]
    for index, key in enumerate(sweep_keys(target)):
        data = shown.figures["fig-key-%d" % (index + 1)]["data"]
        x = "log" if spans([c[key] for c in cases], decades) else "linear"
        assert data["x-scale"] == "%s %s" % (x, x), key
        assert data["y-scale"].split() == ["log" if spans([r[c] for r in summary], decades)
                                           else "linear" for c in ("number_cm3", "pm2_5_ug_m3")]
        # Coloured by another varied key, named beside the figure.
        assert data["colour-key"] in sweep_keys(target) and data["colour-key"] != key
    if name != "sweep":  # the friction velocity spans two decades in both sweeps of quon
        assert shown.figures["fig-key-2"]["data"]["x-scale"] == "log log"
    series = shown.figures["fig-series"]["data"]
    assert int(series["cases-drawn"]) == len(summary)
    assert series["colour-key"] in sweep_keys(target)


def test_sweep_reports_a_grid_and_a_sample_as_such(rendered):
    for name, design, colours in (("quon-sweep-grid", "full grid, 3 \u00d7 3 \u00d7 2 values",
                                   "its line style by"),
                                  ("quon-sweep-sample", "a sample (not a full grid): 30 cases",
                                   "one point per case")):
        _, target, page = rendered(name)
        text = html.unescape(open(page, encoding="utf-8").read())
        assert design in text
        assert colours in text and "(the colour bar)" in text


def test_sweep_table_agrees_with_the_sweep_summary(rendered):
    _, target, page = rendered("sweep")
    rows = {int(r["case"]): r for r in read_csv(os.path.join(target, "sweep-summary.csv"))}
    shown = page_of(page)
    seen = 0
    for attrs, inner in shown.cells:
        if attrs.get("data-column"):
            case = int(attrs["data-row"].split("-")[1])
            want = rows[case][attrs["data-column"]]
            if want == "":
                assert inner == "\u2014"  # the refused case has no results
                continue
            value, digits = number_shown(inner)
            assert value == rounded(want, digits)
            seen += 1
    assert seen == 4 * (len(rows) - 1)
    statuses = [inner for attrs, inner in shown.cells if inner in ("done", "refused")]
    assert statuses.count("refused") == 1 and len(statuses) == len(rows)


def test_sweep_table_shows_each_cases_exposure(tmp_path):
    # Cases that wrote BASE.exposure.csv: the building's metrics, not the zones' or occupants'.
    target = str(tmp_path / "sweep")
    results = fixture.write_sweep(target)
    with_exposure = [c for c in sorted(results) if results[c]][:2]
    for n, case in enumerate(with_exposure):
        with open(os.path.join(target, "case-%05d" % case, "room.exposure.csv"), "w") as f:
            f.write("zone,occupant,quantity,metric,value,unit,period_s\n"
                    "kitchen,,pm2_5_ug_m3,peak,99,ug/m3,3600\n"
                    "building,,pm2_5_ug_m3,peak,%d,ug/m3,3600\n"
                    "building,,pm2_5_ug_m3,twa,%d,ug/m3,3600\n"
                    ",cook,pm2_5_ug_m3,twa,77,ug/m3,3600\n" % (10 + n, 5 + n))
    done = report([target])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    shown = page_of(os.path.join(target, "sweep.report.html"))
    cells = {(a["data-row"], a["data-exposure"]): inner for a, inner in shown.cells
             if a.get("data-exposure")}
    want = {}
    for n, case in enumerate(with_exposure):
        want[("case-%d" % case, "pm2_5_ug_m3 peak")] = "%d.00" % (10 + n)
        want[("case-%d" % case, "pm2_5_ug_m3 twa")] = "%.3f" % (5 + n)
    assert {k: v for k, v in cells.items() if v != "\u2014"} == want
    assert len(cells) == 2 * len(results)
    headers = [html.unescape(inner) for a, inner in shown.cells if a["_table"] == "cases"]
    assert "Peak PM2.5 (\u00b5g/m\u00b3)" in headers and "PM2.5 TWA (\u00b5g/m\u00b3)" in headers


@pytest.mark.parametrize("name", SWEEP_TARGETS)
def test_sweep_columns_are_short_and_the_legend_names_each_key(name, rendered):
    _, target, page = rendered(name)
    shown = page_of(page)
    headers = {a.get("title"): html.unescape(re.sub("<[^>]+>", "", inner))
               for a, inner in shown.cells if a["_table"] == "cases" and a.get("title")}
    assert set(headers) == set(sweep_keys(target))
    text = html.unescape(open(page, encoding="utf-8").read())
    for key, short in headers.items():
        assert key.endswith(short) and len(short) < len(key)
        assert "%s is %s" % (short, key) in re.sub("<[^>]+>", "", text)
    # Distinct names, however the keys end.
    assert len(set(headers.values())) == len(headers)


@pytest.mark.parametrize("name", TARGETS)
def test_warnings_accuracy_and_project_text_are_all_there(name, rendered):
    kind, target, page = rendered(name)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    shown = Page(text)
    if kind == "sweep":
        metas = {c: json.load(open(os.path.join(target, c, f)))
                 for c in os.listdir(target) if c.startswith("case-")
                 for f in os.listdir(os.path.join(target, c)) if f.endswith(".run.json")}
        meta = metas["case-00000"]
        warnings = {w for m in metas.values() for w in m["warnings"]}
        warned = sum(1 for m in metas.values() if m["warnings"])
        assert "Warnings (%d of %d cases)" % (warned, len(csv_rows(os.path.join(
            target, "cases.csv")))) in shown.headings
        if name == "sweep":
            assert "Case %d: refused" % fixture.FAILED_CASE in html.unescape(text)
            assert warned == 2
    else:
        meta = json.load(open(target + ".run.json"))
        warnings = meta["warnings"]
    for w in warnings:
        assert html.escape(w, quote=True) in text
    assert shown.pres["project-text"] == meta["project_text"]
    assert html.escape(meta["command_line"], quote=True) in text
    assert html.escape(meta["version"], quote=True) in text
    assert ("id=\"accuracy\"" in text) == (meta.get("accuracy") is not None)
    if name == "event":
        flagged = [r for r in meta["accuracy"]["rows"] if r["flagged"]]
        assert text.count('<tr class="flagged"') == len(flagged) == 1
        assert 'data-quantity="gsd"' in text and "negligible" in text


def test_sweep_page_shows_the_accuracy_sample_as_written(tmp_path):
    target = str(tmp_path / "sweep")
    fixture.write_sweep(target)
    text = ("Worst estimated errors of 2 of 6 cases\nquantity  value  grid error\n"
            "number  1.2e+04  3.100 %  FLAG  case-00005 <&>\n")
    with open(os.path.join(target, "accuracy.txt"), "w") as f:
        f.write(text)
    done = report([target])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert page_of(os.path.join(target, "sweep.report.html")).pres["accuracy-sample"] == text


def load_tool():
    loader = SourceFileLoader("quon_report", TOOL)
    module = module_from_spec(spec_from_loader("quon_report", loader))
    loader.exec_module(module)
    return module


def test_accuracy_section_writes_errors_in_percent_and_the_command_of_the_grid():
    tool = load_tool()
    accuracy = fixture.event_case().accuracy
    meta = {"accuracy": accuracy, "step_s": 60.0, "command_line": "quon run kitchen.toml",
            "project_file": "kitchen.toml"}
    section = tool.accuracy_html(meta)
    # A pathway the run never took (its share 0, its errors negligible) gets no row; an error
    # below 0.001 % is said as its bound, never as a power of ten.
    accuracy = dict(accuracy, rows=accuracy["rows"] + [
        {"quantity": "captured_share", "value": 0, "unit": "1", "grid_error": "negligible",
         "step_error": "negligible"},
        {"quantity": "volume", "value": 6.95, "unit": "um3/cm3", "grid_error": -2.837e-5,
         "step_error": 4e-4}])
    meta["accuracy"] = accuracy
    section = tool.accuracy_html(meta)
    assert "captured" not in section
    shown_rows = accuracy["rows"][:-2] + accuracy["rows"][-1:]
    rows = re.findall(r"<tr[^>]*data-quantity[^>]*>(.*?)</tr>", section, re.S)
    assert len(rows) == len(shown_rows)
    for row, want in zip(rows, shown_rows):
        cells = re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)
        # No empty cell but the unit of a pure number and the flag of a row within it.
        assert all(c.strip() for i, c in enumerate(cells[:7]) if i != 2), cells
        for cell_text, key in ((cells[3], "grid_error"), (cells[4], "step_error")):
            assert "\u00d710" not in cell_text, cell_text
            if want[key] == "negligible":
                assert cell_text == "negligible"
                continue
            if abs(want[key]) < 0.001:
                assert cell_text == ("+" if want[key] > 0 else "\u2212") + "&lt;\u00a00.001\u00a0%"
                continue
            assert cell_text.endswith("\u00a0%")
            value, digits = number_shown(cell_text.lstrip("+"))
            assert digits == 4 and value == rounded(want[key], 4)
            assert cell_text.startswith("+") == (want[key] > 0)
    assert "<td>GSD</td>" in section and "1.000*" in section  # the assumed order is marked
    # Every digit of the ratio: the text reads back as the very double of the estimate.
    options = re.search(r'id="recommended-options">(.*?)</code>', section).group(1)
    assert options == ("--set grid.bins=157 --set grid.volume_ratio=%r --set time.step_s=30.0"
                       % 2.0 ** 0.25)
    assert float(options.split("grid.volume_ratio=")[1].split()[0]) == 2.0 ** 0.25
    assert "quon run kitchen.toml " + options in section
    assert "threshold_percent" not in section and "recommended_bins" not in section
    # The step as given stays out of the options; a report without need says so.
    same_step = tool.accuracy_html(dict(meta, step_s=30.0))
    assert "time.step_s" not in same_step
    enough = tool.accuracy_html(dict(meta, accuracy=dict(accuracy, recommendation_needed=False)))
    assert "the grid and step as given suffice" in enough and "--set" not in enough
    # A shape the report does not know is shown as its JSON text, not as a table.
    other = tool.accuracy_html(dict(meta, accuracy={"note": "<estimate failed>"}))
    assert "&lt;estimate failed&gt;" in other and "<table" not in other


def test_exposure_metrics_are_at_a_glance_for_each_zone(tmp_path):
    # Assumed layout of BASE.exposure.csv: zone, occupant, quantity, metric, value, unit.
    base = str(tmp_path / "zoned" / "house")
    fixture.write_zoned_run(str(tmp_path / "zoned"), "house",
                            [(n, v, fixture.decay_case(**kw)) for n, v, kw in ZONES])
    with open(base + ".exposure.csv", "w") as f:
        f.write("zone,occupant,quantity,metric,value,unit\n"
                "kitchen,cook,pm2_5_ug_m3,peak,41.25,ug/m3\n"
                "kitchen,cook,pm2_5_ug_m3,rolling_15min_max,30.5,ug/m3\n"
                "living room,,number_cm3,twa,1234.6,#/cm3\n"
                "building,,pm2_5_ug_m3,twa,12.25,ug/m3\n")
    done = report([base])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    shown = page_of(base + ".report.html")
    by_table = {}
    for attrs, inner in shown.cells:
        if attrs.get("data-exposure"):
            by_table.setdefault(attrs["_table"], []).append((attrs["data-exposure"], inner))
    assert by_table == {"exposure": [("twa", "12.25")],
                        "zone1-exposure": [("peak", "41.25"), ("rolling_15min_max", "30.50")],
                        "zone2-exposure": [("twa", "1235")]}
    text = html.unescape(open(base + ".report.html", encoding="utf-8").read())
    assert "Highest 15-minute average" in text and "\u00b5g/m\u00b3" in text


def test_exposure_of_zones_and_occupants_and_the_occupants_curve(tmp_path):
    # The layout quon writes: occupants' rows have no zone; their dose rows follow their metrics.
    base = str(tmp_path / "zoned" / "house")
    fixture.write_zoned_run(str(tmp_path / "zoned"), "house",
                            [(n, v, fixture.decay_case(**kw)) for n, v, kw in ZONES])
    with open(base + ".exposure.csv", "w") as f:
        f.write("zone,occupant,quantity,metric,value,unit,period_s\n"
                "kitchen,,pm2_5_ug_m3,peak,41.25,ug/m3,3600\n"
                "kitchen,,pm1_ug_m3,peak,40,ug/m3,3600\n"
                "building,,pm2_5_ug_m3,peak,20.5,ug/m3,3600\n"
                "building,,pm2_5_ug_m3,peak_time,1200,s,3600\n"
                "building,,pm2_5_ug_m3,twa,12.25,ug/m3,28800\n"
                "building,,pm2_5_ug_m3,rolling_10min_max,18,ug/m3,600\n"
                "building,,pm2_5_ug_m3,rolling_10min_max_start,900,s,600\n"
                "building,,pm2_5_ug_m3,integral,3.5,ug/m3 h,3600\n"
                ",cook,pm2_5_ug_m3,twa,30.5,ug/m3,28800\n"
                ",cook,mass,inhaled,2.5,ug,3600\n"
                ",cook,mass,deposited_alveolar,0.5,ug,3600\n"
                ",cook,mass,deposited_total,1.25,ug,3600\n")
    with open(base + ".occupants.csv", "w") as f:
        f.write("time_s,occupant,place,breathing_m3_h,number_cm3,pm2_5_ug_m3\n"
                "0,cook,kitchen,1.5,100,10\n1800,cook,living room,0.54,80,8\n"
                "3600,cook,away,0.54,,\n")
    done = report([base])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    shown = page_of(base + ".report.html")
    metrics, doses = {}, {}
    for attrs, inner in shown.cells:
        if attrs.get("data-exposure"):
            metrics.setdefault(attrs["_table"], []).append((attrs["data-exposure"], inner))
        if attrs.get("data-dose"):
            doses.setdefault(attrs["_table"], []).append((attrs["data-dose"], inner))
    # The building's row, a cell per metric with the times as times; the cook's in the same
    # table; PM1 is left to the file; the kitchen's peak only in the kitchen's table.
    assert metrics == {"exposure": [("peak", "20.50"), ("peak_time", "20 min"),
                                    ("twa", "12.25"), ("rolling_10min_max", "18.00"),
                                    ("rolling_10min_max_start", "15 min"),
                                    ("integral", "3.500 \u00b5g/m\u00b3\u00b7h"),
                                    ("twa", "30.50")],
                       "zone1-exposure": [("peak", "41.25")]}
    assert doses == {"dose": [("inhaled", "2.500"), ("deposited_alveolar", "0.5000"),
                              ("deposited_total", "1.250")]}
    text = html.unescape(open(base + ".report.html", encoding="utf-8").read())
    assert "Highest 10-minute average" in text
    assert "fig-occupants" in shown.figures and shown.figures["fig-occupants"]["drawn"] > 0
    assert "cook: kitchen from 0 min, living room from 30 min, away from 60 min" in text


def test_the_zones_have_their_sections_after_the_building(rendered):
    _, _, page = rendered("zoned")
    shown = page_of(page)
    assert shown.headings[:6] == [
        "At a glance: the building (all zones)", "Figures: the building (all zones)",
        "At a glance: zone kitchen", "Figures: zone kitchen",
        "At a glance: zone living room", "Figures: zone living room"]


# ---------------------------------------------------------------------------------------------
# The diagram of zones and airflows


def diagram_of(page):
    """(data attributes, zone boxes {zone: (x, y, w, h)}, arrows [(from, to, x1, y1, x2, y2)],
    building (x, y, w, h), text) of the page's diagram, or None where it has none."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r'<figure id="fig-zones"([^>]*)>(.*?)</figure>', text, re.S)
    if not m:
        assert 'id="zones"' not in text
        return None
    data = {k: json.loads(html.unescape(v))
            for k, v in re.findall(r'data-([a-z0-9-]+)="([^"]*)"', m.group(1))}
    body = m.group(2)
    boxes = {html.unescape(z): tuple(map(float, v)) for z, *v in re.findall(
        r'<rect class="zone[^"]*" data-zone="([^"]*)" x="([-.\d]+)" y="([-.\d]+)" '
        r'width="([.\d]+)" height="([.\d]+)"', body)}
    arrows = [(html.unescape(a), html.unescape(b)) + tuple(map(float, xy)) for *xy, a, b in
              re.findall(r'<line x1="([-.\d]+)" y1="([-.\d]+)" x2="([-.\d]+)" y2="([-.\d]+)" '
                         r'class="[a-z]+" data-from="([^"]*)" data-to="([^"]*)"', body)]
    building = tuple(map(float, re.search(r'<rect class="building" x="([.\d]+)" y="([.\d]+)" '
                                          r'width="([.\d]+)" height="([.\d]+)"', body).groups()))
    words = html.unescape(re.sub(r"<[^>]+>", " ", body))
    return data, boxes, arrows, building, " ".join(words.split())


def inside(inner, outer):
    return (outer[0] <= inner[0] and outer[1] <= inner[1] and
            inner[0] + inner[2] <= outer[0] + outer[2] and
            inner[1] + inner[3] <= outer[1] + outer[3])


def overlap(a, b):
    return (a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and
            b[1] < a[1] + a[3])


def on_edge(point, box, tolerance=8.0):
    """Whether a point lies on the outline of a box (within the offset of a flow back)."""
    x, y = point
    near_x = box[0] - tolerance <= x <= box[0] + box[2] + tolerance
    near_y = box[1] - tolerance <= y <= box[1] + box[3] + tolerance
    return near_x and near_y and not (box[0] + tolerance < x < box[0] + box[2] - tolerance and
                                      box[1] + tolerance < y < box[1] + box[3] - tolerance)


def check_diagram(diagram, meta):
    """Every zone, flow and exhaust (with its make-up) of run.json is in the diagram's data and
    drawn: a box per zone, an arrow per flow ending on its zones' boxes, flows both ways apart,
    the boxes apart and within the building."""
    data, boxes, arrows, building, words = diagram
    zones = [z["name"] for z in meta["zones"]]
    assert data["zones"] == zones
    assert data["volumes-m3"] == [z["volume_m3"] for z in meta["zones"]]
    want = []
    for f in meta["flows"]:
        m3_h = f["flow_m3_h"]
        if m3_h is None:
            values = [v for _, v in f.get("schedule") or []]
            m3_h = [min(values), max(values)] if values else "scheduled"
        want.append({"name": f["name"], "from": f["from"], "to": f["to"], "m3_h": m3_h})
    assert data["flows"] == want
    exhausts = [(x["name"], x["zone"], x["flow_m3_h"], x["makeup_from"])
                for x in meta.get("exhausts") or []]
    assert [(x["name"], x["zone"], x["m3_h"], x["makeup_from"]) for x in data["exhausts"]] \
        == exhausts
    assert data["near-field"] == meta.get("near_field")

    assert set(boxes) == set(zones)
    drawn = sorted((a, b) for a, b, *_ in arrows)
    assert drawn == sorted([(f["from"], f["to"]) for f in want] +
                           [(z, "outdoors") for _, z, _, _ in exhausts] +
                           [(m, z) for _, z, _, m in exhausts])
    for f in want:
        m3_h = f["m3_h"]
        label = ("%g\u2013%g m\u00b3/h" % tuple(m3_h) if isinstance(m3_h, list) else
                 "%.4g m\u00b3/h" % m3_h if isinstance(m3_h, (int, float)) else m3_h)
        assert label in words, (f, words)
    for name, _, m3_h, _ in exhausts:
        assert name in words and "make-up %g m\u00b3/h" % m3_h in words
    near = data["near-field"]
    for a, b, x1, y1, x2, y2 in arrows:
        assert math.hypot(x2 - x1, y2 - y1) > 20, (a, b)
        for place, point in ((a, (x1, y1)), (b, (x2, y2))):
            if place != "outdoors" and not (near and place == near["room"] and
                                            near["zone"] in (a, b)):
                assert on_edge(point, boxes[place]), (a, b, place, point, boxes[place])
        if "outdoors" in (a, b):  # the outer end beyond the building's wall
            outer = (x1, y1) if a == "outdoors" else (x2, y2)
            assert not inside(outer + (0, 0), building), (a, b, outer)
    # Flows both ways between two places are two arrows apart.
    for a, b, *p in arrows:
        for c, d, *q in arrows:
            if (c, d) == (b, a):
                middle = ((p[0] + p[2]) / 2 - (q[0] + q[2]) / 2,
                          (p[1] + p[3]) / 2 - (q[1] + q[3]) / 2)
                assert math.hypot(*middle) >= 10, (a, b)
    placed = [z for z in zones if not near or z != near["zone"]]
    for i, a in enumerate(placed):
        assert inside(boxes[a], building), a
        for b in placed[i + 1:]:
            assert not overlap(boxes[a], boxes[b]), (a, b)
    if near:
        assert inside(boxes[near["zone"]], boxes[near["room"]])


THREE_ROOMS = [("kitchen", 30.0, dict(air_changes_per_h=1.0)),
               ("living room", 60.0, dict(number_cm3=5e3)), ("bedroom", 24.0, {})]
THREE_ROOMS_FLOWS = [
    {"name": "door_out", "from": "kitchen", "to": "living room", "flow_m3_h": 120.0,
     "schedule": None},
    {"name": "door_in", "from": "living room", "to": "kitchen", "flow_m3_h": 120.0,
     "schedule": None},
    {"name": "hall", "from": "bedroom", "to": "living room", "flow_m3_h": 40.5,
     "schedule": None},
    {"name": "vent", "from": "outdoors", "to": "bedroom", "flow_m3_h": None,
     "schedule": [[0.0, 20.0], [1800.0, 45.0]]},
    {"name": "from_table", "from": "kitchen", "to": "outdoors", "flow_m3_h": None,
     "schedule": None}]
THREE_ROOMS_EXHAUSTS = [
    {"name": "hood", "zone": "kitchen", "flow_m3_h": 250.0, "schedule": [[0.0, 1], [600.0, 0]],
     "makeup_from": "outdoors"},
    {"name": "fan", "zone": "bedroom", "flow_m3_h": 35.0, "schedule": None,
     "makeup_from": "living room"}]


def three_rooms(directory):
    """A run of three rooms with flows both ways, a schedule, a flow of a table, two exhausts."""
    fixture.write_zoned_run(directory, "house", [
        (n, v, fixture.decay_case(**kw)) for n, v, kw in THREE_ROOMS])
    path = os.path.join(directory, "house.run.json")
    with open(path) as f:
        meta = json.load(f)
    meta.update(zones=[{"name": n, "volume_m3": v} for n, v, _ in THREE_ROOMS],
                flows=THREE_ROOMS_FLOWS, exhausts=THREE_ROOMS_EXHAUSTS, near_field=None)
    with open(path, "w") as f:
        json.dump(meta, f)
    return os.path.join(directory, "house")


@pytest.mark.parametrize("name", ["three-rooms"] + ZONE_EXAMPLES)
def test_the_diagram_draws_every_zone_flow_and_exhaust(name, rendered, tmp_path):
    if name == "three-rooms":
        target = three_rooms(str(tmp_path / "three"))
        done = report([target])
        assert (done.returncode, done.stderr) == (0, "")
    else:
        _, target, _ = rendered(name)
    with open(target + ".run.json") as f:
        meta = json.load(f)
    diagram = diagram_of(target + ".report.html")
    assert diagram is not None
    check_diagram(diagram, meta)
    data, _, _, _, words = diagram
    if name == "three-rooms":
        assert [x["scheduled"] for x in data["exhausts"]] == [True, False]
        assert "20\u201345 m\u00b3/h" in words and "from_table scheduled" in words
        return
    # What run.json says of the network is what the example's project says.
    with open(os.path.join(SOURCE, "examples", name[len("quon-"):] + ".toml"), "rb") as f:
        project = tomllib.load(f)
    assert [(x["name"], x["zone"], x["flow_m3_h"], x["schedule"], x["makeup_from"])
            for x in meta["exhausts"]] == [
        (x["name"], x["zone"], x["flow_m3_h"], x.get("schedule"), x.get("makeup_from",
                                                                        "outdoors"))
        for x in project.get("exhaust", [])]
    given = {f["name"]: f for f in project.get("flow", [])}
    for f in meta["flows"]:
        if f["name"] in given:
            assert (f["from"], f["to"], f["flow_m3_h"], f["schedule"]) == (
                given[f["name"]]["from"], given[f["name"]]["to"],
                given[f["name"]].get("flow_m3_h"), given[f["name"]].get("schedule"))
    if name == "quon-home":
        assert meta["near_field"] is None
        assert [f["m3_h"] for f in data["flows"] if f["name"] == "trickle_vent"] == [[0, 60]]
    else:
        # beta = 1/2 x 2 pi r^2 x air speed each way, the near field a hemisphere of 1 m.
        beta = 0.5 * 2 * math.pi * 1.0 ** 2 * 0.05 * 3600
        assert data["near-field"] == {"zone": "near_field", "room": "workshop"}
        assert [(f["from"], f["to"]) for f in data["flows"]] == [
            ("near_field", "workshop"), ("workshop", "near_field")]
        assert all(f["m3_h"] == pytest.approx(beta, rel=1e-12) for f in data["flows"])
        assert data["volumes-m3"][0] == pytest.approx(2 / 3 * math.pi, rel=1e-12)
        assert "near field" in words


@pytest.mark.parametrize("zones", range(2, 9))
def test_the_diagram_keeps_two_to_eight_zones_apart(zones):
    """A ring of rooms, each with a flow both ways to the next, one to outdoors and an exhaust."""
    names = ["room%d" % (k + 1) for k in range(zones)]
    flows = []
    for k, a in enumerate(names):
        b = names[(k + 1) % zones]
        if zones > 2 or k == 0:
            flows += [{"name": "%s_%s" % (a, b), "from": a, "to": b, "flow_m3_h": 50.0 + k},
                      {"name": "%s_%s" % (b, a), "from": b, "to": a, "flow_m3_h": 60.0 + k}]
        flows.append({"name": "vent%d" % k, "from": "outdoors", "to": a, "flow_m3_h": 10.0})
    exhausts = [{"name": "x%d" % k, "zone": a, "flow_m3_h": 30.0, "schedule": None,
                 "makeup_from": names[k - 1] if k % 2 else "outdoors"}
                for k, a in enumerate(names)]
    meta = {"zones": [{"name": n, "volume_m3": 20.0 + k} for k, n in enumerate(names)],
            "flows": flows, "exhausts": exhausts, "near_field": None}
    tool = load_tool()
    network = tool.airflow_network(meta)
    page = os.path.join(tempfile.mkdtemp(), "ring.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(tool.airflow_html(type("Run", (), {"meta": meta})()))
    assert network["exhausts"] and network["near_field"] is None
    check_diagram(diagram_of(page), meta)


@pytest.mark.parametrize("zones", [None, [], [{"name": "room", "volume_m3": 40.0}]])
def test_a_run_of_one_zone_has_no_diagram(zones, rendered, tmp_path):
    tool = load_tool()
    meta = {"zones": zones, "flows": [], "exhausts": [], "near_field": None}
    assert tool.airflow_network(meta) is None
    assert tool.airflow_html(type("Run", (), {"meta": meta})()) == ""
    for name in ("decay", "event"):
        _, _, page = rendered(name)
        assert diagram_of(page) is None


@pytest.mark.parametrize("name", TARGETS)
def test_figures_have_plain_ticks_and_no_offset_text(name, rendered):
    """No "1e6" above an axis and no "1e+06" at a tick: a large linear axis says its power of
    ten in its title, a logarithmic one writes powers of ten."""
    kind, target, _ = rendered(name)
    tool = load_tool()
    if kind == "run":
        run = tool.Run(target)
        figures = []
        for view in run.views:
            figures += [tool.figure_time_series(view, run.sources)[0],
                        tool.figure_losses(view)[0], tool.figure_size(view, run.sources)[0]]
    else:
        sweep = tool.Sweep(target)
        colouring = tool.Colouring(sweep, sweep.keys[0])
        figures = [tool.figure_sweep_series(sweep, colouring)[0]] + [
            tool.figure_sweep_key(sweep, k, tool.Colouring(sweep, [o for o in sweep.keys
                                                                   if o != k][0]))[0]
            for k in sweep.keys]
    for fig in figures:
        fig.canvas.draw()
        for ax in fig.axes:
            for axis in (ax.xaxis, ax.yaxis):
                assert axis.get_offset_text().get_text() == "", ax.get_title()
                labels = [t.get_text() for t in axis.get_ticklabels()]
                assert not [t for t in labels if re.search(r"\de[+-]?\d", t)], labels


@pytest.mark.parametrize("name", RUNS)
def test_bands_too_thin_to_see_are_named_in_a_table(name, rendered):
    _, target, page = rendered(name)
    rows = main_rows(target + ".summary.csv")
    layers = {"Coagulation": "coagulated_number_cm3", "Ventilation": "exhausted_number_cm3",
              "Filters": "filtered_number_cm3"}
    if all(rows[-1].get("deposited_%s_number_cm3" % s) is not None
           for s in ("floor", "wall", "ceiling")):
        layers.update({"Deposition: floor": "deposited_floor_number_cm3",
                       "Deposition: walls": "deposited_wall_number_cm3",
                       "Deposition: ceiling": "deposited_ceiling_number_cm3"})
    else:
        layers["Deposition"] = "deposited_number_cm3"
    # The stack's top: every layer and the airborne particles, at its highest.
    top = max(r["number_cm3"] + sum(r.get(c) or 0 for c in layers.values()) for r in rows)
    thin = {label for label, c in layers.items() if c in rows[0] and
            0 < max(r[c] or 0 for r in rows) < 0.01 * top}
    shown = page_of(page)
    named = {re.sub("<[^>]+>", "", inner) for a, inner in shown.cells
             if a["_table"] == "thin-bands"}
    named = {n for n in named if n in layers}
    assert named == thin
    if name == "quon-kitchen-event":
        assert thin == {"Deposition: floor", "Deposition: walls", "Deposition: ceiling"}


@pytest.mark.parametrize("project,command_line,duration,want", [
    ("", "", 3600, []),  # a legacy project is no TOML
    ('[time]\nduration_s = 3600\n[[source]]\nname = "stove"\nstart_s = 300\nduration_s = 900\n',
     "quon run k.toml", 3600, [("stove", 300, 1200)]),
    ('[[source]]\nname = "a"\n[[source]]\nname = "b"\nstart_s = 60\nduration_s = 60\n'
     'repeat_every_s = 1000\nrepeat_count = 3\n', "", 2500,
     [("a", 0, 2500), ("b", 60, 120), ("b", 1060, 1120), ("b", 2060, 2120)]),
    ('[[source]]\nname = "stove"\nstart_s = 300\nduration_s = 900\n',
     "quon run k.toml --set source.stove.duration_s=600 --set source.1.start_s=0", 3600,
     [("stove", 0, 600)]),
    ('[[source]]\nduration_s = 900\n', "quon run k.toml --set source.start_s=3000", 3600,
     [("source1", 3000, 3600)]),
])
def test_source_times_come_from_the_project_and_its_set_options(project, command_line,
                                                                duration, want):
    tool = load_tool()
    meta = {"project_text": project, "command_line": command_line}
    assert tool.source_intervals(meta, duration) == want


def test_numbers_keep_four_significant_digits():
    tool = load_tool()
    for value, text in ((0, "0"), (1.0, "1.000"), (0.0816019, "0.08160"), (9999.4, "9999"),
                        (9999.6, "1.000\u00d710<sup>4</sup>"), (0.00099996, "0.001000"),
                        (0.000123456, "1.235\u00d710<sup>-4</sup>"),
                        (-2.5e7, "-2.500\u00d710<sup>7</sup>"), (float("nan"), "NaN")):
        assert tool.fmt_html(value) == text
    for value, text in ((0, "0"), (0.002, "0.002"), (5000, "5000"), (1e4, "10\u2074"),
                        (2e5, "2\u00d710\u2075"), (1e-4, "10\u207b\u2074")):
        assert tool.tick_text(value) == text


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_bad_input_gives_one_line_and_no_page(tmp_path):
    good = str(tmp_path / "good")
    fixture.write_run(good, "room", fixture.decay_case(bins=8, duration_s=600, every_s=300))
    summary = open(os.path.join(good, "room.summary.csv")).read()
    header, row1, row2 = summary.splitlines()[:3]
    sweep = str(tmp_path / "sweep-good")
    fixture.write_sweep(sweep)
    # name, files to write over a copy of the good run, arguments, exit code, message part
    cases = [
        ("missing summary", {"room.summary.csv": None}, ["R"], 1, "cannot read"),
        ("missing run.json", {"room.run.json": None}, ["R"], 1, "cannot read"),
        ("not a number", {"room.summary.csv": "\n".join([header, row1.replace(
            row1.split(",")[1], "many", 1)]) + "\n"}, ["R"], 2, "is not a number"),
        ("column missing", {"room.summary.csv": header.replace("gsd,", "") + "\n"}, ["R"], 2,
         "no column gsd"),
        ("header only", {"room.summary.csv": header + "\n"}, ["R"], 2, "no rows"),
        ("short row", {"room.summary.csv": header + "\n1,2,3\n"}, ["R"], 2, "fields"),
        ("time goes back", {"room.summary.csv": "\n".join([header, row2, row1]) + "\n"}, ["R"],
         2, "does not follow"),
        ("run.json not JSON", {"room.run.json": "{program"}, ["R"], 2, "is not JSON"),
        ("run.json a list", {"room.run.json": "[]"}, ["R"], 2, "expected a JSON object"),
        ("size diameter 0", {"room.size.csv": "time_s,bin,diameter_um,number_cm3,"
                             "dN_dlog10Dp_cm3\n0,1,0,1,1\n"}, ["R"], 2, "not above 0"),
        ("sweep without cases.csv", {}, ["S-nocases"], 1, "cannot read"),
        ("sweep rows differ", {}, ["S-short"], 2, "rows, cases.csv"),
        ("no target", {}, [], 2, "the following arguments are required"),
    ]
    for index, (name, files, args, code, message) in enumerate(cases):
        run_dir = str(tmp_path / ("run%d" % index))
        shutil.copytree(good, run_dir)
        for file, content in files.items():
            if content is None:
                os.remove(os.path.join(run_dir, file))
            else:
                write(os.path.join(run_dir, file), content)
        sweep_dir = str(tmp_path / ("sweep%d" % index))
        shutil.copytree(sweep, sweep_dir)
        if args == ["S-nocases"]:
            os.remove(os.path.join(sweep_dir, "cases.csv"))
        if args == ["S-short"]:
            lines = open(os.path.join(sweep_dir, "sweep-summary.csv")).read().splitlines()
            write(os.path.join(sweep_dir, "sweep-summary.csv"), "\n".join(lines[:-1]) + "\n")
        target = {"R": os.path.join(run_dir, "room")}.get(args[0] if args else None, sweep_dir)
        done = report([target] if args else [])
        assert done.returncode == code, (name, done.stderr)
        lines = done.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("quon-report: error: "), (name, lines)
        assert message in lines[0], (name, lines[0])
        assert not [f for d in (run_dir, sweep_dir) for f in os.listdir(d)
                    if f.endswith(".html") or ".tmp" in f], name


def test_fixture_is_the_closed_form():
    """Ventilation alone: N(t) = N0 exp(-a t), exhausted = N0 - N(t), the shape unchanged; and the
    full case closes for number and volume at every output time."""
    rows, _ = fixture.evolve(fixture.Case(deposition_per_h=0.0, air_changes_per_h=2.0))
    n0 = rows[0]["number_cm3"]
    for row in rows:
        decay = math.exp(-2.0 * row["time_s"] / 3600)
        assert row["number_cm3"] == pytest.approx(n0 * decay, rel=1e-12)
        assert row["exhausted_number_cm3"] == pytest.approx(n0 * (1 - decay), rel=1e-12)
        assert row["gmd_um"] == pytest.approx(rows[0]["gmd_um"], rel=1e-12)
    rows, _ = fixture.evolve(fixture.event_case())
    n0, v0 = rows[0]["number_cm3"], rows[0]["volume_um3_cm3"]
    for row in rows:
        n_in = n0 + row["emitted_number_cm3"] + row["infiltrated_number_cm3"]
        n_out = row["number_cm3"] + row["deposited_number_cm3"] + row[
            "exhausted_number_cm3"] + row["filtered_number_cm3"]
        v_in = v0 + row["emitted_volume_um3_cm3"] + row["infiltrated_volume_um3_cm3"]
        v_out = row["volume_um3_cm3"] + row["deposited_volume_um3_cm3"] + row[
            "exhausted_volume_um3_cm3"] + row["filtered_volume_um3_cm3"]
        assert n_out == pytest.approx(n_in, rel=1e-12)
        assert v_out == pytest.approx(v_in, rel=1e-12)
        assert row["emitted_number_cm3"] == pytest.approx(
            row["emitted_stove_number_cm3"] + row["emitted_toaster_number_cm3"], rel=1e-12)


def test_monte_carlo_sweep_shows_exposure_percentiles_ranking_and_accuracy(tmp_path):
    # A sample of the near field with its worker, two cases estimated for their accuracy: the
    # exposure table, the percentiles with the estimate beside them, the distributions drawn,
    # the ranking of the inputs, each as the files say.
    out = str(tmp_path / "mc")
    done = subprocess.run(
        [quon_program(), "sweep", os.path.join(SOURCE, "tests", "fixtures", "sweep",
                                               "exposure.toml"),
         "--sample", "monte-carlo:16", "--seed", "3",
         "--vary", "zone.ventilation.air_changes_per_h=lognormal:3:1.5",
         "--vary", "source.number_rate_per_s=uniform:1e9:4e9",
         "--accuracy-sample", "2", "--jobs", "2", "--out", out],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    made = report([out])
    assert made.returncode == 0 and made.stderr == "", made.stderr
    shown = page_of(os.path.join(out, "sweep.report.html"))
    summary = {int(r["case"]): r for r in csv_rows(os.path.join(out, "sweep-summary.csv"))}

    exposure = [(a, inner) for a, inner in shown.cells if a["_table"] == "exposure-cases" and
                a.get("data-exposure-column")]
    columns = {a["data-exposure-column"] for a, _ in exposure}
    assert {"twa_pm2_5_ug_m3", "near_field.peak_pm2_5_ug_m3", "worker.inhaled_mass_ug",
            "worker.rolling_10min_max_pm2_5_ug_m3"} <= columns
    for n, (a, inner) in enumerate(exposure):
        case = n // len(columns)
        value, digits = number_shown(inner)
        assert value == rounded(summary[case][a["data-exposure-column"]], digits)

    percentiles = {(r["metric"], r["percent"]): r
                   for r in csv_rows(os.path.join(out, "sweep-percentiles.csv"))}
    cells = [(a, inner) for a, inner in shown.cells if a["_table"] == "percentiles"]
    for (metric, percent), want in percentiles.items():
        inner = next((inner for a, inner in cells if a.get("data-metric") == metric and
                      a.get("data-percent") == "%g" % percent), None)
        if inner is None:
            continue  # not a headline metric
        shown_values = re.findall(r"[-0-9.]+(?:\u00d710<sup>-?\d+</sup>)?|\u2014",
                                  re.sub(r"<(?!/?sup)[^>]+>", " ", inner))
        for text, key in zip(shown_values, ("value", "low_95", "high_95")):
            if want[key] is None:
                assert text == "\u2014", (metric, percent, key)
            else:
                value, digits = number_shown(text)
                assert value == rounded(want[key], digits), (metric, percent, key)
    assert {a.get("data-metric") for a, _ in cells} >= {"number_cm3", "twa_pm2_5_ug_m3",
                                                        "worker.inhaled_mass_ug"}
    accuracy = [inner for a, inner in cells if "accuracy" in a.get("class", "")]
    assert accuracy and all("%" in inner and "case" in inner for inner in accuracy)
    assert "fig-distributions" in shown.figures
    ranked = [inner for a, inner in shown.cells if a["_table"] == "sensitivity"]
    assert any("#1" in inner for inner in ranked) and any("#2" in inner for inner in ranked)


def test_measured_files_are_overlaid_on_the_model_in_their_channels(tmp_path):
    # The measured kitchen file beside the model in its two channels: each sample's number in
    # them, read here from the file, and the model's at the nearest output time, read from
    # BASE.instruments.csv.
    quon = quon_program()
    fixtures = os.path.join(SOURCE, "tests", "fixtures", "measured")
    for name in ("two-rooms.toml", "kitchen.measured.csv"):
        shutil.copy(os.path.join(fixtures, name), tmp_path)
    subprocess.run([quon, "run", "two-rooms.toml", "--quiet"], cwd=tmp_path, check=True,
                   capture_output=True)
    base = str(tmp_path / "two-rooms")
    done = report([base])
    assert done.returncode == 0 and done.stderr == "", done.stderr

    measured = {}  # time_s -> number in the channels
    with open(tmp_path / "kitchen.measured.csv", encoding="utf-8") as f:
        for r in csv.DictReader(line for line in f if not line.startswith("#")):
            number = float(r["dN_dlog10Dp_cm3"]) * math.log10(float(r["upper_um"]) /
                                                              float(r["lower_um"]))
            measured[float(r["time_s"])] = measured.get(float(r["time_s"]), 0) + number
    model = {}  # output time -> number in the channels
    with open(base + ".instruments.csv", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            if r["instrument"] == "smps":
                number = float(r["dW_dlog10Dp"]) * math.log10(float(r["upper_um"]) /
                                                            float(r["lower_um"]))
                model[float(r["time_s"])] = model.get(float(r["time_s"]), 0) + number
    assert sorted(model) == [0, 300, 600]
    text = open(base + ".report.html", encoding="utf-8").read()
    assert 'data-measured="smps"' in text and 'id="measured1-fig"' in text
    rows = re.findall(r'<tr data-time-s="([^"]+)"><td>[^<]*</td><td class="num">([^<]+)</td>'
                      r'<td>[^<]*</td><td class="num">([^<]+)</td>', text)
    assert [float(t) for t, _, _ in rows] == sorted(measured)
    for t, shown_measured, shown_model in rows:
        nearest = min(model, key=lambda x: abs(x - float(t)))
        for shown, want in ((shown_measured, measured[float(t)]), (shown_model, model[nearest])):
            assert float(shown) == pytest.approx(want, rel=5e-4), (t, shown, want)
