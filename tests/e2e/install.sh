#!/bin/sh
# Installs the browser test's npm packages into a folder of the build:
#   tests/e2e/install.sh <folder>
# Once the locked versions are in place, later runs change nothing and ask no
# registry, so the test suite also runs offline.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
if [ -f "$dir/node_modules/playwright-core/package.json" ] &&
  cmp -s "$here/package.json" "$dir/package.json" &&
  cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
# Node.js from its makers brings npm; Debian's nodejs package does not, and
# Debian's npm package is the one that goes with it.
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "e2e: npm is missing (run as root to install Debian's npm package)" >&2
    exit 1
  fi
  echo "e2e: installing Debian's npm package" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
mkdir -p "$dir"
rm -f "$dir/package.json" "$dir/package-lock.json"
echo "e2e: installing the npm packages of the browser test into $dir" >&2
cp "$here/package.json" "$here/package-lock.json" "$dir/"
# The lock file pins every package with its checksum; no install script runs.
(cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null) || {
  rm -f "$dir/package.json" "$dir/package-lock.json"
  exit 1
}
