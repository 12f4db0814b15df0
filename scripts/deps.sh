#!/usr/bin/env bash
# Installs the Debian packages that are missing, and nothing else: "build" (default) or "test".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kind=${1:-build}
case $kind in
  build) pattern='^build ' ;;
  test) pattern='^(build|test) ' ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac
missing=()
while read -r _ package; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done < <(grep -E "$pattern" "$here/debian-packages.txt")
# npm builds kestio view's page. It is not in the list because a machine may have Node.js from
# elsewhere, whose npm Debian's npm package would conflict with: Debian's only where none is.
command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
