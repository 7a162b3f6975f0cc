#!/bin/sh
# Starts a real DNS-SD client for the tests: an avahi-daemon with a message
# bus of its own. Run it inside the test's network namespace, and in a mount
# namespace of its own so that the daemon's fixed run folder is private:
#   ip netns exec NS unshare --mount --propagation private avahi-ns.sh DIR IFACE OWNER
# The bus listens on DIR/bus (clients set DBUS_SYSTEM_BUS_ADDRESS to
# unix:path=DIR/bus); the pids go to DIR/dbus.pid and DIR/avahi.pid. The
# daemon publishes nothing and only browses on IFACE. The daemons are stopped
# once the process OWNER (the test program) is gone, or after 5 minutes,
# whichever comes first, so that none outlives a test that died.
set -eu
dir=$1
iface=$2
owner=$3

mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
disable-user-service-publishing=yes
CONF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
dbus=$!
echo $dbus >"$dir/dbus.pid"
trap 'kill -KILL $dbus ${avahi:-} 2>/dev/null' EXIT
trap 'exit 1' TERM INT HUP
i=0
while [ ! -S "$dir/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
  avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$dir/avahi.conf" >"$dir/avahi.log" 2>&1 &
avahi=$!
echo $avahi >"$dir/avahi.pid"

i=0
while kill -0 "$owner" 2>/dev/null && kill -0 $avahi 2>/dev/null && [ $i -lt 1500 ]; do
  sleep 0.2
  i=$((i + 1))
done
