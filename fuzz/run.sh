#!/usr/bin/env bash
# Fuzzes every target for a bounded time, a few at a time, and fails on any finding.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]     (default 45 s; KEST_FUZZ_PARALLEL=2)
#   fuzz/run.sh ci [TARGET...]
# "ci" is the test command's run: a fixed seed and a fixed number of executions per target
# (about half a minute each), from the committed corpus alone, so that the same commit always
# explores the same inputs and a red run is one anybody can replay.
# A longer run by hand: fuzz/run.sh 3600 info_reader. New inputs go to build/fuzz/corpus/, so
# the committed corpus stays small; a finding leaves its input in build/fuzz/artifacts/<target>/:
# minimise it (<target>_fuzzer -minimize_crash=1 -runs=10000 FILE), fix the fault, and add it to
# fuzz/crashers/<target>/, which every build replays. The seeds come from
# build/plain/fuzz/make_seed_corpus fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
shift || true
fixed=0
if [ "$seconds" = ci ]; then
  fixed=1
  seconds=600  # a ceiling only: the run counts below end each target well before it
fi
# Executions per target in the fixed run.
declare -A fixed_runs=([header_decoder]=400000 [info_reader]=120000 [file_set_reader]=25000
  [plane_round_trip]=12000)
parallel=${KEST_FUZZ_PARALLEL:-2}
build=build/fuzz

# clang-14 is the packaged compiler (scripts/debian-packages.txt); plain clang where it is not.
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cc" ] && [ -n "$cxx" ] || { echo "fuzz: clang is not installed (scripts/deps.sh test)" >&2; exit 1; }
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEST_FUZZ=ON -DKEST_TESTS=OFF -DKEST_TOOLS=OFF -DKEST_WERROR=$([ "$fixed" = 1 ] && echo ON || echo OFF) \
  >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)" >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log"; echo "fuzz: the fuzzing build failed" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/*_fuzzer; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" _fuzzer)")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target built" >&2; exit 1; }

# One target: its scratch corpus first (libFuzzer adds new inputs to the first directory).
fuzz_one() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local dirs=("$build/corpus/$t" "fuzz/corpus/$t")
  [ -d "fuzz/crashers/$t" ] && dirs+=("fuzz/crashers/$t")
  local options=()
  [ -f "fuzz/$t.dict" ] && options+=("-dict=fuzz/$t.dict")
  if [ "$fixed" = 1 ]; then
    rm -rf "${build:?}/corpus/$t" && mkdir -p "$build/corpus/$t"
    options+=("-seed=1" "-runs=${fixed_runs[$t]:-20000}")
  fi
  # The library reports every refused input on the error stream: mask 2 keeps that out of the
  # log while libFuzzer and the sanitizers still report there.
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "${options[@]}" "${dirs[@]}" >"$build/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  rm -f "$build/artifacts/$t"/* 2>/dev/null || true
  fuzz_one "$t" &
  pids+=($!)
  names+=("$t")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FINDING; status=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/$t.log" | tail -1)
  printf 'fuzz %-18s %-8s %12s executions in %ss\n' "$t" "$result" "${execs:-?}" "${took:-<$seconds}"
  if [ "$result" != ok ]; then
    tail -n 40 "$build/$t.log"
    ls "$build/artifacts/$t"
  fi
done
exit $status
