"""A real run's netCDF file against its CSV files: quon run examples/room.qprj with --every 60
--format csv,netcdf, then xarray reads the netCDF file and every variable must equal the CSV.

    quon_run_netcdf_test.py QUON SOURCE_DIR

Exits with 77 (a skip for CTest) when numpy or xarray is missing.
"""

import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import xarray
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

NC_NAME = {"number_cm3": "total_number_cm3", "volume_um3_cm3": "total_volume_um3_cm3"}


def columns(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return {name: np.array([float(r[i]) if r[i] else math.nan for r in rows[1:]])
            for i, name in enumerate(rows[0])}


def main():
    quon, source = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(source, "examples", "room.qprj"), tmp)
        subprocess.run([quon, "run", "room.qprj", "--every", "60", "--format", "csv,netcdf",
                        "--quiet"], cwd=tmp, check=True)
        summary = columns(os.path.join(tmp, "room.summary.csv"))
        size = columns(os.path.join(tmp, "room.size.csv"))
        with xarray.open_dataset(os.path.join(tmp, "room.nc")) as ds:
            assert ds.sizes["time"] == 61 and ds.sizes["bin"] == 70, ds.sizes
            for name, values in summary.items():
                var = ds[NC_NAME.get(name, name)].values
                assert np.array_equal(var, values, equal_nan=True), name
                if name != "time_s":
                    assert ds[NC_NAME.get(name, name)].attrs.get("units"), name
            number = ds["number_cm3"].values
            assert np.array_equal(number.reshape(-1), size["number_cm3"]), "number per bin"
            assert np.array_equal(ds["diameter_um"].values, size["diameter_um"][:70])
            assert "room.qprj" in ds.attrs["project_file"]
            assert ds.attrs["project_text"].startswith("!"), "the whole project text"
            assert "quon run room.qprj" in ds.attrs["command_line"]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
