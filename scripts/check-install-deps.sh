#!/bin/sh
# Checks that install-deps.sh leaves a machine as it found it, on a Debian 12
# system that debootstrap makes in a folder, never on this machine:
#  - a daemon package that the script installs (the mDNS daemon, the UPnP
#    renderer, the streaming server, the benchmarks' web server) is off at
#    boot, in systemd's links and in the SysV start links, and not started;
#  - a daemon installed before the run keeps its state exactly, on or off;
#  - a package the owner removed, then installed again by the script, is off;
#  - the script's policy-rc.d and its state are gone after each run, and a
#    policy-rc.d of the machine's own is left as it was;
#  - a run killed with -9 during an install leaves the next run what it needs
#    to remove its policy-rc.d and switch off what it installed, which that
#    run does and says, leaving a daemon that the administrator installed in
#    between on;
#  - two runs at once start nothing;
#  - a policy-rc.d of the machine that lets services start starts none that a
#    run installs, also where the script can make no mount namespace.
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

# Runs a command in the system, in namespaces of its own. Its root is a
# mount point there, as a machine's is, so that the system can make mount
# namespaces of its own in turn; and it is in runlevel 2 (runlevel reads it
# from the environment), so that invoke-rc.d without a policy starts what is
# on at boot, as on a running machine.
in_root() {
  RUNLEVEL=2 PREVLEVEL=N unshare --net --pid --fork --mount sh -c \
    'mount --bind "$0" "$0" && mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" "$@"
}

# Sets the package lists from "file: packages" lines on stdin.
lists() {
  rm -f "$root"/opt/sumbra/scripts/packages.d/*
  while IFS=: read -r file packages; do
    echo "$packages" >"$root/opt/sumbra/scripts/packages.d/$file"
  done
}

# Shell functions for the runs in the system. started: every process but the
# namespace's first (the shell that runs the case), which the install must
# have started; a zombie has ended. installing: whether dpkg unpacks or
# configures a package now.
helpers='
started() {
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = 1 ] && continue
    [ "$(sed "s/.*) //; s/ .*//" "$d/stat" 2>/dev/null)" != Z ] || continue
    read -r name 2>/dev/null <"$d/comm" && echo "started: $name ${d#/proc/}"
  done
}
installing() {
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = dpkg ] || continue
    case " $(tr "\0" " " 2>/dev/null <"$d/cmdline") " in
      *" --unpack "* | *" --configure "*) return 0 ;;
    esac
  done
  return 1
}
# Waits until dpkg installs (with "journal", until its journal holds a
# change of the packages'"'"' states, which leaves them half set up if dpkg is
# killed then) or the process $1 has ended.
wait_installing() {
  until installing && { [ "${2:-}" != journal ] || ls /var/lib/dpkg/updates | grep -q "^[0-9]"; }; do
    kill -0 "$1" 2>/dev/null || { echo "the run ended before its install was seen"; return 1; }
    sleep 0.02
  done
}
'

# Runs the shell commands $1 in the system, in namespaces of their own, with
# the helpers above; then checks that nothing was started, that a policy-rc.d
# of the machine's own (a copy in $tmp/machine-policy) is left as it was,
# that the script's own is gone, and its state too.
run_case() {
  out=$(in_root sh -c "$helpers$1
    started")
  if [ -e "$tmp/machine-policy" ]; then
    cmp -s "$tmp/machine-policy" "$root/usr/sbin/policy-rc.d" ||
      out="$out
the machine's policy-rc.d changed"
  elif [ -e "$root/usr/sbin/policy-rc.d" ]; then
    out="$out
policy-rc.d left behind: $(cat "$root/usr/sbin/policy-rc.d")"
  fi
  [ ! -e "$root/var/lib/sumbra-install-deps" ] || out="$out
state left behind: $(ls "$root/var/lib/sumbra-install-deps")"
  # Without /sbin/init, invoke-rc.d refuses to start a service when
  # policy-rc.d is missing too, and says so.
  if echo "$out" | grep -E "^(started: |policy-rc.d left behind|the machine's policy-rc.d changed|state left behind|install-deps.sh failed|the run |the administrator )|policy-rc.d missing"; then
    fail "$2: $out"
  fi
  # What a failed case left is taken away, so that the next checks its own:
  # packages half set up too, finished beneath a policy of the moment.
  if [ -n "$(chroot "$root" dpkg --audit 2>/dev/null)" ]; then
    in_root sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d &&
      export DEBIAN_FRONTEND=noninteractive && dpkg --configure -a; apt-get -f install -qq -y' >/dev/null 2>&1
  fi
  if [ -e "$tmp/machine-policy" ]; then
    cp -p "$tmp/machine-policy" "$root/usr/sbin/policy-rc.d"
  else
    rm -f "$root/usr/sbin/policy-rc.d"
  fi
  rm -rf "$root/var/lib/sumbra-install-deps"
}

# Runs install-deps.sh KIND in the system with the package lists given as
# "file: packages" lines on stdin, and checks it as run_case does.
run() {
  lists
  run_case '/opt/sumbra/scripts/install-deps.sh '"$1"' 2>&1 || echo "install-deps.sh failed: $?"' "$2"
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

# The owner purges packages, their links and settings too, so that an
# install of them puts their start links back, and what only they needed,
# so that an install of them takes a while.
purge() {
  in_root sh -c 'p=/usr/sbin/policy-rc.d keep=
    if [ -e $p ]; then keep=$(mktemp) && cp -p $p "$keep"; fi
    printf "#!/bin/sh\nexit 101\n" >$p && chmod 755 $p &&
      DEBIAN_FRONTEND=noninteractive apt-get purge --auto-remove -qq -y "$@"
    rm $p
    [ -z "$keep" ] || mv "$keep" $p' sh "$@" >/dev/null 2>&1
  for p in "$@"; do
    ! installed "$p" || fail "the owner could not purge $p"
  done
}

# 4. A run killed with -9 while dpkg installs, then the next run at once: no
# policy-rc.d nor state is left, the first run's daemons are installed and
# off at boot, and the second run says so in one line. Killed alone, the
# script leaves its apt-get going on, and the next run has nothing left to
# install; killed with every process of the install (as by a power cut), it
# leaves packages half set up, which the next run finishes. In between,
# once the install has ended, the administrator installs a web server of his
# own and starts it: the next run leaves it running and on at boot, since
# the killed run was not installing it.
for killed in "the script" "the script and its package manager"; do
  case_name="a run killed with -9 ($killed)"
  kill='wait_installing $first && kill -9 $first'
  admin=''
  admin_after=''
  if [ "$killed" = "the script" ]; then
    purge nginx-light nginx-common
    # The killed run's apt-get still installs: the administrator's waits for it.
    admin='DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -qq -y \
        --no-install-recommends nginx-light >/dev/null 2>&1 &&
      /etc/init.d/nginx start >/dev/null 2>&1 && /etc/init.d/nginx status >/dev/null 2>&1 ||
      echo "the administrator could not install and start nginx-light"'
    admin_after='/etc/init.d/nginx status >/dev/null 2>&1 ||
      echo "the run after it stopped the administrator'"'"'s nginx: $(cat /tmp/second.log)"
    /etc/init.d/nginx stop >/dev/null 2>&1'
  else
    # In a process id namespace, -1 is every process but its first.
    kill='wait_installing $first journal && kill -9 -1'
  fi
  purge icecast2 gmediarender
  lists <<'EOF'
test-lan.txt: icecast2
test-renderers.txt: gmediarender
EOF
  run_case '
    /opt/sumbra/scripts/install-deps.sh test >/tmp/first.log 2>&1 &
    first=$!
    '"$kill"'
    wait $first 2>/dev/null
    '"$admin"'
    /opt/sumbra/scripts/install-deps.sh test >/tmp/second.log 2>&1 ||
      echo "install-deps.sh failed: $? $(cat /tmp/second.log)"
    '"$admin_after"'
    grep -q "left by a run that did not end" /tmp/second.log ||
      echo "the run after it did not say what it removed: $(cat /tmp/second.log)"
    grep "^install-deps: " /tmp/second.log | grep -v "^install-deps: \(waiting for another run\|installing\)" |
      grep -c . | grep -qx 1 || echo "the run after it said more than one line: $(cat /tmp/second.log)"
  ' "$case_name"
  for p in icecast2 gmediarender; do
    installed "$p" || fail "$case_name: $p not installed"
    expect_off "$p" "$case_name"
  done
  if [ -n "$admin" ] && [ -z "$(links_on nginx-common)" ]; then
    fail "$case_name: the administrator's nginx switched off at boot"
  fi
done

# 5. Two runs at once, the second started while the first one's dpkg
# installs: neither starts a daemon. The second installs the web server,
# whose service is on at boot once installed, and starts without a policy.
purge icecast2 gmediarender avahi-daemon nginx-light nginx-common
lists <<'EOF'
test-lan.txt: avahi-daemon gmediarender icecast2
bench-episodes.txt: nginx-light
EOF
run_case '
  /opt/sumbra/scripts/install-deps.sh test >/tmp/first.log 2>&1 &
  first=$!
  wait_installing $first
  /opt/sumbra/scripts/install-deps.sh bench >/tmp/second.log 2>&1 &
  second=$!
  kill -0 $first 2>/dev/null || echo "the run ended before the second one started"
  wait $first || echo "install-deps.sh failed: $? $(cat /tmp/first.log)"
  wait $second || echo "install-deps.sh failed: $? $(cat /tmp/second.log)"
' "two runs at once"
for p in avahi-daemon icecast2 gmediarender nginx-common; do
  installed "$p" || fail "two runs at once: $p not installed"
  expect_off "$p" "two runs at once"
done

# 6. The machine has a policy-rc.d of its own that lets every service start:
# the daemons a run installs do not run after it, and the machine's file is
# left as it was; also where the script can make no mount namespace (a
# container without the right to), where they are stopped after the install.
printf '#!/bin/sh\n# This machine lets every service start.\nexit 0\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp -p "$root/usr/sbin/policy-rc.d" "$tmp/machine-policy"
for namespaces in yes no; do
  case_name="a permissive policy of the machine (mount namespaces: $namespaces)"
  if [ "$namespaces" = no ]; then
    printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' \
      >"$root/usr/local/sbin/unshare"
    chmod 755 "$root/usr/local/sbin/unshare"
  fi
  purge icecast2 gmediarender
  run test "$case_name" <<'EOF'
test-lan.txt: icecast2
test-renderers.txt: gmediarender
EOF
  # With a mount namespace nothing starts at all; without one, what started
  # was stopped, and said.
  stopped=$(echo "$out" | grep '^install-deps: stopped' || true)
  if [ "$namespaces" = yes ] && [ -n "$stopped" ]; then
    fail "$case_name: started during the install: $stopped"
  elif [ "$namespaces" = no ] && [ -z "$stopped" ]; then
    fail "$case_name: nothing said to be stopped: $out"
  fi
  for p in icecast2 gmediarender; do
    installed "$p" || fail "$case_name: $p not installed"
    expect_off "$p" "$case_name"
  done
done
rm -f "$root/usr/local/sbin/unshare" "$tmp/machine-policy" "$root/usr/sbin/policy-rc.d"

if [ "$failed" = 0 ]; then
  echo "check-install-deps: every case passed"
fi
exit "$failed"
