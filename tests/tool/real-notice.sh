#!/usr/bin/env bash
# A manual try of the desktop notice with the real thing, not part of the
# suite: Xvfb started with "-auth", a D-Bus session bus with dunst as its
# notification daemon, and the system's libnotify reached as
# "libnotify.so.1" through a link on the library path; then
# "zq-locate -c" for a model that requires a plug-in, and a screenshot.
# Everything runs in private PID, mount and network namespaces, so display
# :0 (which the tool names) and /proc are the run's own.
#   bash tests/tool/real-notice.sh BUILD_DIR OUT.png
# Needs root and the packages xvfb libnotify4 dunst x11-apps imagemagick
# dbus-bin xauth.
set -euo pipefail
build=$(realpath "${1:-build}")
shot=$(realpath -m "${2:-notice.png}")
work=$(mktemp -d /tmp/zqmux-notice-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/lib" "$work/home/data/models" "$work/x11"
ln -s "$(ls /usr/lib/*/libnotify.so.4 | head -1)" "$work/lib/libnotify.so.1"
printf '[dirs]\nhome=%s/home\n' "$work" > "$work/etc\\zorap.conf"
printf '[pelorant_7731]\nsupport-type=2\nplugin=1\nfax-type=1\n' \
  > "$work/home/data/models/models.dat"

exec unshare --mount --net --pid --fork --mount-proc bash -c '
set -euo pipefail
work=$1 build=$2 shot=$3
ip link set lo up
mount -t tmpfs tmpfs /tmp/.X11-unix 2>/dev/null || { mkdir -p /tmp/.X11-unix; mount -t tmpfs tmpfs /tmp/.X11-unix; }
xauth -q -f "$work/xauth" add :0 . "$(mcookie)" 2>/dev/null
Xvfb :0 -auth "$work/xauth" -screen 0 640x360x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
for i in $(seq 100); do [ -e /tmp/.X11-unix/X0 ] && break; sleep 0.05; done
export DISPLAY=:0 XAUTHORITY="$work/xauth"
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=2 2>"$work/dbus.pid" \
  | sed "s/^/export DBUS_SESSION_BUS_ADDRESS=/")"
dunst -conf /dev/null >"$work/dunst.log" 2>&1 &
for i in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
    | grep -q "boolean true" && break
  sleep 0.05
done
# The tool finds DISPLAY and XAUTHORITY itself, from the Xvfb command line.
set +e
env -u DISPLAY -u XAUTHORITY LD_LIBRARY_PATH="$work/lib" ETC="$work/etc" \
  zq_model="Pelorant 7731" "$build/io/zqmux/zq-locate" -c
echo "zq-locate -c exit status: $?"
set -e
sleep 1
import -window root "$shot"
echo "screenshot: $shot"
' bash "$work" "$build" "$shot"
