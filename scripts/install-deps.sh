#!/bin/sh
# Installs the Debian packages the project needs, quietly and only when some
# are missing. Usage: install-deps.sh build|test|fuzz|bench
# Package lists live in scripts/packages.d/: build-*.txt for building and
# running, test-*.txt for the test suite too, fuzz-*.txt for `make fuzz`,
# bench-*.txt for `make bench`.
set -eu
kind=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

lists="$here/packages.d/build-*.txt"
case "$kind" in
  test) lists="$lists $here/packages.d/test-*.txt" ;;
  fuzz) lists="$lists $here/packages.d/fuzz-*.txt" ;;
  bench) lists="$lists $here/packages.d/bench-*.txt" ;;
esac

wanted=$(cat $lists 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n\n' | grep -v '^$' | sort -u)
missing=""
for p in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing$missing" >&2
# Packages with daemons (a web server for benchmarks, an mDNS daemon for the
# network tests) must not start them: nothing may announce itself on the
# network from this machine. policy-rc.d forbids starting services during the
# install.
policy=/usr/sbin/policy-rc.d
had_policy=0
[ -e "$policy" ] && had_policy=1
if [ "$had_policy" = 0 ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package manager's lock (a fresh Debian often
# runs its unattended upgrades first): wait for it, up to ten minutes, rather
# than fail at once.
lock="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086
apt-get $lock update -qq >/dev/null
# shellcheck disable=SC2086
apt-get $lock install -y -qq --no-install-recommends $missing >/dev/null
# A UPnP renderer installed for the tests would announce itself on the
# network at every boot: its service stays off.
if [ -e /etc/init.d/gmediarender ]; then
  update-rc.d gmediarender disable >/dev/null 2>&1 || true
fi
# Nor may the web server of the relay benchmark serve the machine's addresses
# at every boot: the benchmark starts its own in a namespace.
if [ -e /etc/init.d/nginx ]; then
  update-rc.d nginx disable >/dev/null 2>&1 || true
fi
