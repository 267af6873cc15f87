"""tools/quon-report on the folder of a fit: the page from a fit.json and fit.csv written here
(two experiments, a parameter identified and one not), checked against those files' values;
and its refusals. With $QUON_BIN naming a built quon, quon fit --report writes the page."""

import html.parser
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(SOURCE, "tools", "quon-report")

pytest.importorskip("matplotlib")

FIT_JSON = {
    "program": "quon fit", "version": "0.4.0", "command_line": "quon fit room.toml ...",
    "experiments": [{"name": "off"}, {"name": "on"}],
    "noise": {"model": "relative", "text": "relative:0.05"},
    "stop": {"converged": True, "reason": "the sum of squares changed little", "iterations": 6},
    "runs": {"total": 80, "search": 64, "covariance": 16, "profile": 0, "bootstrap": 0,
             "threads": 4, "wall_time_s": 0.5},
    "residuals": {"points": 12, "parameters": 2, "degrees_of_freedom": 10,
                  "residual_sd": 1.02, "t_0975": 2.228},
    "identifiable": False,
    "parameters": [
        {"name": "filter.flow_m3_h", "key": "filter.flow_m3_h", "scale": "log", "start": 100,
         "estimate": 151.25, "standard_error": 0.0079, "interval_95": [148.6, 153.9],
         "identifiable": True, "verdict": "identified", "trades_with": [],
         "separate_with": "", "profile_95": None, "bootstrap_95": None},
        {"name": "ventilation.air_changes_per_h", "key": "ventilation.air_changes_per_h",
         "scale": "log", "start": 1, "estimate": 0.34, "standard_error": 0.7,
         "interval_95": None, "identifiable": False,
         "verdict": "not identifiable: correlation -0.9990 with filter.flow_m3_h",
         "trades_with": ["filter.flow_m3_h"], "separate_with": "a tracer-gas decay",
         "profile_95": None, "bootstrap_95": None},
    ],
    "correlation": [[1, -0.999], [-0.999, 1]],
    "warnings": ["room.toml: the grid holds 98 % of the requested initial number"],
}
CHANNELS = [(0.01, 0.1), (0.1, 1.0)]


def write_fit(directory):
    with open(os.path.join(directory, "fit.json"), "w") as f:
        json.dump(FIT_JSON, f)
    with open(os.path.join(directory, "fit.csv"), "w") as f:
        f.write("experiment,zone,time_s,sample_s,lower_um,upper_um,quantity,data,model,"
                "background,residual,line\n")
        line = 3
        for experiment in ("off", "on"):
            for t in (30, 90, 150):
                for lo, hi in CHANNELS:
                    f.write(f"{experiment},,{t},60,{lo},{hi},dN_dlog10Dp_cm3,{1000 - t},"
                            f"{1000 - t + 5},0,0.1,{line}\n")
                    line += 1


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.figures, self.rows, self.text = [], {}, {}, []
        self._row = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append((tag, a))
        if tag == "figure":
            self.figures[a["id"]] = a
        if tag == "tr" and "data-parameter" in a:
            self._row = a["data-parameter"]
            self.rows[self._row] = []
        if tag == "td" and self._row is not None:
            self.rows[self._row].append("")

    def handle_endtag(self, tag):
        if tag == "tr":
            self._row = None

    def handle_data(self, data):
        self.text.append(data)
        if self._row is not None and self.rows[self._row]:
            self.rows[self._row][-1] += data


def report(directory):
    return subprocess.run([sys.executable, "-B", TOOL, directory], capture_output=True, text=True)


def test_the_page_of_a_fit_holds_its_parameters_verdicts_and_figures(tmp_path):
    write_fit(tmp_path)
    r = report(str(tmp_path))
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "fit.report.html").read_text()
    page = Page()
    page.feed(text)
    # Nothing fetched, nothing run.
    assert not [t for t, _ in page.tags if t in ("script", "link", "iframe", "img")]
    assert not [a for _, a in page.tags for k in a if k in ("src", "href") and
                not str(a[k]).startswith("#")]
    # The parameter table: the estimates and intervals of fit.json, no interval where it has none.
    assert page.rows["filter.flow_m3_h"][:5] == ["filter.flow_m3_h", "log", "100.0", "151.2",
                                                  "148.6 to 153.9"]
    assert page.rows["ventilation.air_changes_per_h"][3:6] == ["0.3400", "\u2014", "\u2014"]
    assert page.rows["ventilation.air_changes_per_h"][-1] == "not identifiable"
    joined = " ".join(page.text)
    assert "1 of 2 parameters are not identifiable from these data." in joined
    assert "a tracer-gas decay" in joined
    # One figure of data against model per experiment, a panel per channel, and the residuals.
    assert set(page.figures) == {"fig-fit-1", "fig-fit-2", "fig-residuals"}
    assert page.figures["fig-fit-2"]["data-experiment"] == "on"
    assert page.figures["fig-fit-1"]["data-y-scale"].split() == ["linear", "linear"]
    assert "the grid holds 98 %" in joined


def test_a_folder_without_a_readable_fit_is_refused(tmp_path):
    (tmp_path / "fit.json").write_text("{not json")
    r = report(str(tmp_path))
    assert r.returncode == 2 and "is not JSON" in r.stderr
    write_fit(tmp_path)
    os.unlink(tmp_path / "fit.csv")
    r = report(str(tmp_path))
    assert r.returncode == 1 and "cannot read" in r.stderr


@pytest.mark.skipif(not os.environ.get("QUON_BIN"), reason="needs the quon program")
def test_quon_fit_report_writes_the_page_beside_the_fit(tmp_path):
    shutil.copytree(os.path.join(SOURCE, "examples", "fit"), tmp_path / "fit")
    r = subprocess.run([os.environ["QUON_BIN"], "fit", str(tmp_path / "fit" / "decay.toml"),
                        "--out", str(tmp_path / "out"), "--report"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "fit.report.html").exists()
    assert r.stdout.rstrip().endswith("out/fit.report.html")
