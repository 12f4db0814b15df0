#!/usr/bin/env bash
# The plain build's test programs under valgrind's memcheck: any memory error or leak fails.
#   scripts/valgrind.sh [BUILD_DIR]        (default build/plain, configured and built if needed)
# Each GoogleTest program runs whole under one valgrind, the fuzz targets over their corpora and
# crashers, the example over a file set of its own; KEST_VALGRIND_JOBS of them at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
jobs=${KEST_VALGRIND_JOBS:-$(nproc)}
command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/deps.sh test)" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null

logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One line per run: a name and its command.
{
  find "$build/tests" -name '*_test' -type f -executable | sort | while read -r exe; do
    echo "$(basename "$exe") $exe"
  done
  for exe in "$build"/fuzz/*_fuzzer; do
    [ -x "$exe" ] || continue
    t=$(basename "$exe" _fuzzer)
    echo "fuzz.$t $exe fuzz/corpus/$t fuzz/crashers/$t"
  done
  [ -x "$build/examples/write_read" ] && echo "example.write_read $build/examples/write_read $scratch/scan"
} >"$logs/runs"

run_one() {
  local name=$1
  shift
  if valgrind --error-exitcode=99 \
      --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --log-file="$logs/$name.valgrind" \
      "$@" >"$logs/$name.out" 2>&1; then
    echo "ok      $name"
  else
    echo "FAILED  $name (exit $?): $logs/$name.valgrind, $logs/$name.out"
    return 1
  fi
}
export -f run_one
export logs

start=$SECONDS
status=0
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$logs/runs" || status=1
runs=$(wc -l <"$logs/runs")
errors=$(cat "$logs"/*.valgrind | grep -c 'ERROR SUMMARY: [1-9]' || true)
clean=$(cat "$logs"/*.valgrind | grep -c 'ERROR SUMMARY: 0 errors' || true)
processes=$(cat "$logs"/*.valgrind | grep -c 'HEAP SUMMARY' || true)
freed=$(cat "$logs"/*.valgrind | grep -c 'All heap blocks were freed' || true)
echo "valgrind: $runs programs ($processes processes) in $((SECONDS - start)) s: $clean without" \
  "error, $errors with errors; $freed freed every heap block"
exit $status
