"""Prints kestIO_bench's medians as a table: kestIO's time, the floor's, their ratio."""
import json
import sys

TARGETS = {
    "write+read/FLOAT32": "<= 0.90 (AVX2), <= 1.00 without",
    "read/INT16_STORED": "<= 1.05",
    "read/INT16_COMMON": "<= 1.20",
}


def main(path):
    with open(path) as f:
        results = json.load(f)
    context = results["context"]
    medians = [b for b in results["benchmarks"] if b.get("aggregate_name") == "median"]
    spread = {b["run_name"].split("/iterations")[0]: b for b in results["benchmarks"] if b.get("aggregate_name") == "cv"}
    print(f"kestIO pixel loops: {context.get('kestIO pixel loops', '?')}; "
          f"{context.get('num_cpus')} x {context.get('mhz_per_cpu')} MHz; "
          f"medians of {medians[0]['repetitions'] if medians else 0} repetitions")
    print()
    print("| pass | kestIO (ms) | floor (ms) | kestIO / floor | cv | heap beyond caller (KiB) | target |")
    print("|---|---|---|---|---|---|---|")
    for b in medians:
        name = b["run_name"].split("/iterations")[0]
        case = name.rsplit("/", 1)[0]
        cv = spread.get(name, {}).get("vs_floor", 0.0)
        print(f"| {name} | {b['real_time']:.1f} | {b['floor_ms']:.1f} | {b['vs_floor']:.2f} "
              f"| {100 * cv:.0f}% | {b['heap_KiB']:.0f} of a {b['plane_KiB']:.0f} KiB plane "
              f"| {TARGETS.get(case, '')} |")


if __name__ == "__main__":
    main(sys.argv[1])
