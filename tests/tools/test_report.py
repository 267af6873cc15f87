"""Tests of tools/quon-report: the page of a run and of a sweep, in headless Chromium and offline.

Run with /usr/bin/python3 -m pytest. Screenshots go to $QUON_REPORT_ARTIFACTS (CTest sets it to
the build tree) or to pytest's temporary folder. With $QUON_BIN naming a built `quon`, the room
and kitchen-event examples are run and reported as well.
"""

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


def quon_outputs(work, example, every):
    """Runs a real `quon run` of an example when $QUON_BIN names one."""
    quon = os.environ.get("QUON_BIN")
    project = os.path.join(SOURCE, "examples", example)
    if not quon or not os.path.exists(quon):
        pytest.skip("no quon program ($QUON_BIN) to run %s" % example)
    if not os.path.exists(project):
        pytest.skip("no example %s" % example)
    out = os.path.join(work, "quon-" + example.replace(".", "-"))
    done = subprocess.run([quon, "run", project, "--every", str(every), "--out", out],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return os.path.join(out, os.path.splitext(example)[0])


TARGETS = ["decay", "event", "sweep", "quon-room", "quon-kitchen-event"]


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
        elif name == "sweep":
            fixture.write_sweep(os.path.join(work, "sweep"))
            kind, target = "sweep", os.path.join(work, "sweep")
        elif name == "quon-room":
            kind, target = "run", quon_outputs(work, "room.qprj", 60)
        else:
            kind, target = "run", quon_outputs(work, "kitchen-event.toml", 60)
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
    """Tags with attributes, table cells with their inner HTML, svg path counts per figure."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.cells, self.figures, self.pres = [], [], {}, {}
        self.styles, self._cell, self._figure, self._pre, self._style = [], None, None, None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if self._cell is not None:
            self._cell[1].append("<%s>" % tag)
        if tag == "figure":
            self._figure = attrs.get("id")
            self.figures[self._figure] = {"svg": 0, "paths": 0, "drawn": 0}
        elif self._figure and tag == "svg":
            self.figures[self._figure]["svg"] += 1
        elif self._figure and tag == "path":
            self.figures[self._figure]["paths"] += 1
            if len(attrs.get("d", "").split()) >= 4:
                self.figures[self._figure]["drawn"] += 1
        if tag in ("td", "th"):
            self._cell = (attrs, [])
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

    def handle_data(self, data):
        for sink in (self._cell and self._cell[1], self._pre and self._pre[1], self._style):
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
        return RUN_FIGURES
    with open(os.path.join(target, "cases.csv")) as f:
        keys = f.readline().strip().split(",")[1:]
    return ["fig-key-%d" % (i + 1) for i in range(len(keys))]


@pytest.mark.parametrize("name", TARGETS)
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
        assert counts["drawn"] >= 50, "figure %s draws almost nothing: %s" % (figure, counts)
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


@pytest.mark.parametrize("name", ["decay", "event", "quon-room", "quon-kitchen-event"])
def test_tables_agree_with_the_summary_to_the_digits_shown(name, rendered):
    _, target, page = rendered(name)
    rows = read_csv(target + ".summary.csv")
    first, last = rows[0], rows[-1]
    with open(page, encoding="utf-8") as f:
        shown = Page(f.read())
    checked = set()
    for attrs, inner in shown.cells:
        column = attrs.get("data-column")
        if column:
            value, digits = number_shown(inner)
            want = (first if attrs["data-row"] == "initial" else last)[column]
            assert digits == fixture_digits(want)
            assert value == rounded(want, digits), (column, inner, want)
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
    for attrs, inner in shown.cells:
        column = attrs.get("data-share")
        if column:
            value, digits = number_shown(inner)
            whole = total["number" if "number" in column else "volume"]
            assert value == rounded(100 * last[column] / whole, digits), (column, inner)
            shares[column] = value
    # Airborne plus every removal is all of it: the balance closes.
    parts = ["number_cm3"] + present
    assert sum(shares[c] for c in parts) == pytest.approx(100, abs=0.01 * len(parts))


def fixture_digits(value):
    return 1 if value == 0 else 4


def test_sweep_table_agrees_with_the_sweep_summary(rendered):
    _, target, page = rendered("sweep")
    rows = {int(r["case"]): r for r in read_csv(os.path.join(target, "sweep-summary.csv"))}
    with open(page, encoding="utf-8") as f:
        shown = Page(f.read())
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


@pytest.mark.parametrize("name", TARGETS)
def test_warnings_accuracy_and_project_text_are_all_there(name, rendered):
    kind, target, page = rendered(name)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    shown = Page(text)
    if kind == "sweep":
        meta = json.load(open(os.path.join(target, "case-00000", "room.run.json")))
        warnings = {w for c in os.listdir(target) if c.startswith("case-")
                    for w in json.load(open(os.path.join(target, c, "room.run.json")))["warnings"]}
        assert "Case %d: refused" % fixture.FAILED_CASE in html.unescape(text)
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
        assert text.count('<tr class="flagged">') == len(flagged) == 1
        assert "<td>gsd</td>" in text and "negligible" in text


def test_sweep_page_shows_the_accuracy_sample_as_written(tmp_path):
    target = str(tmp_path / "sweep")
    fixture.write_sweep(target)
    text = ("Worst estimated errors of 2 of 6 cases\nquantity  value  grid error\n"
            "number  1.2e+04  3.100 %  FLAG  case-00005 <&>\n")
    with open(os.path.join(target, "accuracy.txt"), "w") as f:
        f.write(text)
    done = report([target])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    with open(os.path.join(target, "sweep.report.html"), encoding="utf-8") as f:
        shown = Page(f.read())
    assert shown.pres["accuracy-sample"] == text


def load_tool():
    loader = SourceFileLoader("quon_report", TOOL)
    module = module_from_spec(spec_from_loader("quon_report", loader))
    loader.exec_module(module)
    return module


def test_accuracy_section_shows_any_shape_it_is_given():
    tool = load_tool()
    row = {"quantity": "gmd_um", "value": 0.0812345, "grid_error": 0.031, "step_error": 0.0004,
           "flagged": True, "order": 1.7}
    cases = [
        ([row], ["gmd_um", "0.08123", "0.03100", "4.000\u00d710<sup>-4</sup>", "yes", "order"]),
        ({"rows": [row], "threshold": 0.01}, ["gmd_um", "threshold", "0.01000"]),
        ({"table": [{"quantity": "gsd"}]}, ["gsd"]),
        ({"note": "no refinement possible"}, ["no refinement possible"]),
        (["not a row", 3], ["not a row"]),
        ("estimate failed", ["estimate failed"]),
    ]
    for accuracy, parts in cases:
        section = tool.accuracy_html(accuracy)
        for part in parts:
            assert part in section, (accuracy, part)


def test_numbers_keep_four_significant_digits():
    tool = load_tool()
    for value, text in ((0, "0"), (1.0, "1.000"), (0.0816019, "0.08160"), (9999.4, "9999"),
                        (9999.6, "1.000\u00d710<sup>4</sup>"), (0.00099996, "0.001000"),
                        (0.000123456, "1.235\u00d710<sup>-4</sup>"),
                        (-2.5e7, "-2.500\u00d710<sup>7</sup>"), (float("nan"), "NaN")):
        assert tool.fmt_html(value) == text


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
