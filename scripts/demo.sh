#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs a short demo of the
# product's main job: documents printed with lp through a private cupsd and
# the real CUPS backend kolvane, the real agent and the real accounting
# server kolvaneserver (its database a SQLite file, its quotas set with
# kolvaneadm), to a fake printer that keeps the bytes. Everything runs inside a
# private sandbox (its own network, /etc/opt/kolvane, /var/log, /var/spool
# and /run, and a cupsd of its own), so the machine's cupsd, files and ports
# are untouched. Run as root (the sandbox needs it).
# Usage: scripts/demo.sh [--no-build BUILD-DIR] [--remove-files]
#   --no-build BUILD-DIR  the programs are already built there
#   --remove-files        remove the demo's files when it succeeds (its test)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/plain
skip_build=0
remove_files=0
while (($#)); do
  case "$1" in
    --no-build) build=$2; skip_build=1; shift 2 ;;
    --remove-files) remove_files=1; shift ;;
    *) echo "usage: scripts/demo.sh [--no-build BUILD-DIR] [--remove-files]" >&2; exit 2 ;;
  esac
done

if ((!skip_build)); then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja >/dev/null
  # Only what the demo runs: the tests are scripts/test.sh's business.
  cmake --build "$build" -j "$(nproc)" --target kolvaneclient kolvanectl kolvane kvtestdevice \
    kolvaneserver kolvaneadm kvsimserver kvsandbox
  echo "Built in $build"
fi

work=$(mktemp -d /tmp/kolvane-demo.XXXXXX)
# cupsd's unprivileged children (user lp) reach its spool through here.
chmod 0755 "$work"
mkdir -p "$work/etc" "$work/log"
# The agent's configuration as it sees it: /etc/opt/kolvane/client.conf.
printf 'server=127.0.0.1\nport=7000\n' >"$work/etc/client.conf"

echo
status=0
"$build/tools/kvsandbox/kvsandbox" --etc "$work/etc" --log "$work/log" -- \
  bash "$root/scripts/demo-inside.sh" "$build" "$work" || status=$?

echo
if ((status == 0 && remove_files)); then
  rm -rf "$work"
  echo "Demo finished."
  exit 0
fi
if ((status == 0)); then
  echo "Demo finished. Its files stay in $work:"
else
  echo "The demo FAILED (status $status). Its files are in $work:"
fi
echo "  etc/client.conf            the agent's configuration"
echo "  log/kolvane/               the agent's events log (events_1.log: its first run)"
echo "  server/                    the accounting server's configuration and database"
echo "  log/demo/server-events.log the accounting server's events log"
echo "  log/demo/notifier.record   every message the desktop notifier stand-in received"
echo "  cups/log/error_log         the private cupsd's log (the backend's lines included)"
echo "  printer/                   what the fake printer received, job by job"
exit "$status"
