#!/bin/sh
# Checks that install-deps.sh leaves a machine as it found it, on a Debian 12
# system that debootstrap makes in a folder, never on this machine:
#  - a daemon package that the script installs (the mDNS daemon, the UPnP
#    renderer, the streaming server, the benchmarks' web server) is off at
#    boot, in systemd's links and in the SysV start links, and not started;
#  - a daemon installed before the run keeps its state exactly, on or off;
#  - a package the owner removed, then installed again by the script, is off;
#  - the script's policy-rc.d is gone after each run.
# Needs root, debootstrap and Debian's mirrors (the base system and the
# packages are fetched once): `make test` does not run it.
#   scripts/check-install-deps.sh [FOLDER]
# FOLDER keeps the base system between runs (made on the first); without it,
# everything goes into a temporary folder removed at the end. The runs of
# install-deps.sh have no network: they install from a local repository of
# the fetched packages, in namespaces of their own (network, process ids,
# mounts), so that a daemon started by mistake reaches no one, is seen, and
# ends with its namespace.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
daemons="avahi-daemon gmediarender icecast2 nginx-light"

if [ "$(id -u)" != 0 ]; then
  echo "check-install-deps: run as root" >&2
  exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
base=${1:-$tmp/base}

if [ ! -e "$base/.sumbra-base" ]; then
  echo "check-install-deps: making a Debian 12 base system in $base" >&2
  rm -rf "$base"
  debootstrap --variant=minbase --include=systemd-sysv,apt-utils bookworm "$base" "$mirror" \
    >"$tmp/debootstrap.log" 2>&1 || {
    tail -20 "$tmp/debootstrap.log" >&2
    exit 1
  }
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  # The packages of the cases and what they depend on, in a local repository.
  chroot "$base" apt-get update -qq
  # shellcheck disable=SC2086
  chroot "$base" apt-get install -qq -y --download-only --no-install-recommends $daemons >/dev/null
  chroot "$base" sh -c 'mkdir -p /var/local/repo && mv /var/cache/apt/archives/*.deb /var/local/repo/ &&
    cd /var/local/repo && apt-ftparchive packages . >Packages'
  echo 'deb [trusted=yes] file:/var/local/repo ./' >"$base/etc/apt/sources.list"
  chroot "$base" apt-get update -qq
  touch "$base/.sumbra-base"
fi

root=$tmp/root
cp -a "$base" "$root"
mkdir -p "$root/opt/sumbra/scripts/packages.d"
cp "$here/install-deps.sh" "$root/opt/sumbra/scripts/"

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Every link of systemd's configuration and of the SysV runlevels, as
# "link -> target", sorted.
boot_links() {
  (cd "$root" && find etc/systemd etc/rc?.d -type l 2>/dev/null | LC_ALL=C sort |
    while read -r l; do echo "$l -> $(readlink "$l")"; done)
}

# The links of boot_links that switch one of the package's services on: a
# systemd link (a wants, a requires, an alias) to one of its units, a SysV
# start link to one of its init scripts.
links_on() {
  chroot "$root" dpkg-query -L "$1" |
    sed -n -e 's,^/lib/systemd/system/\([^/]*\)$,\1,p' -e 's,^/usr/lib/systemd/system/\([^/]*\)$,\1,p' \
      -e 's,^/etc/init.d/\([^/]*\)$,\1,p' | while read -r unit; do
      boot_links | grep -E "^(etc/systemd/.* -> .*/|etc/rc.\.d/S[0-9]*[^ ]* -> \.\./init\.d/)$unit\$" ||
        true
    done
}

expect_off() {
  on=$(links_on "$1")
  [ -z "$on" ] || fail "$2: $1 is on at boot: $on"
}

# Runs a command in the system, in namespaces of its own.
in_root() {
  unshare --net --pid --fork --mount-proc="$root/proc" chroot "$root" "$@"
}

# Runs install-deps.sh KIND in the system with the package lists given as
# "file: packages" lines on stdin, then checks that nothing was started, that
# policy-rc.d stood during the install and is gone after it.
run() {
  rm -f "$root"/opt/sumbra/scripts/packages.d/*
  while IFS=: read -r file packages; do
    echo "$packages" >"$root/opt/sumbra/scripts/packages.d/$file"
  done
  out=$(in_root sh -c '
    /opt/sumbra/scripts/install-deps.sh "$1" 2>&1 || echo "install-deps.sh failed: $?"
    # This shell is the first process of the namespace: any other was
    # started by the install.
    for d in /proc/[0-9]*; do
      [ "${d#/proc/}" = 1 ] && continue
      read -r name <"$d/comm" && echo "started: $name"
    done
    [ ! -e /usr/sbin/policy-rc.d ] || echo "policy-rc.d left behind"
  ' sh "$1")
  # A chroot has no init system: there invoke-rc.d refuses to start a
  # service when policy-rc.d is missing too, and says so.
  if echo "$out" | grep -E '^(started: |policy-rc.d left behind|install-deps.sh failed)|policy-rc.d missing'; then
    fail "$2: $out"
  fi
}

# The boot links only change by the stop links of what a run installs: none
# that an owner set is taken away, none that starts anything is added.
expect_only_stop_links_added() {
  LC_ALL=C comm -23 "$tmp/links.before" "$tmp/links.after" >"$tmp/gone"
  LC_ALL=C comm -13 "$tmp/links.before" "$tmp/links.after" | grep -v '^etc/rc.\.d/K' >"$tmp/added" ||
    true
  [ ! -s "$tmp/gone" ] || fail "$1: links taken away: $(cat "$tmp/gone")"
  [ ! -s "$tmp/added" ] || fail "$1: links added: $(cat "$tmp/added")"
}

installed() {
  chroot "$root" dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

# 1. A machine without them: the mDNS daemon, the renderer and the streaming
# server are installed, none of them on at boot nor started.
boot_links >"$tmp/links.before"
run test "fresh install" <<'EOF'
test-lan.txt: avahi-daemon icecast2
test-renderers.txt: gmediarender
EOF
boot_links >"$tmp/links.after"
for p in avahi-daemon gmediarender icecast2; do
  installed "$p" || fail "fresh install: $p not installed"
  expect_off "$p" "fresh install"
done
expect_only_stop_links_added "fresh install"

# 2. The owner switches the renderer on; an install of another daemon (the
# web server of the benchmarks) leaves it on and the others off, and every
# link as it was.
in_root update-rc.d gmediarender enable >/dev/null 2>&1
[ -n "$(links_on gmediarender)" ] || fail "the owner could not switch gmediarender on"
boot_links >"$tmp/links.before"
run bench "an install beside an owner's daemon" <<'EOF'
test-lan.txt: avahi-daemon icecast2
test-renderers.txt: gmediarender
bench-episodes.txt: nginx-light
EOF
boot_links >"$tmp/links.after"
installed nginx-light || fail "nginx-light not installed"
[ -n "$(links_on gmediarender)" ] || fail "gmediarender switched off by an install of another package"
expect_off nginx-common "an install beside an owner's daemon"
expect_only_stop_links_added "an install beside an owner's daemon"

# 3. The owner had the mDNS daemon on, then removed it (its links and
# settings stay): installed again by the script, it is off.
in_root systemctl --quiet enable avahi-daemon.service avahi-daemon.socket
[ -n "$(links_on avahi-daemon)" ] || fail "the owner could not switch avahi-daemon on"
in_root sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d &&
  DEBIAN_FRONTEND=noninteractive apt-get remove -qq -y avahi-daemon && rm /usr/sbin/policy-rc.d' \
  >/dev/null 2>&1
run test "a removed daemon installed again" <<'EOF'
test-lan.txt: avahi-daemon
EOF
installed avahi-daemon || fail "avahi-daemon not installed again"
expect_off avahi-daemon "a removed daemon installed again"
[ -n "$(links_on gmediarender)" ] || fail "gmediarender switched off by an install of avahi-daemon"

if [ "$failed" = 0 ]; then
  echo "check-install-deps: every case passed"
fi
exit "$failed"
