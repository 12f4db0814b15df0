#!/usr/bin/env bash
# consumer.sh CMAKE BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER "EXTRA_FLAGS" with-tool|without-tool
# Installs BUILD_DIR into a temporary prefix, builds the consumer against it twice and runs
# it, then the installed kestio on what it wrote (or checks that no kestio was installed).
set -euo pipefail
cmake=$1 build=$2 source=$3 cc=$4 flags=$5 tool=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/kestio-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name kestIO.pc)
[ -n "$pc" ] || { echo "kestIO.pc was not installed" >&2; exit 1; }

echo "== pkg-config"
export PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
libdir=$(pkg-config --variable=libdir kestIO)
case $libdir in "$prefix"/*) ;; *) echo "kestIO.pc names $libdir, not the prefix" >&2; exit 1 ;; esac
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$source/consumer.c" -o "$work/by-pkgconfig" \
  $(pkg-config --cflags --libs kestIO)
LD_LIBRARY_PATH=$libdir "$work/by-pkgconfig" "$work/scan-pkgconfig"

echo "== find_package"
"$cmake" -S "$source" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
found=$(sed -n 's/^kestIO_DIR:PATH=//p' "$work/build/CMakeCache.txt")
case $found in "$prefix"/*) ;; *) echo "find_package took kestIO from $found" >&2; exit 1 ;; esac
"$cmake" --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/build/consumer" "$work/scan-cmake"

if [ "$tool" = without-tool ]; then
  [ ! -e "$prefix/bin/kestio" ] || { echo "kestio was installed from a build without it" >&2; exit 1; }
  exit 0
fi
echo "== installed kestio"
"$prefix/bin/kestio" check "$work/scan-cmake"
# from-dicom and view run from modules installed beside the tool: each gets as far as its input.
mkdir "$work/empty"
expect() {  # expect PATTERN COMMAND...: fails with status 2, saying PATTERN
  local pattern=$1 status=0
  shift
  "$@" 2>"$work/said" || status=$?
  [ "$status" -eq 2 ] && grep -q "$pattern" "$work/said" || { cat "$work/said" >&2; exit 1; }
}
expect "no PET image among 0 files\\|built without DICOM support" "$prefix/bin/kestio" from-dicom "$work/empty" "$work/none"
expect "none.kimg: missing" "$prefix/bin/kestio" view "$work/none"
