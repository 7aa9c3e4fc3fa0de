#!/usr/bin/env bash
# Runs a command inside a network namespace that holds nothing but lo, with a
# system bus and an Avahi daemon of its own (allowed on lo only, without IPv6
# or wide-area) on a private /run, so that DNS-SD multicast never leaves the
# namespace. Needs root (unshare). Wrap a whole real-window session in it,
# with ULVOXEN_LAN_ADDRESS=127.0.0.1 so that each instance hosts on the
# namespace's only address:
#
#   ULVOXEN_LAN_ADDRESS=127.0.0.1 avahi_namespace.sh real_window_session.sh DIR COMMAND...
set -euo pipefail
if [[ ${ULVOX_IN_AVAHI_NAMESPACE:-} != 1 ]]; then
    export ULVOX_IN_AVAHI_NAMESPACE=1
    exec unshare --net --mount "$0" "$@"
fi
dir=$(mktemp -d /tmp/ulvoxen-avahi.XXXXXX)
ip link set lo up
ip link set lo multicast on
if [[ $(ip -o link show | wc -l) != 1 ]]; then echo "namespace has more than lo" >&2; exit 3; fi
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/bus.pid"
avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits > "$dir/avahi.log" 2>&1 &
avahi=$!
trap 'kill $avahi 2>/dev/null; kill $(cat "$dir/bus.pid") 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 50); do
    avahi-browse -pt _ulvoxen._tcp >/dev/null 2>&1 && break
    sleep 0.1
done
"$@"
