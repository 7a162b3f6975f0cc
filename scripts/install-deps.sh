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

# The machine is left as it was found: a daemon that this run installs (the
# mDNS daemon, the UPnP renderer, the streaming server, the benchmarks' web
# server, or one they depend on) is not started and stays off at boot, since
# nothing may announce itself on the network from this machine; a daemon
# installed before is not touched, on or off. The packages that were not
# installed before the run are the run's.
installed() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' 2>/dev/null |
    sed -n 's/^installed //p' | LC_ALL=C sort -u
}
before=$(mktemp)
installed >"$before"

# Every systemd unit with an install section and every init script of the
# run's packages is disabled: systemd's links (a socket's and an alias's
# too) and the SysV start links, which become stop links so that a later
# upgrade's "update-rc.d defaults" does not bring them back.
switch_off_new() {
  installed | LC_ALL=C comm -13 "$before" - | while read -r p; do
    dpkg-query -L "$p" 2>/dev/null | while read -r f; do
      case "$f" in
        /etc/init.d/*)
          [ -f "$f" ] && update-rc.d "${f##*/}" disable >/dev/null 2>&1 || true
          ;;
        /lib/systemd/system/*/* | /usr/lib/systemd/system/*/* | /lib/systemd/user/*/* | \
          /usr/lib/systemd/user/*/*) ;;
        /lib/systemd/system/* | /usr/lib/systemd/system/*)
          grep -q '^\[Install\]' "$f" 2>/dev/null &&
            { systemctl --quiet disable "${f##*/}" >/dev/null 2>&1 || true; }
          ;;
        /lib/systemd/user/* | /usr/lib/systemd/user/*)
          grep -q '^\[Install\]' "$f" 2>/dev/null &&
            { systemctl --quiet --global disable "${f##*/}" >/dev/null 2>&1 || true; }
          ;;
      esac
    done
  done
  return 0
}

# policy-rc.d forbids starting services during the install. It is removed,
# and the run's daemons switched off, however the run ends: an install that
# fails half-way or is interrupted has configured some packages already.
policy=/usr/sbin/policy-rc.d
had_policy=0
[ -e "$policy" ] && had_policy=1
finish() {
  switch_off_new
  [ "$had_policy" = 0 ] && rm -f "$policy"
  rm -f "$before"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$had_policy" = 0 ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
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
