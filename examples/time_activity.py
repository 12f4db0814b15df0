#!/usr/bin/python3
"""Time-activity curves of the demo study (scripts/demo.sh writes it as build/demo/scan).

Loads the study, draws two regions, a ball in the organ and a cylinder in the vessel, computes
each region's mean activity in every frame and plots it against the frame mid-times.

Usage: examples/time_activity.py [SCAN] [OUT.png]   (default build/demo/scan and
       build/demo/time_activity.png)
"""

import sys

import matplotlib

matplotlib.use("Agg")  # to a file, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kestio  # noqa: E402


def millimetres(img):
    """Each voxel's centre in mm from the centre of the volume: z, y, x, shaped as a frame."""
    _, planes, rows, columns = img.shape
    dx, dy, dz = img.voxel_size[:3]
    z, y, x = np.meshgrid((np.arange(planes) - (planes - 1) / 2) * dz,
                          (np.arange(rows) - (rows - 1) / 2) * dy,
                          (np.arange(columns) - (columns - 1) / 2) * dx, indexing="ij")
    return z, y, x


def main(scan="build/demo/scan", output="build/demo/time_activity.png"):
    with kestio.open(scan) as img:
        data = img.read()  # (frames, planes, y, x), Bq/cc
        minutes = img.frame_mid_s / 60.0
        unit = img.unit or "no unit"
        z, y, x = millimetres(img)
    regions = {
        # 12 mm around a point inside the organ, and the vessel's core along the axis.
        "organ": (x - 35) ** 2 + (y + 15) ** 2 + (z - 10) ** 2 <= 12 ** 2,
        "blood (vessel)": ((x + 30) ** 2 + (y - 10) ** 2 <= 5 ** 2) & (np.abs(z) <= 40),
    }
    curves = {name: data[:, mask].mean(axis=1) for name, mask in regions.items()}

    print(f"{scan}: {data.shape[0]} frames of {data.shape[1]} planes, {unit}")
    print("frame  mid (min)  " + "  ".join(f"{name:>14}" for name in curves))
    for f, mid in enumerate(minutes):
        print(f"{f:5d}  {mid:9.2f}  " + "  ".join(f"{curve[f]:14.1f}" for curve in curves.values()))

    figure, axes = plt.subplots(figsize=(7, 4), dpi=100)
    for (name, curve), mask in zip(curves.items(), regions.values()):
        axes.plot(minutes, curve, marker="o", markersize=3,
                  label=f"{name}, {int(mask.sum())} voxels")
    axes.set_xlabel("time after injection (min), frame mid-times")
    axes.set_ylabel(f"mean activity ({unit})")
    axes.set_title("Time-activity curves of the demo study")
    axes.grid(alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(output)
    print(f"plot: {output}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
