#!/usr/bin/env bash
# Every test on a fresh machine: install what is missing, then the format and static checks,
# the plain build and the sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer,
# LeakSanitizer), each with its whole suite, the library built alone, the plain build's
# programs under valgrind, and a bounded fuzzing run. Warnings are errors in every build here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/bids-validator.sh
jobs=$(nproc)

echo "== format"
git ls-files -- 'source/*.cpp' 'source/*.hpp' 'source/*.inc' 'tests/*.cpp' 'tests/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'tools/*.inc' 'fuzz/*.cpp' 'fuzz/*.hpp' 'bench/*.cpp' 'python/*.cpp' |
  xargs -r clang-format --dry-run --Werror

echo "== static checks"
# clang's view of the library's compilations: a configuration without the optional parts, in
# which no GCC-only flag appears. The checks and the findings that fail are in .clang-tidy.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tidy -G Ninja -DKEST_TESTS=OFF -DKEST_TOOLS=OFF \
  -DKEST_PYTHON=OFF --no-warn-unused-cli -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
tidy=0
run-clang-tidy-14 -p build/tidy -j "$jobs" -quiet "$PWD/source/.*\.cpp" >build/tidy/findings.log 2>&1 ||
  tidy=1
sed 's/\x1b\[[0-9;]*m//g' build/tidy/findings.log | grep -E '(warning|error): ' || true
[ "$tidy" = 0 ] || { echo "clang-tidy: findings that fail (build/tidy/findings.log)" >&2; exit 1; }
# The tool, the layer it shares with the Python package and the package's extension, with their
# own .clang-tidy: functions of at most 60 lines and cognitive complexity 25 fail there too.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tidy-tools -G Ninja -DKEST_TESTS=OFF \
  --no-warn-unused-cli -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
tidy=0
run-clang-tidy-14 -p build/tidy-tools -j "$jobs" -quiet \
  "$PWD/tools/.*\.cpp" \
  "$PWD/python/src/.*\.cpp" >build/tidy-tools/findings.log 2>&1 || tidy=1
sed 's/\x1b\[[0-9;]*m//g' build/tidy-tools/findings.log | grep -E 'error: ' || true
[ "$tidy" = 0 ] || {
  echo "clang-tidy: findings that fail (build/tidy-tools/findings.log)" >&2
  exit 1
}

echo "== plain build"
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build build/plain
ctest --test-dir build/plain --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON -DKEST_WERROR=ON \
  >/dev/null
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== the library alone"
# Without the optional parts, and with their packages hidden from CMake, the library, its
# header, its package files and its own tests need only libtirpc and GoogleTest; the package
# test installs it into a fresh prefix and builds a program against it.
cmake -S . -B build/alone -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_WERROR=ON \
  -DKEST_TOOLS=OFF -DKEST_PYTHON=OFF --no-warn-unused-cli \
  -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_NiftiIO=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Isal=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_DCMTK=ON >/dev/null
cmake --build build/alone
ctest --test-dir build/alone --output-on-failure -j "$jobs"

echo "== the parts that are off look for nothing"
# With the tool and the Python package off, none of their packages is searched for.
cmake -S . -B build/off -G Ninja -DKEST_TESTS=OFF -DKEST_TOOLS=OFF -DKEST_PYTHON=OFF >/dev/null
if grep -E '^(Python|pybind11|PNG|CLI11|nlohmann_json|NiftiIO|Isal|ZLIB|DCMTK)[A-Za-z0-9_]*:' \
  build/off/CMakeCache.txt; then
  echo "a part that is off looked for its packages (build/off/CMakeCache.txt)" >&2
  exit 1
fi

echo "== the tool without DCMTK"
# from-dicom then says what it lacks instead of reading DICOM.
cmake -S . -B build/nodicom -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_WERROR=ON -DKEST_TESTS=OFF \
  -DKEST_PYTHON=OFF -DCMAKE_DISABLE_FIND_PACKAGE_DCMTK=ON --no-warn-unused-cli >/dev/null
cmake --build build/nodicom --target kestio
status=0
build/nodicom/tools/kestio from-dicom in out 2>build/nodicom/said || status=$?
[ "$status" -eq 2 ] && grep -qx "kestio from-dicom: this kestio was built without DICOM \
support (DCMTK, Debian's libdcmtk-dev)" build/nodicom/said

echo "== valgrind"
scripts/valgrind.sh build/plain

echo "== fuzzing"
fuzz/run.sh ci
