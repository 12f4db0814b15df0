"""kestio.load against the C library's own KestRead loop and against nibabel, in one run.

    load_bench.py SCAN NII KESTREAD_LOOP [ROUNDS]

SCAN is a file set, NII the same voxels as an int16 NIfTI-1 file with a slope (`kestio to-nifti
SCAN NII`), KESTREAD_LOOP the program of kestread_loop.c. Each round times every way of loading
a few times, one way after the other, so that all of them see the same machine; the table
gives the medians over all rounds (the first pass of each way in a round is a warm-up and is
left out).
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np

import kestio

PASSES = 5  # per way and round, the first one left out


def timed(call):
    times = []
    for _ in range(PASSES):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1e3)
    return times[1:]


def c_loop(program, scan, mode):
    run = subprocess.run([program, scan, str(PASSES), mode], capture_output=True, text=True,
                         check=True)
    return [float(line) for line in run.stdout.split()][1:]


def main(scan, nii, program, rounds=5):
    import nibabel

    with kestio.open(scan) as img:
        shape = img.shape
        out = np.empty(shape, np.float32)
    # The usual Python path reads stored int16 values and scales them; a float32 file would be
    # mapped into memory and never read at all.
    stored = nibabel.load(nii).dataobj
    if stored.dtype != np.int16 or stored.slope == 1.0:
        sys.exit(f"{nii}: not int16 values with a slope")
    reused = kestio.open(scan)
    ways = {
        "C: KestRead loop, a new KestAlloc buffer per load (as kestio.load)":
            lambda: c_loop(program, scan, "fresh"),
        "C: KestRead loop, one buffer for every load":
            lambda: c_loop(program, scan, "reuse"),
        "kestio.load(scan)": lambda: timed(lambda: kestio.load(scan)),
        "kestio: img.read(out=array), one array for every read":
            lambda: timed(lambda: reused.read(out=out)),
        "kestio.load(scan, threads=1), the calling thread alone":
            lambda: timed(lambda: kestio.load(scan, threads=1)),
        "nibabel: load(nii).get_fdata(dtype=np.float32)":
            lambda: timed(lambda: nibabel.load(nii).get_fdata(dtype=np.float32)),
        "nibabel: load(nii).get_fdata() (float64, its default)":
            lambda: timed(lambda: nibabel.load(nii).get_fdata()),
    }
    samples = {name: [] for name in ways}
    for _ in range(int(rounds)):
        for name, way in ways.items():
            samples[name].extend(way())
    reused.close()
    medians = {name: statistics.median(times) for name, times in samples.items()}

    frames, planes, rows, columns = shape
    print(f"{scan}: {columns} x {rows} pixels, {planes} planes, {frames} frames "
          f"({frames * planes * rows * columns / 1e6:.1f} M voxels); "
          f"{rounds} rounds of {PASSES - 1} timed passes each; kestio reads on "
          f"{min(frames, len(os.sched_getaffinity(0)), 8)} threads")
    width = max(len(name) for name in ways)
    print(f"{'way':<{width}}  median (ms)  spread (ms)")
    for name, times in samples.items():
        spread = f"{min(times):.1f} .. {max(times):.1f}"
        print(f"{name:<{width}}  {medians[name]:11.1f}  {spread}")
    names = list(ways)
    load = medians[names[2]]
    alone = medians[names[4]]
    print()
    print(f"kestio.load / C loop with a new buffer    {load / medians[names[0]]:.2f}")
    print(f"kestio.load / C loop with one buffer      {load / medians[names[1]]:.2f}")
    print(f"img.read(out=) / C loop with one buffer   {medians[names[3]] / medians[names[1]]:.2f}")
    print(f"nibabel float32 / kestio.load             {medians[names[5]] / load:.2f}")
    print(f"nibabel float64 / kestio.load             {medians[names[6]] / load:.2f}")
    print(f"one thread: kestio.load / C loop (new)    {alone / medians[names[0]]:.2f}")
    print(f"one thread: nibabel float32 / kestio.load {medians[names[5]] / alone:.2f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
