#!/bin/sh
# The shared library exports exactly the interface's functions, and its SONAME is versioned.
# usage: check_exports.sh LIBRARY EXPORTS_FILE
set -eu
lib=$1
want=$2
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ && $2 != "A" { print $3 }' | sort)
if [ "$got" != "$(sort "$want")" ]; then
  echo "exported symbols differ from $want:"
  printf '%s\n' "$got" | diff -u "$want" - || true
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkestIO.so.4.4.0" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports: $(printf '%s\n' "$got" | wc -l) names, SONAME $soname"
