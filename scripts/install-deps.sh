#!/bin/sh
# Installs the Debian packages the project needs, quietly and only when some
# are missing. Usage: install-deps.sh build|test|fuzz|bench
# Package lists live in scripts/packages.d/: build-*.txt for building and
# running, test-*.txt for the test suite too, fuzz-*.txt for `make fuzz`,
# bench-*.txt for `make bench`.
set -eu
kind=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

# policy-rc.d forbids starting services while packages are configured. The
# one this script writes carries a line of its own, so that one a run leaves
# behind (killed with -9, a crash, a power cut) is known for what it is: left
# there, it would keep every service of the machine from starting or
# restarting in later installs and upgrades, without a word.
policy=/usr/sbin/policy-rc.d
mark="# written by sumbra install-deps.sh, pid"
# The pid of the run that wrote the policy file; nothing when the file is
# not one of ours.
policy_writer() {
  sed -n "s/^$mark \([0-9][0-9]*\);.*/\1/p" "$policy" 2>/dev/null | head -n 1
}

# What a run needs the next one to finish if it does not end: its pid, the
# packages that were installed before it ("before"), those that it installs
# ("plan", written before its install starts), kept where a reboot does not
# lose them, and the policy that it sets over the machine's own. Its own are
# those of its plan that were not installed before it: what someone else
# installed between a killed run and the next one is none of theirs.
state=/var/lib/sumbra-install-deps

if [ "$(id -u)" = 0 ]; then
  # One run at a time, from before anything is looked at to its end: a run
  # must not take another's policy file for the machine's, nor remove it while
  # the other still installs. The lock is root's, in a folder only root
  # writes; apt-get inherits it, so that an install whose script was killed
  # holds it until the install ends.
  lockfile=/run/sumbra-install-deps.lock
  [ -d /run ] || lockfile=/var/lock/sumbra-install-deps.lock
  exec 9>>"$lockfile"
  if ! flock -n 9; then
    holders=$(
      exec 9>&-
      for d in /proc/[0-9]*; do
        [ "${d#/proc/}" = $$ ] && continue
        for f in "$d"/fd/*; do
          if [ "$(readlink "$f" 2>/dev/null)" = "$lockfile" ]; then
            echo "$(cat "$d/comm" 2>/dev/null) ${d#/proc/}"
            break
          fi
        done
      done | paste -s -d, - | sed 's/,/, /g'
    )
    echo "install-deps: waiting for another run to end ($lockfile is held by ${holders:-another process})" >&2
    if ! flock -w 1800 9; then
      echo "install-deps: $lockfile still held after 30 minutes; nothing done" >&2
      exit 1
    fi
  fi
  # Holding the lock, a policy file of ours, and a state, are what a run left
  # behind.
  stale=$(policy_writer)
  if [ -n "$stale" ]; then
    rm -f "$policy"
    msg="removed the $policy left by a run that did not end (pid $stale)"
    [ ! -s "$state/before" ] ||
      msg="$msg; the services of what it installed are switched off with this run's"
    echo "install-deps: $msg" >&2
  elif [ -s "$state/before" ]; then
    stale=$(cat "$state/pid" 2>/dev/null || true)
    echo "install-deps: the services of what a run that did not end (pid $stale) installed" \
      "are switched off with this run's" >&2
  fi
else
  stale=$(policy_writer)
  if [ -n "$stale" ] && [ ! -d "/proc/$stale" ]; then
    echo "install-deps: $policy was left by a run that did not end (pid $stale) and keeps every" \
      "service of this machine from starting; run scripts/install-deps.sh as root to remove it" >&2
  fi
fi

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
unfinished=0
[ "$(id -u)" = 0 ] && [ -s "$state/before" ] && unfinished=1
[ -z "$missing" ] && [ "$unfinished" = 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

# The machine is left as it was found: a daemon that this run installs (the
# mDNS daemon, the UPnP renderer, the streaming server, the benchmarks' web
# server, or one they depend on) is not started and stays off at boot, since
# nothing may announce itself on the network from this machine; a daemon
# installed before is not touched, on or off, and neither is one that
# someone else installs while the run waits for the package manager or after
# a run that did not end. The packages of the run's plan that were not
# installed before it are the run's, and so are those of a run that did not
# end.
installed() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' 2>/dev/null |
    sed -n 's/^installed //p' | LC_ALL=C sort -u
}
mkdir -p "$state"
echo $$ >"$state/pid"
if [ "$unfinished" = 0 ]; then
  : >"$state/plan"
  installed >"$state/before.new"
  mv "$state/before.new" "$state/before"
fi

# Every systemd unit with an install section and every init script of the
# run's packages is disabled: systemd's links (a socket's and an alias's
# too) and the SysV start links, which become stop links so that a later
# upgrade's "update-rc.d defaults" does not bring them back. A service of
# theirs that runs all the same (the machine's policy let it start, or the
# package started it by itself) is stopped, and said.
systemd=0
[ -d /run/systemd/system ] && systemd=1
switch_off_new() {
  installed | LC_ALL=C comm -13 "$state/before" - |
    awk -v plan="$state/plan" 'BEGIN { while ((getline p <plan) > 0) planned[p] }
      { p = $1; sub(/:.*/, "", p) } p in planned' >"$state/new" || true
  while read -r p; do
    dpkg-query -L "$p" >"$state/files" 2>/dev/null || true
    running=""
    while read -r f; do
      unit=""
      case "$f" in
        /etc/init.d/*)
          [ -f "$f" ] || continue
          update-rc.d "${f##*/}" disable </dev/null >/dev/null 2>&1 || true
          if [ "$systemd" = 1 ]; then
            unit=${f##*/}.service
          else
            st=0
            "$f" status </dev/null >/dev/null 2>&1 || st=$?
            [ "$st" != 3 ] || continue
            "$f" stop </dev/null >/dev/null 2>&1 || true
            [ "$st" != 0 ] || running="$running ${f##*/}"
          fi
          ;;
        /lib/systemd/system/*/* | /usr/lib/systemd/system/*/* | /lib/systemd/user/*/* | \
          /usr/lib/systemd/user/*/*) ;;
        /lib/systemd/system/* | /usr/lib/systemd/system/*)
          [ -f "$f" ] || continue
          if grep -q '^\[Install\]' "$f" 2>/dev/null; then
            systemctl --quiet disable "${f##*/}" </dev/null >/dev/null 2>&1 || true
          fi
          unit=${f##*/}
          ;;
        /lib/systemd/user/* | /usr/lib/systemd/user/*)
          if grep -q '^\[Install\]' "$f" 2>/dev/null; then
            systemctl --quiet --global disable "${f##*/}" </dev/null >/dev/null 2>&1 || true
          fi
          ;;
      esac
      case "$unit" in "" | *@.*) continue ;; esac
      case " $running " in *" $unit "*) continue ;; esac
      if [ "$systemd" = 1 ] && systemctl --quiet is-active "$unit" </dev/null 2>/dev/null; then
        running="$running $unit"
      fi
    done <"$state/files"
    [ -n "$running" ] || continue
    # One transaction for all of a package's units, so that a socket does
    # not start again the service stopped before it.
    if [ "$systemd" = 1 ]; then
      # shellcheck disable=SC2086
      systemctl stop $running </dev/null >/dev/null 2>&1 || true
    fi
    echo "install-deps: stopped$running, started by the install of $p" >&2
  done <"$state/new"
  return 0
}

# The policy is the run's own, and the machine's policy file stays as it was.
# Without one, the run writes its own and removes it at its end. With one,
# whatever that allows, the run's package manager sees a policy that forbids
# every start, set over the machine's file in a mount namespace of its own:
# the machine's file is never moved nor rewritten, so that no end of the run
# can leave the machine without it or with ours in its place, and nothing is
# started even for the length of the install (an mDNS daemon would announce
# the machine at once). Where no mount namespace can be made, the daemons the
# install starts are stopped after it. The daemons' links and the policy file
# are dealt with however the run ends: an install that fails half-way or is
# interrupted has configured some packages already.
own_policy=0
finish() {
  switch_off_new
  if [ "$own_policy" = 1 ] && [ "$(policy_writer)" = $$ ]; then
    rm -f "$policy"
  fi
  rm -rf "$state"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
[ -n "$missing" ] || exit 0
echo "install-deps: installing$missing" >&2

printf '#!/bin/sh\n%s %s; removed when that run ends\nexit 101\n' "$mark" $$ >"$state/policy-rc.d"
chmod 755 "$state/policy-rc.d"
# Runs a command beneath the run's policy, set over the machine's file.
beneath_policy() {
  unshare --mount --propagation private sh -c \
    'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$state/policy-rc.d" "$policy" "$@"
}
run=""
if [ ! -e "$policy" ]; then
  own_policy=1
  cp "$state/policy-rc.d" "$policy"
else
  denies=0
  beneath_policy "$policy" >/dev/null 2>&1 || denies=$?
  if [ "$denies" = 101 ]; then
    run=beneath_policy
  else
    echo "install-deps: the machine's $policy cannot be set aside in a mount namespace;" \
      "a daemon that the install starts is stopped after it" >&2
  fi
fi
export DEBIAN_FRONTEND=noninteractive
# A run killed with its package manager (a power cut) leaves packages half set
# up, past which apt-get will not go until dpkg has finished them: they are
# that run's, and are set up beneath this run's policy, then switched off
# with the rest.
if [ "$unfinished" = 1 ]; then
  $run dpkg --configure -a >/dev/null 2>&1 || true
fi
# Another install may hold the package manager's lock (a fresh Debian often
# runs its unattended upgrades first): wait for it, up to ten minutes, rather
# than fail at once.
lock="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086
$run apt-get $lock update -qq >/dev/null
# The plan is added to that of a run that did not end, before anything is
# unpacked, so that whatever way this run ends, the next one knows what it
# installed.
# shellcheck disable=SC2086
apt-get --simulate install --no-install-recommends $missing >"$state/simulated"
sed -n 's/^Inst \([^ :]*\).*/\1/p' "$state/simulated" | cat "$state/plan" - | LC_ALL=C sort -u \
  >"$state/plan.new"
mv "$state/plan.new" "$state/plan"
# shellcheck disable=SC2086
$run apt-get $lock install -y -qq --no-install-recommends $missing >/dev/null
