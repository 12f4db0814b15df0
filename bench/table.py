"""Prints a benchmark run's medians as a table: the pass's time, its measure's, their ratio."""
import json
import sys

# The goal of each row, by the start of its name.
TARGETS = {
    "write+read/FLOAT32": "<= 0.90 (AVX2), <= 1.00 without",
    "read/INT16_STORED": "<= 1.05",
    "read/INT16_COMMON": "<= 1.20",
    "small/whole/write/FLOAT32/8x8": "<= 2.0 of convert + fwrite",
    "small/whole/read/FLOAT32/8x8": "<= 1.9 of fread + scale",
    "small/": "<= 1.5 of sequential stdio",
    "disk/write/FLOAT32/512x512x100x4/disk": "<= 1.3 of write(2)",
    "disk/write/FLOAT32/512x512x100x4/tmpfs": "<= 1.35 of write(2)",
    "info/": "<= 0.5 of fprintf/strtof",
    "to-nifti/gz/demo/one-core": "<= 0.67 of nibabel",
    "to-nifti/gz/demo": "<= 0.33 of nibabel",
    "check/": "<= 1.25 of dd",
    "mosaic/": "<= 0.5 of the earlier mosaic's time",
    "from-dicom/": "<= 0.7 of dcm2niix",
    "stats/labels-100/vs-one-pass": "<= 2 of one pass",
}

MEASURES = {"floor": "floor", "peer": "nibabel", "dd": "dd", "dcm2niix": "dcm2niix",
            "pass": "one pass (read)", "whole": "stats, whole image",
            "check": "kestio check",
            "write": "write(2) 1 MiB"}


def target(name):
    for start, goal in TARGETS.items():
        if name.startswith(start):
            return goal
    return ""


def main(path):
    with open(path) as f:
        results = json.load(f)
    context = results["context"]
    medians = [b for b in results["benchmarks"] if b.get("aggregate_name") == "median"]
    def aggregate(kind):
        return {b["run_name"].split("/iterations")[0]: b for b in results["benchmarks"]
                if b.get("aggregate_name") == kind}
    spread, low, high = aggregate("cv"), aggregate("min"), aggregate("max")
    print(f"kestIO pixel loops: {context.get('kestIO pixel loops', '?')}; "
          f"{context.get('num_cpus')} x {context.get('mhz_per_cpu')} MHz; "
          f"medians of {medians[0]['repetitions'] if medians else 0} repetitions")
    print()
    print("| pass | kestIO (ms) | measure | measure (ms) | ratio | range | cv "
          "| heap beyond caller (KiB) | target |")
    print("|---|---|---|---|---|---|---|---|---|")
    for b in medians:
        name = b["run_name"].split("/iterations")[0]
        key = next((k for k in MEASURES if f"vs_{k}" in b), None)
        if key is None:
            continue
        cv = spread.get(name, {}).get(f"vs_{key}", 0.0)
        lo = low.get(name, {}).get(f"vs_{key}", 0.0)
        hi = high.get(name, {}).get(f"vs_{key}", 0.0)
        heap = (f"{b['heap_KiB']:.0f} of a {b['plane_KiB']:g} KiB plane"
                if "heap_KiB" in b else "")
        label = f" ({b['label']})" if b.get("label") else ""
        print(f"| {name}{label} | {b['real_time']:.1f} | {MEASURES[key]} | {b[f'{key}_ms']:.1f} "
              f"| {b[f'vs_{key}']:.2f} | {lo:.2f}–{hi:.2f} | {100 * cv:.0f}% | {heap} "
              f"| {target(name)} |")


if __name__ == "__main__":
    main(sys.argv[1])
