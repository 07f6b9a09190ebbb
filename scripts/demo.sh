#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs a short demo: the
# agent with a simulated accounting server, a notifier stand-in and a
# printing hook, all on loopback inside a private sandbox, so the machine's
# /etc, /var/log and ports are untouched. Run as root (the sandbox needs it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/plain

bash scripts/deps.sh
cmake -S . -B "$build" -G Ninja >/dev/null
# Only what the demo runs: the tests are scripts/test.sh's business.
cmake --build "$build" -j "$(nproc)" --target kolvaneclient kvnotifier kvsimserver kvsandbox kvhook
echo "Built: $build/agent/kolvaneclient and $build/notifier/kvnotifier"

work=$(mktemp -d /tmp/kolvane-demo.XXXXXX)
mkdir -p "$work/etc" "$work/log"
# The agent's configuration as it sees it: /etc/opt/kolvane/client.conf.
printf 'server=127.0.0.1\nport=7000\n' >"$work/etc/client.conf"

echo
status=0
"$build/tools/kvsandbox/kvsandbox" --etc "$work/etc" --log "$work/log" -- \
  bash "$root/scripts/demo-inside.sh" "$build" || status=$?

echo
if ((status == 0)); then
  echo "Demo finished. Its files stay in $work:"
else
  echo "The demo FAILED (status $status). Its files are in $work:"
fi
echo "  etc/client.conf           the agent's configuration"
echo "  log/kolvane/events_0.log  events log of the agent's second run (events_1.log: first run)"
echo "  log/demo/server.record    every message the accounting server received"
echo "  log/demo/notifier.record  every message the notifier stand-in received"
exit "$status"
