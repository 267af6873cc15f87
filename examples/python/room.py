"""The room example (examples/room.toml) run from Python and plotted: the number, coagulated,
deposited and exhausted particles over the hour, and the size distribution every 15 minutes.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/room.py [-o room.png]
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")  # a PNG file, no window
import matplotlib.pyplot as plt  # noqa: E402

import quon  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--out", default="room.png", help="the PNG file (room.png)")
    args = parser.parse_args()

    ds = quon.run(os.path.normpath(os.path.join(HERE, "..", "room.toml")), every_s=60)
    minutes = ds.time_s / 60

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name, label in [
        ("total_number_cm3", "airborne"),
        ("coagulated_number_cm3", "lost to coagulation"),
        ("deposited_number_cm3", "deposited"),
        ("exhausted_number_cm3", "exhausted"),
    ]:
        left.plot(minutes, ds[name], label=label)
    left.set(xlabel="time (min)", ylabel="number (cm$^{-3}$)", yscale="log", ylim=(1e3, 2e6))
    left.legend()

    for t in range(0, ds.sizes["time"], 15):
        right.plot(ds.diameter_um, ds.dN_dlog10Dp_cm3.isel(time=t),
                   label=f"{float(minutes[t]):.0f} min")
    right.set(xlabel="diameter (µm)", ylabel="dN/dlog$_{10}$D$_p$ (cm$^{-3}$)", xscale="log",
              xlim=(0.01, 0.2))
    right.legend()
    fig.suptitle(f"{os.path.basename(ds.attrs['project_file'])}: {float(ds.total_number_cm3[0]):.3g} to "
                 f"{float(ds.total_number_cm3[-1]):.3g} particles per cm$^3$ in an hour")
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
