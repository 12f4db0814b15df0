"""kestio.load of a set with a large info file (many small planes) on several threads against
one thread, and how soon Ctrl-C ends each.

    info_load_bench.py DIR [ROUNDS]

Writes DIR/many (76 frames of 32767 planes of 2 x 2 pixels: an info file of about 114 MB)
unless it is there. Every round loads it both ways, one after the other; then SIGINT is sent
halfway through loads of each way and the time from the signal to KeyboardInterrupt is taken.
"""

import os
import signal
import statistics
import sys
import threading
import time

import numpy as np

import kestio

SHAPE = (76, 32767, 2, 2)


def make(directory):
    name = os.path.join(directory, "many")
    if not os.path.exists(name + ".kimg"):
        stored = np.arange(np.prod(SHAPE), dtype=np.int64).astype(np.int16).reshape(SHAPE)
        kestio.save(name, stored, factor=np.linspace(0.5, 2.0, SHAPE[0] * SHAPE[1]).reshape(
            SHAPE[:2]))
    return name


def interrupted(name, threads, after):
    """The time from a SIGINT sent `after` seconds into a load to its KeyboardInterrupt."""
    main = threading.main_thread().ident
    sent = []

    def send():
        sent.append(time.perf_counter())
        signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Timer(after, send)
    timer.start()
    try:
        kestio.load(name, threads=threads)
        time.sleep(10)
    except KeyboardInterrupt:
        caught = time.perf_counter()
    timer.join()
    return caught - sent[0]


def main(directory, rounds=7):
    name = make(directory)
    info = os.path.getsize(name + ".kinfo")
    ways = {"threads=1": 1, "threads=None (up to 8)": None}
    times = {way: [] for way in ways}
    one = kestio.load(name, threads=1)
    assert one.tobytes() == kestio.load(name).tobytes()
    for _ in range(int(rounds)):
        for way, threads in ways.items():
            start = time.perf_counter()
            kestio.load(name, threads=threads)
            times[way].append(time.perf_counter() - start)
    medians = {way: statistics.median(samples) for way, samples in times.items()}
    print(f"{name}: {' x '.join(map(str, SHAPE[::-1]))}, info file {info / 1e6:.0f} MB; "
          f"{rounds} rounds")
    print(f"{'way':<24}  median (s)  min .. max (s)  ratio to threads=1   Ctrl-C to exception (s)")
    for way, threads in ways.items():
        latency = [interrupted(name, threads, medians[way] / 2) for _ in range(3)]
        print(f"{way:<24}  {medians[way]:10.3f}  {min(times[way]):5.3f} .. {max(times[way]):5.3f}"
              f"  {medians[way] / medians['threads=1']:17.2f}   "
              f"{statistics.median(latency):.3f} (max {max(latency):.3f})")


if __name__ == "__main__":
    main(*sys.argv[1:])
