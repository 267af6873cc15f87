"""Coagulation of an indoor aerosol with deposition and ventilation, from Python.

    import quon
    ds = quon.run("examples/room.toml", every_s=60)          # an xarray.Dataset
    ds.total_number_cm3.plot()

    sim = quon.Simulation("examples/room.toml", set={"ventilation.air_changes_per_h": 2})
    sim.advance(600)                                          # whole steps up to t = 600 s
    sim.set_air_changes_per_h(6)                              # from the next step on
    sim.advance(600)
    sim.summary["number_cm3"], sim.number_cm3, sim.diameter_um

A project is a path to a ".qprj" or ".toml" file, or a dict with the keyword project's structure
(its tables as dicts, "source" and "filter" as lists of dicts). `set` overrides keys as --set
does: a dict {"KEY": value} or a list of "KEY=VALUE" strings.

Refused projects raise ProjectError (file, line, message); a bad `set` key raises ValueError.
Plausibility warnings are QuonWarning warnings; the run log and the reports go to the logger
"quon" (logging), never to the process's streams.
"""

import json
import logging
import math
import numbers
import os
import types
from collections.abc import Mapping

from ._core import ProjectError, QuonWarning
from . import _core
from ._sweep import sweep
from ._fit import FitResult, fit

__version__ = _core.version

__all__ = ["run", "Simulation", "sweep", "fit", "FitResult", "ProjectError", "QuonWarning"]


def __getattr__(name):
    # quon.netcdf_available: looked up when asked, since finding out loads the netCDF writer.
    if name == "netcdf_available":
        return _core.netcdf_available()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# A library's logger: silent until the application configures logging.
logging.getLogger("quon").addHandler(logging.NullHandler())

try:
    import xarray as _xarray
except ImportError:  # the plain result object stands in for a Dataset
    _xarray = None


# ---- Projects and settings -------------------------------------------------------------------

_BARE_KEY = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


def _toml_key(key):
    key = str(key)
    if key and set(key) <= _BARE_KEY:
        return key
    return _toml_string(key)


def _toml_string(text):
    # A JSON string is a TOML basic string, except that TOML wants DEL escaped as well.
    return json.dumps(text, ensure_ascii=False).replace("\x7f", "\\u007F")


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        # repr is the shortest text that reads back as the same double; TOML reads nan and inf.
        return repr(float(value))
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, Mapping):
        return "{" + ", ".join(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)) or _is_array(value):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"a project value must be a number, string, list or dict, not {value!r}")


def _is_array(value):
    return hasattr(value, "tolist") and hasattr(value, "shape")


def _is_table_list(value):
    return isinstance(value, (list, tuple)) and value and all(isinstance(v, Mapping) for v in value)


def project_text(project):
    """The TOML text of a keyword project given as a dict (format = 1 added when missing)."""
    lines = [f"format = {_toml_value(project.get('format', 1))}"]
    tables = []
    for key, value in project.items():
        if key == "format":
            continue
        if isinstance(value, Mapping) or _is_table_list(value):
            tables.append((key, value))
        else:
            lines.append(f"{_toml_key(key)} = {_toml_value(value)}")
    for key, value in tables:
        for table, header in (
            [(value, f"[{_toml_key(key)}]")]
            if isinstance(value, Mapping)
            else [(v, f"[[{_toml_key(key)}]]") for v in value]
        ):
            lines.append("")
            lines.append(header)
            lines.extend(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in table.items())
    return "\n".join(lines) + "\n"


def _set_value(value):
    # A string goes as typed after "=" on the command line; other values in TOML form.
    return value if isinstance(value, str) else _toml_value(value)


def _assignments(set):
    if set is None:
        return []
    if isinstance(set, str):
        return [set]
    if isinstance(set, Mapping):
        return [f"{key}={_set_value(value)}" for key, value in set.items()]
    out = []
    for item in set:
        if not isinstance(item, str):
            raise TypeError(f"set takes a dict or a list of 'KEY=VALUE' strings, not {item!r}")
        out.append(item)
    return out


def _project_args(project, set):
    """The arguments of _core.run and _core.Simulation for a project and its settings."""
    sets = _assignments(set)
    if isinstance(project, Mapping):
        return dict(text=project_text(project), name="<dict>", base_dir=os.getcwd(), sets=sets)
    if isinstance(project, (str, os.PathLike)):
        return dict(path=os.fspath(project), sets=sets)
    raise TypeError(f"project must be a path or a dict, not {type(project).__name__}")


def _every(every_s):
    if every_s is None:
        return -1.0
    every_s = float(every_s)
    if not 0 <= every_s < math.inf:
        raise ValueError(f"every_s = {every_s!r} is not allowed; it must be 0 or above, finite")
    return every_s


def _call_text(function, project, every_s, set):
    args = [repr(os.fspath(project)) if not isinstance(project, Mapping) else "{...}"]
    if every_s is not None:
        args.append(f"every_s={every_s!r}")
    if set is not None:
        args.append(f"set={set!r}")
    return f"quon.{function}({', '.join(args)})"


# ---- Results ---------------------------------------------------------------------------------


def _dataset(data, command_line):
    """The series as an xarray.Dataset laid out as the netCDF file, or a plain object."""
    attrs = dict(data["attrs"])
    attrs["command_line"] = command_line  # the Python call, in the file's place
    variables = [(name, dims, values, dict(var_attrs))
                 for name, dims, values, var_attrs in data["variables"]]
    if _xarray is None:
        return _plain(variables, attrs)

    # As xarray opens the netCDF file: a variable named after a dimension or named in another's
    # "coordinates" is a coordinate, and "_FillValue" and "coordinates" go to the encoding.
    dimension_names = {name for name, _ in data["dims"]}
    coordinate_names = set(dimension_names)
    for _, _, _, var_attrs in variables:
        coordinate_names.update(var_attrs.get("coordinates", "").split())
    coords, data_vars = {}, {}
    for name, dims, values, var_attrs in variables:
        encoding = {k: var_attrs.pop(k) for k in ("_FillValue", "coordinates") if k in var_attrs}
        var = _xarray.Variable(dims, values, var_attrs, encoding=encoding)
        (coords if name in coordinate_names else data_vars)[name] = var
    return _xarray.Dataset(data_vars, coords=coords, attrs=attrs)


def _plain(variables, attrs):
    result = types.SimpleNamespace()
    result.attrs = attrs
    result.variable_attrs = {}
    result.dims = {}
    for name, dims, values, var_attrs in variables:
        setattr(result, name, values)
        result.variable_attrs[name] = {k: v for k, v in var_attrs.items()
                                       if k not in ("_FillValue", "coordinates")}
        result.dims[name] = dims
    result.data_vars = list(result.dims)
    return result


# ---- The face --------------------------------------------------------------------------------


def _exposure(exposure):
    return -1 if exposure is None else int(bool(exposure))


def run(project, every_s=None, set=None, accuracy=False, threshold_percent=1.0, exposure=None):
    """Runs a project to its end and returns its series.

    project: path to a ".qprj"/".toml" file, or a dict of the keyword structure.
    every_s: seconds between output rows (rounded to whole steps); None: the project's own
             (time.output_every_s), 0: the start and the end only.
    set:     overrides, {"KEY": value} or ["KEY=VALUE", ...], as --set.
    accuracy: also estimate the grid and step errors from five refined runs (as
             quon check --accuracy): attrs["accuracy"] holds the JSON of BASE.run.json,
             attrs["accuracy_table"] the printed table; threshold_percent flags above it.
    exposure: True measures exposure from every step (the peak, time-weighted average, highest
             rolling average and integral of each zone, the building and each occupant, and the
             occupants' doses: the variables over the dimension subject, as in BASE.nc), also
             where the project does not ask for it; False never; None as the project asks.

    Returns an xarray.Dataset with the variables, units and attributes of the netCDF output
    (dimensions time and bin), or without xarray an object with the same names as numpy arrays.
    """
    data = _core.run(
        **_project_args(project, set),
        every_s=_every(every_s),
        accuracy=bool(accuracy),
        threshold_percent=float(threshold_percent),
        exposure=_exposure(exposure),
    )
    result = _dataset(data, _call_text("run", project, every_s, set))
    if accuracy:
        # The estimate as BASE.run.json holds it, and the table quon check --accuracy prints.
        result.attrs["accuracy"] = data["accuracy"]
        result.attrs["accuracy_table"] = data["accuracy_table"]
    return result


class Simulation(_core.Simulation):
    """One run under step-by-step control.

    advance(seconds) takes whole steps up to the step count the program's rule gives for
    clock_s + seconds, clock_s being the time the advances so far asked for (so pieces that are
    not whole steps add up without drift); advance_to(t) does so for the absolute time t. Both
    stop at the planned count. set_air_changes_per_h, set_source_rate and set_filter_on take
    effect from the next step. time_s (completed steps times the step), number_cm3 (a new
    array), diameter_um (a read-only view) and summary (the summary columns by their CSV names)
    show the state now; finish() ends the run and returns every output row as run() does.
    """

    def __init__(self, project, set=None, every_s=None, exposure=None):
        super().__init__(**_project_args(project, set), every_s=_every(every_s),
                         exposure=_exposure(exposure))
        self._command_line = _call_text("Simulation", project, every_s, set)

    def finish(self):
        """Ends the run (the last row recorded) and returns its series like run()."""
        self._finish()
        return _dataset(self._series_data(), self._command_line)
