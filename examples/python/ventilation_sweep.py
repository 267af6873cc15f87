"""Three ventilation rates of the room example in one dataset: the runs concatenated over a new
dimension air_changes_per_h, then the number left after the hour and the half-life of each.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/ventilation_sweep.py [-o sweep.nc]
"""

import argparse
import os

import numpy as np
import xarray as xr

import quon

HERE = os.path.dirname(os.path.abspath(__file__))
RATES_PER_H = [0.5, 2.0, 6.0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", help="also write the dataset as a netCDF file")
    args = parser.parse_args()

    project = os.path.normpath(os.path.join(HERE, "..", "room.toml"))
    runs = [quon.run(project, every_s=60, set={"ventilation.air_changes_per_h": rate})
            for rate in RATES_PER_H]
    rates = xr.DataArray(RATES_PER_H, dims="air_changes_per_h",
                         attrs={"units": "h-1", "long_name": "air changes per hour"})
    # The variables over time get the new dimension; time_s and the grid are the same in every
    # run and stay single, as do the attributes the runs share (command_line differs: dropped).
    over_time = [name for name in runs[0].data_vars if "time" in runs[0][name].dims]
    sweep = xr.concat(runs, dim=rates, data_vars=over_time, coords="minimal",
                      compat="override", combine_attrs="drop_conflicts")
    sweep = sweep.assign_coords(air_changes_per_h=rates)
    print(sweep[["total_number_cm3", "exhausted_number_cm3"]])

    print("\nair changes/h  number after 1 h (cm-3)  exhausted (cm-3)  half-life (min)")
    for rate in RATES_PER_H:
        run = sweep.sel(air_changes_per_h=rate)
        number = run.total_number_cm3.values
        half = run.time_s.values[np.argmax(number <= number[0] / 2)] / 60
        print(f"{rate:13.1f}  {number[-1]:23.4g}  {float(run.exhausted_number_cm3[-1]):16.4g}"
              f"  {half:15.0f}")
    if args.out:
        sweep.to_netcdf(args.out)
        print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
