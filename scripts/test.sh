#!/usr/bin/env bash
# Every test on a fresh machine: install what is missing, then the plain build and the
# sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer), each with its
# whole suite, the plain build's programs under valgrind, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

echo "== format"
git ls-files -- 'source/*.cpp' 'source/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'tools/*.cpp' 'tools/*.hpp' \
  'fuzz/*.cpp' 'fuzz/*.hpp' 'bench/*.cpp' 'python/*.cpp' | xargs -r clang-format --dry-run --Werror

echo "== plain build"
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain
ctest --test-dir build/plain --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON >/dev/null
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== valgrind"
scripts/valgrind.sh build/plain

echo "== fuzzing"
fuzz/run.sh ci
