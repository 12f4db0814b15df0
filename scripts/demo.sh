#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build the library, the kestio tool
# and the Python package, and run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
cmake --build build/release --target write_read kestio _kestio
mkdir -p build/demo
build/release/examples/write_read build/demo/scan
echo "the tool: build/release/tools/kestio; the Python package: PYTHONPATH=build/release/python /usr/bin/python3"
