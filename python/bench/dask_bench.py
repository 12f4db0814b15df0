"""Per-frame means of 12 sets: kestio.to_dask on a LocalCluster of 4 worker processes against the
serial loop of kestio.load and numpy.

    dask_bench.py DIR [ROUNDS] [SIZE]

Writes DIR/SIZE-NN, 12 sets of SIZE (demo: 128 x 128 pixels, 47 planes, 24 frames, as the demo
study; large: 256 x 256 pixels, 64 planes, 24 frames) unless they are there. The cluster is started once (its start is timed apart); every round computes
both ways, one after the other, and the results are compared.
"""

import os
import sys
import time

import numpy as np

import kestio
from medians import table

SETS = 12
SHAPES = {"demo": (24, 47, 128, 128), "large": (24, 64, 256, 256)}


def make(directory, size):
    names = [os.path.join(directory, f"{size}-{i:02d}") for i in range(SETS)]
    for i, name in enumerate(names):
        if not os.path.exists(name + ".kimg"):
            rng = np.random.default_rng(i)
            kestio.save(name, rng.uniform(0.0, 1000.0, SHAPES[size]).astype(np.float32))
    return names


def serial(names, threads):
    return [kestio.load(name, threads=threads).mean(axis=(1, 2, 3)) for name in names]


def main(directory, rounds=5, size="demo"):
    from dask.distributed import Client, LocalCluster

    names = make(directory, size)
    SHAPE = SHAPES[size]  # noqa: N806
    start = time.perf_counter()
    cluster = LocalCluster(n_workers=4, threads_per_worker=1, dashboard_address=None)
    client = Client(cluster)
    started = time.perf_counter() - start
    ways = {
        "serial loop: load(name, threads=1).mean(axis=(1, 2, 3))": lambda: serial(names, 1),
        "serial loop: load(name).mean(...), load on up to 8 threads": lambda: serial(names, None),
        "to_dask(name).mean(axis=(1, 2, 3)) on 4 worker processes": lambda: client.compute(
            [kestio.to_dask(name).mean(axis=(1, 2, 3)) for name in names], sync=True),
    }
    times = {way: [] for way in ways}
    results = {}
    for _ in range(int(rounds) + 1):  # the first round warms the page cache and the workers
        for way, call in ways.items():
            begin = time.perf_counter()
            results[way] = call()
            times[way].append((time.perf_counter() - begin) * 1e3)
    client.close()
    cluster.close()
    first, *others = results.values()
    for other in others:
        np.testing.assert_allclose(np.asarray(other), np.asarray(first), rtol=1e-6)
    print(f"{SETS} sets of {' x '.join(map(str, SHAPE[::-1]))} "
          f"({SETS * np.prod(SHAPE) * 2 / 2**20:.0f} MiB stored); cluster started in "
          f"{started:.2f} s; {rounds} rounds after a warm-up; {os.cpu_count()} cores")
    table({way: samples[1:] for way, samples in times.items()}, "the serial loop")


if __name__ == "__main__":
    main(*sys.argv[1:])
