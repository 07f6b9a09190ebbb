#!/usr/bin/env bash
# Shows one print-status notification through kvnotifier on a private
# virtual desktop (Xvfb, its own session bus, dunst) and saves a picture of
# the screen, for a person to look at how a message reaches the desktop.
# Nothing here touches the user's own desktop or session bus.
# Usage: scripts/notifier-screenshot.sh [kvnotifier] [output.png] [port]
#   defaults: build/plain/notifier/kvnotifier, notifier-screenshot.png, 17001
set -euo pipefail

binary=${1:-build/plain/notifier/kvnotifier}
output=${2:-notifier-screenshot.png}
port=${3:-17001}
[ -x "$binary" ] || { echo "no kvnotifier at $binary (build it first)" >&2; exit 2; }
for tool in Xvfb dbus-daemon dbus-send dunst import; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh" >&2; exit 2; }
done

work=$(mktemp -d /tmp/kvnotifier-screenshot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
  local tries=$1
  shift
  until "$@"; do
    tries=$((tries - 1))
    ((tries > 0)) || return 1
    sleep 0.1
  done
}

# The X server names a free display on descriptor 3 once it is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
read -r -t 15 number <"$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"

dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>"$work/bus.log" &
pids+=($!)
wait_for 150 test -s "$work/bus" || { echo "dbus-daemon did not start" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

export XDG_CONFIG_HOME="$work/config"  # dunst's defaults, not the user's
mkdir -p "$XDG_CONFIG_HOME"
dunst >"$work/dunst.log" 2>&1 &
pids+=($!)
has_server() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
    grep -q 'boolean true'
}
wait_for 150 has_server || { echo "dunst did not start" >&2; exit 1; }

"$binary" "$port" 2>"$work/kvnotifier.log" &
pids+=($!)
wait_for 150 grep -q 'waiting connection' "$work/kvnotifier.log" ||
  { echo "kvnotifier did not listen on $port" >&2; cat "$work/kvnotifier.log" >&2; exit 1; }

# What the agent sends when a job is refused: title, text, icon.
printf 'Status de impress\xc3\xa3o\tO trabalho 42 foi recusado: cota de impress\xc3\xa3o esgotada.\tprinter-error\n' \
  >/dev/tcp/127.0.0.1/"$port"
wait_for 150 grep -q 'got a request' "$work/kvnotifier.log" || { echo "no request served" >&2; exit 1; }
sleep 1  # let dunst draw the notification
import -window root "$output"
echo "saved $output"
