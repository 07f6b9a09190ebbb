#!/usr/bin/env bash
# The agent's crash-consistency run: kvcrash inside kvsandbox (its own
# network, /etc/opt/kolvane and /var/log), against the real kolvaneclient and
# the simulated accounting server. Prints the figures; exit status 0 when
# every invariant held, 1 when one was broken, 2 when the run could not be
# made. The run's files (journal, hooks, records, the agent's events logs)
# are kept when it fails, and their place is printed. Run as root.
#
# Usage: scripts/crash-test.sh [--build DIR] [--short] [kvcrash options...]
#   --build DIR   the build directory (default build/plain; built if the
#                 programs are missing)
#   --short       a handful of kills, well under a minute
#   --full        the full run: 300 kills, then the last agent must replay by
#                 itself, and one job is answered after the agent stopped
#                 waiting (under ten minutes)
#   --sigterm     each agent is stopped with SIGTERM instead of killed: the
#                 same invariants, and each stop must exit 0 and answer
#                 every hook whose job reached the server
#   anything else goes to kvcrash: --seed N replays a run's random choices,
#   --kills N, --max-up-ms N ... (kvcrash --help)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/plain
args=()
while (($#)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --full) args+=(--settle-seconds 90 --late-answer-ms 31000); shift ;;
    --short) args+=(--kills 15 --max-up-ms 1000 --drain-seconds 30); shift ;;
    --sigterm) args+=(--signal term); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

programs=("$build/tools/kvcrash/kvcrash" "$build/agent/kolvaneclient"
          "$build/tools/kvsimserver" "$build/tools/kvsandbox/kvsandbox")
for program in "${programs[@]}"; do
  if [ ! -x "$program" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DKV_WERROR=ON >/dev/null
    cmake --build "$build" --target kvcrash kolvaneclient kvsimserver kvsandbox
    break
  fi
done

# In memory when possible: a process kill leaves the page cache intact, so
# the disk adds nothing to what is tested, and its syncs would only slow the
# agent down on a busy machine.
tmp=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
work=$(mktemp -d "$tmp/kvcrash.XXXXXX")
mkdir -p "$work/etc" "$work/log"
status=0
"$build/tools/kvsandbox/kvsandbox" --etc "$work/etc" --log "$work/log" -- \
  "$build/tools/kvcrash/kvcrash" --agent "$build/agent/kolvaneclient" \
  --server "$build/tools/kvsimserver" "${args[@]}" || status=$?
if ((status == 0)); then
  rm -rf "$work"
else
  echo "crash-test: the run's files are in $work/log (crash/journal, crash/hooks, kolvane/)"
fi
exit "$status"
