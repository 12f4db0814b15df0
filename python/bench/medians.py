"""The table the Python benchmarks print: per way its median, range and ratio to the first way."""

import statistics


def table(times, yardstick):
    """times: {way: [milliseconds]}, the first way the one the others are divided by."""
    floor = statistics.median(next(iter(times.values())))
    width = max(map(len, times))
    print(f"{'way':<{width}}  median (ms)  min .. max (ms)  ratio to {yardstick}")
    for way, samples in times.items():
        median = statistics.median(samples)
        print(f"{way:<{width}}  {median:11.2f}  {min(samples):7.2f} .. {max(samples):7.2f}"
              f"  {median / floor:6.2f}")
