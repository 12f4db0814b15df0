#!/usr/bin/env bash
# The official BIDS validator for the to-bids test: npm's bids-validator 1.15.0 and what it
# needs, at the versions and checksums of scripts/bids-validator/package-lock.json (npm ci
# refuses a package whose checksum differs), installed once into build/npm. Where no npm is
# on the machine, Debian's nodejs and npm first. Never fatal: without the validator its test
# is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
prefix=build/npm
if cmp -s scripts/bids-validator/package-lock.json "$prefix/package-lock.json" &&
   [ -x "$prefix/node_modules/.bin/bids-validator" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: nodejs npm (for bids-validator)"
  { "${sudo[@]}" apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      nodejs npm; } || { echo "bids-validator: no npm, so its test is skipped" >&2; exit 0; }
fi
mkdir -p "$prefix"
cp scripts/bids-validator/package.json scripts/bids-validator/package-lock.json "$prefix/"
echo "installing: bids-validator 1.15.0 into $prefix"
npm ci --prefix "$prefix" --no-audit --no-fund --loglevel=error ||
  echo "bids-validator: not installed, so its test is skipped" >&2
