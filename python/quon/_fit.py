"""quon.fit: a project's free keys fitted to measured data, as `quon fit` does."""

import dataclasses
import json
import os
from collections.abc import Mapping

from . import _core


@dataclasses.dataclass(frozen=True)
class Parameter:
    """One fitted parameter. `interval` (the 95 % interval, Student's t at n - p degrees of
    freedom, on the log scale for a logarithmic one) is None when the data cannot determine it;
    `verdict` says why, `trades_with` names the parameters it trades with and `separate_with`
    what data would tell them apart. `se` is the standard error on the fitting scale (of
    ln(estimate) when `log`)."""

    name: str
    key: str
    experiment: str
    estimate: float
    interval: tuple
    se: float
    log: bool
    identifiable: bool
    verdict: str
    trades_with: tuple
    separate_with: str
    at_bound: bool
    start: float
    lower: float
    upper: float
    profile: tuple
    bootstrap: tuple


def _interval(value):
    return None if value is None else (float(value[0]), float(value[1]))


def _bound(value, default):
    return default if value is None else float(value)


class FitResult:
    """The outcome of quon.fit: what fit.json holds (`json`), the parameters by name, the data
    against the model (`data`, an xarray.Dataset over the dimension `point`; `channels()` one
    experiment's table over time and channel), the correlations and the fitted projects' TOML
    text (`fitted`, by experiment). `str()` is the summary quon fit prints."""

    def __init__(self, raw):
        self._json_text = raw["json"]
        self.json = json.loads(raw["json"])
        self.summary = raw["summary"]
        self.csv = raw["csv"]
        self._fitted = raw["fitted"]
        self.fitted = {name: text for name, _, text, _ in raw["fitted"]}
        self.parameters = {}
        for p in self.json["parameters"]:
            self.parameters[p["name"]] = Parameter(
                name=p["name"], key=p["key"], experiment=p["experiment"],
                estimate=float(p["estimate"]), interval=_interval(p["interval_95"]),
                se=float(p["standard_error"]) if p["standard_error"] is not None else float("nan"),
                log=p["scale"] == "log", identifiable=bool(p["identifiable"]),
                verdict=p["verdict"], trades_with=tuple(p["trades_with"]),
                separate_with=p["separate_with"], at_bound=bool(p["at_bound"]),
                start=float(p["start"]), lower=_bound(p["lower"], float("-inf")),
                upper=_bound(p["upper"], float("inf")), profile=_interval(p["profile_95"]),
                bootstrap=_interval(p["bootstrap_95"]))
        stop = self.json["stop"]
        self.converged = bool(stop["converged"])
        self.stop_reason = stop["reason"]
        self.iterations = stop["iterations"]
        self.runs = self.json["runs"]["total"]
        self.identifiable = bool(self.json["identifiable"])
        residuals = self.json["residuals"]
        self.residual_sd = residuals["residual_sd"]
        self.dof = residuals["degrees_of_freedom"]
        self.warnings = list(self.json["warnings"])
        self._points = raw["points"]
        self.data = self._dataset()
        self.correlation = self._correlation()

    @property
    def estimates(self):
        return {name: p.estimate for name, p in self.parameters.items()}

    @property
    def intervals(self):
        return {name: p.interval for name, p in self.parameters.items()}

    def __str__(self):
        return self.summary

    def __repr__(self):
        return f"<quon.FitResult {len(self.parameters)} parameters, converged={self.converged}>\n" \
               + self.summary

    def _dataset(self):
        import numpy as np
        p = self._points
        variables = {k: np.asarray(p[k]) for k in ("data", "model", "background", "residual")}
        coords = {k: np.asarray(p[k]) for k in ("time_s", "sample_s", "lower_um", "upper_um")}
        for k in ("experiment", "zone", "quantity"):
            coords[k] = np.asarray(p[k], dtype=object)
        try:
            import xarray as xr
        except ImportError:
            import types
            return types.SimpleNamespace(**coords, **variables)
        return xr.Dataset({k: ("point", v) for k, v in variables.items()},
                          coords={k: ("point", v) for k, v in coords.items()})

    def _correlation(self):
        import numpy as np
        names = list(self.parameters)
        matrix = np.array(self.json["correlation"], dtype=float).reshape(len(names), len(names))
        try:
            import xarray as xr
        except ImportError:
            return matrix
        return xr.DataArray(matrix, dims=("parameter", "parameter_2"),
                            coords={"parameter": names, "parameter_2": names})

    def channels(self, experiment=None):
        """One experiment's points over (time, channel): data, model, background and residual,
        with the channel edges as coordinates. experiment: its name (None: the only one)."""
        import numpy as np
        import xarray as xr
        names = sorted(set(self._points["experiment"]))
        if experiment is None:
            if len(names) != 1:
                raise ValueError(f"the fit has experiments {names}; name one")
            experiment = names[0]
        ds = self.data.where(self.data.experiment == experiment, drop=True)
        times = np.unique(ds.time_s.values)
        edges = sorted(set(zip(ds.lower_um.values.tolist(), ds.upper_um.values.tolist())),
                       key=lambda e: (np.nan_to_num(e[0]), np.nan_to_num(e[1])))
        shape = (len(times), len(edges))
        out = {k: np.full(shape, np.nan) for k in ("data", "model", "background", "residual")}
        t_index = {t: i for i, t in enumerate(times.tolist())}
        c_index = {e: i for i, e in enumerate(edges)}
        for i in range(ds.sizes["point"]):
            key = (float(ds.lower_um.values[i]), float(ds.upper_um.values[i]))
            c = c_index.get(key)
            if c is None:  # a total: NaN edges
                c = 0
            for k in out:
                out[k][t_index[float(ds.time_s.values[i])], c] = float(ds[k].values[i])
        return xr.Dataset({k: (("time", "channel"), v) for k, v in out.items()},
                          coords={"time": times,
                                  "lower_um": ("channel", [e[0] for e in edges]),
                                  "upper_um": ("channel", [e[1] for e in edges])})

    def write(self, directory):
        """Writes fit.csv, the fitted projects and fit.json into directory as one set, as quon
        fit does: each a link through directory/.fit.current, put in place by one rename."""
        os.makedirs(directory, exist_ok=True)
        files = [("fit.csv", self.csv)]
        for _, file_name, text, tables in self._fitted:
            files.extend(tables)
            files.append((file_name, text))
        files.append(("fit.json", self._json_text))
        _core._write_set(str(directory), "fit", files)


def _free_texts(free):
    if free is None:
        return None
    if isinstance(free, str):
        return [free]
    if isinstance(free, Mapping):
        out = []
        for key, given in free.items():
            if given is None:
                out.append(str(key))
            elif isinstance(given, (int, float)):
                out.append(f"{key}={float(given)!r}")
            elif len(given) == 2:
                out.append(f"{key}:{float(given[0])!r}:{float(given[1])!r}")
            elif len(given) == 3:
                out.append(f"{key}={float(given[0])!r}:{float(given[1])!r}:{float(given[2])!r}")
            else:
                raise ValueError(f"free[{key!r}] is a start, (lower, upper) or "
                                 f"(start, lower, upper), not {given!r}")
        return out
    return [str(f) for f in free]


def _experiments(data, assignments):
    if data is None:
        return None
    if isinstance(data, (str, os.PathLike, Mapping)):
        data = [data]
    out = []
    for item in data:
        if isinstance(item, (str, os.PathLike)):
            out.append({"data": os.fspath(item)})
            continue
        if not isinstance(item, Mapping) or "data" not in item:
            raise TypeError("an experiment is a data path or a dict with 'data' (and 'set', "
                            "'own', 'column', 'zone', 'name', 'project')")
        e = {"data": os.fspath(item["data"])}
        for key in ("name", "column", "zone"):
            if item.get(key) is not None:
                e[key] = str(item[key])
        if item.get("project") is not None:
            e["project"] = os.fspath(item["project"])
        if item.get("set") is not None:
            e["set"] = assignments(item["set"])
        if item.get("own") is not None:
            own = item["own"]
            e["own"] = [own] if isinstance(own, str) else [str(k) for k in own]
        out.append(e)
    return out


def fit(project, data=None, free=None, *, log=None, noise=None, set=None, background=False,
        skip_nan=False, shape_factor=None, profile=None, bootstrap=0, seed=1, jobs=None,
        max_iterations=None, out=None):
    """Fits free keys of a project to measured data; what `quon fit` does, as a FitResult.

    project: a .toml path or a dict of the keyword structure; its [fit] table gives what the
             arguments leave out.
    data:    a path (quon's standard table, or a series of a total with its column named in a
             dict's 'column'), or a list of them, each a path or a dict {'data': path, 'set':
             {KEY: value}, 'own': [KEYS], 'column': ..., 'zone': ..., 'name': ...,
             'project': path} (a global fit: keys in 'own' are fitted per experiment, the rest
             shared).
    free:    {KEY: start | (lower, upper) | (start, lower, upper) | None} or a list of
             "KEY[=START][:LO:HI]"; any numeric key `set` takes.
    log:     keys fitted as logarithms (positive keys are by default).
    noise:   "relative[:R]", "absolute:A" or "counting:FLOW_L_MIN:SAMPLE_S".
    set:     {KEY: value} or ["KEY=VALUE"] for every experiment.
    background: fit a background per channel and experiment.
    profile: a key, a list of keys or "all": profile-likelihood intervals.
    bootstrap: replicates of a parametric bootstrap (seed fixes its draws).
    jobs:    threads for forward runs (None: one per core).
    out:     a directory to write fit.csv, fitted.toml and fit.json into.
    """
    from . import _assignments, _project_args  # the module's own argument forms

    args = _project_args(project, None)
    args.pop("sets")
    if profile is None:
        profile = []
    elif isinstance(profile, str):
        profile = [profile]
    raw = _core._fit(
        **args,
        experiments=_experiments(data, _assignments),
        free=_free_texts(free),
        log=None if log is None else ([log] if isinstance(log, str) else list(log)),
        noise=noise,
        sets=_assignments(set),
        background=bool(background),
        skip_nan=bool(skip_nan),
        shape_factor=0.0 if shape_factor is None else float(shape_factor),
        profile=list(profile),
        bootstrap=int(bootstrap),
        seed=int(seed),
        jobs=0 if jobs is None else int(jobs),
        max_iterations=0 if max_iterations is None else int(max_iterations),
        out_dir=os.fspath(out) if out is not None else os.getcwd(),
        command_line="quon.fit(...)",
    )
    result = FitResult(raw)
    if out is not None:
        result.write(out)
    return result
