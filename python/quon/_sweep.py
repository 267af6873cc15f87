"""quon.sweep: one base project over many variants, through the same sweep directory as
`quon sweep` (cases.csv, case-NNNNN/, sweep-summary.csv, sweep.nc), so the files are the same
byte for byte whichever runs the cases: threads of this process or a Dask cluster."""

import math
import numbers
import os
import shutil
import tempfile
import warnings

from . import _core
from ._core import QuonWarning


def _value_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        if not math.isfinite(value):
            raise ValueError(f"a varied value must be finite, not {value!r}")
        return repr(float(value))  # the shortest text that reads back as the same double
    if isinstance(value, str):
        return value
    raise TypeError(f"a varied value must be a number, bool or string, not {value!r}")


def _case_task(directory, index):
    """One case, run where the scheduler puts it; the directory must be reachable there."""
    return _core._sweep_case(directory, index)


def sweep(base, vary, client=None, *, out=None, sample=None, seed=0, correlate=None,
          every_s=None, netcdf=False, jobs=None, accuracy_sample=None, threshold_percent=1.0):
    """Runs the project file `base` over the cases of `vary` and returns one xarray Dataset
    with a `case` dimension (the contents of sweep.nc).

    vary: {KEY: LIST}, a LIST being a --vary text ("0.5,1,2", "lin:LO:HI:N", "log:LO:HI:N") or a
    sequence of values (numbers, bools, strings). Several keys form the full grid; with
    sample="latin:N" (or an int N) a Latin-hypercube sample of N cases seeded by `seed`; with
    sample="monte-carlo:N", N independent draws, a LIST then also a distribution
    ("normal:MEAN:SD", "lognormal:GM:GSD", "uniform:LO:HI", "triangular:LO:MODE:HI", each with
    optional truncating bounds ":LOWER:UPPER"), and the Dataset also holds the percentiles and
    rank correlations of `quon collect`.
    correlate: with a Monte Carlo sample, {(KEY1, KEY2): RHO}, the rank correlations imposed by
    the Iman-Conover method, as `--correlate KEY1,KEY2=RHO`.
    out: the sweep directory (kept, and picked up again when the same sweep is asked for);
    None: a temporary one, removed once the Dataset is loaded.
    client: a dask.distributed.Client; each case is then one task on its cluster (the
    directory must be shared with its workers). Without one, `jobs` threads (default: one per
    core) run the cases here. Cases that are refused or fail are NaN, with their status in the
    Dataset's `status` and in cases-status.csv.
    accuracy_sample: K, after the cases estimate the grid and step errors of K cases spread over
    the sweep, here on `jobs` threads, as `quon sweep --accuracy-sample K` (DIR/accuracy.csv and
    accuracy.txt); the text is the Dataset's attribute `accuracy_table`, and a case the estimate
    refuses is a QuonWarning. threshold_percent flags errors above it, as in quon.run.
    """
    try:
        import xarray
    except ImportError as e:
        raise ImportError("quon.sweep returns an xarray.Dataset: install xarray") from e
    if not _core.netcdf_available():
        raise RuntimeError("quon.sweep returns sweep.nc, which needs netCDF: " +
                           _core.netcdf_unavailable_reason())
    if not isinstance(vary, dict) or not vary:
        raise ValueError("vary must be a dict {KEY: LIST} with at least one key")
    axes = []
    for key, values in vary.items():
        if isinstance(values, str):
            axes.append((str(key), values))
        else:
            axes.append((str(key), [_value_text(v) for v in values]))
    if sample is None:
        sample_text = ""
    elif isinstance(sample, numbers.Integral) and not isinstance(sample, bool):
        if sample < 1:
            raise ValueError("a Latin-hypercube sample needs at least one case")
        sample_text = "latin:%d" % int(sample)
    elif isinstance(sample, str) and (sample.startswith("latin:") or
                                      sample.startswith("monte-carlo:")):
        sample_text = sample
    else:
        raise ValueError(f"sample must be latin:N, monte-carlo:N or a number of cases, not "
                         f"{sample!r}")
    if correlate is None:
        correlate = {}
    if not isinstance(correlate, dict):
        raise ValueError("correlate must be a dict {(KEY1, KEY2): RHO}")
    correlations = []
    for pair, rho in correlate.items():
        if not (isinstance(pair, tuple) and len(pair) == 2) or isinstance(rho, bool) or \
                not isinstance(rho, numbers.Real):
            raise ValueError(f"correlate takes {{(KEY1, KEY2): RHO}}, not {pair!r}: {rho!r}")
        correlations.append("%s,%s=%s" % (pair[0], pair[1], repr(float(rho))))
    if accuracy_sample is not None and (isinstance(accuracy_sample, bool) or
                                        not isinstance(accuracy_sample, numbers.Integral) or
                                        accuracy_sample < 1):
        raise ValueError(f"accuracy_sample must be a number of cases of at least 1, not "
                         f"{accuracy_sample!r}")
    if not (isinstance(threshold_percent, numbers.Real) and 0 < threshold_percent < math.inf):
        raise ValueError(f"threshold_percent must be above 0, not {threshold_percent!r}")
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral)
                             or jobs < 1):
        raise ValueError(f"jobs must be a number of threads of at least 1, not {jobs!r}")
    if every_s is not None and not (isinstance(every_s, numbers.Real) and
                                    not isinstance(every_s, bool) and 0 < every_s < math.inf):
        raise ValueError(f"every_s must be a number of seconds above 0, not {every_s!r}")
    threads = int(jobs or os.cpu_count() or 1)
    keys, values = _core._sweep_plan(axes, sample_text, int(seed), correlations)
    texts = ["%s=%s" % (k, v) for k, v in axes if isinstance(v, str)]

    base = os.path.abspath(os.fspath(base))
    _core.Simulation(path=base)  # a refused base raises ProjectError here, once
    temporary = out is None
    directory = tempfile.mkdtemp(prefix="quon-sweep-") if temporary else os.path.abspath(out)
    try:
        _core._sweep_prepare(directory, base, keys, values,
                             -1.0 if every_s is None else float(every_s), bool(netcdf),
                             threads if client is None else 0, sample_text, int(seed), texts,
                             correlations)
        if client is None:
            _core._sweep_local(directory, threads)
        else:
            futures = client.map(_case_task, [directory] * len(values), range(len(values)),
                                 pure=False)
            client.gather(futures)
        _core._sweep_collect(directory)
        table = None
        if accuracy_sample is not None:
            table, refused = _core._sweep_accuracy(directory, int(accuracy_sample),
                                                   float(threshold_percent), threads)
            for text in refused:
                warnings.warn(text, QuonWarning, stacklevel=2)
        with xarray.open_dataset(os.path.join(directory, "sweep.nc")) as ds:
            ds = ds.load()
        if table is not None:
            ds.attrs["accuracy_table"] = table
        return ds
    finally:
        if temporary:
            shutil.rmtree(directory, ignore_errors=True)
