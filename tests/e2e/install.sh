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
if ! command -v npm >/dev/null 2>&1; then
  echo "e2e: npm is missing (it comes with Node.js)" >&2
  exit 1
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
