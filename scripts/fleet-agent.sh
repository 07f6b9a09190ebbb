#!/usr/bin/env bash
# One workstation of the fleet rehearsal (scripts/fleet.sh), run inside its
# own kvsandbox and UTS namespace: takes its address on the veth the fleet
# hands it, starts the real agent, and plays the printing hook until the
# traffic's end, one job at a time with random gaps. Every answer goes to
# /var/log/fleet/answers as "MS JOB REPLY", MS the time it came.
# With STORM above 0 (its jobs file already holds kept jobs), the agent starts
# only once /var/log/fleet/go appears, with every other agent of the storm.
# Usage: fleet-agent.sh INDEX BUILD-DIR TRAFFIC-END GAP STORM
set -uo pipefail
index=$1 bin=$2 traffic_end=$3 gap=$4 storm=$5
kvhook=$bin/tools/kvhook/kvhook
mkdir -p /var/log/fleet
answers=/var/log/fleet/answers

tries=200
until ip link show eth0 >/dev/null 2>&1; do
  ((tries-- == 0)) && { echo "no eth0" >&2; exit 1; }
  sleep 0.05
done
ip addr add "10.77.$((index / 250 + 1)).$((index % 250 + 1))/16" dev eth0
ip link set eth0 up
hostname "ws$index"

if ((storm)); then
  tries=12000
  until [ -e /var/log/fleet/go ]; do
    ((tries-- == 0)) && { echo "no go" >&2; exit 1; }
    sleep 0.05
  done
fi

"$bin/agent/kolvaneclient" || { echo "the agent did not start" >&2; exit 1; }
tries=200
until ss -Hltn 'sport = :7002' | grep -q .; do
  ((tries-- == 0)) && { echo "the agent does not listen" >&2; exit 1; }
  sleep 0.05
done

RANDOM=$index
job=$((index * 1000000))
while (($(date +%s) < traffic_end)); do
  # Gaps from 0 to twice the mean, in tenths of a second.
  sleep "$(awk -v r=$RANDOM -v g="$gap" 'BEGIN { printf "%.1f", (r % (20 * g + 1)) / 10 }')"
  job=$((job + 1))
  pages=$((RANDOM % 9 + 1))
  reply=$("$kvhook" --timeout 60000 ACC "$job" "user$index" laser-1 "$pages" 1 "ws$index" \
    "fleet job $job" 2>&1 | head -n 1)
  echo "$(date +%s%3N) $job $reply" >>"$answers"
done
touch /var/log/fleet/done
# Stays (the agent replays what it kept) until the fleet closes the sandbox.
exec sleep infinity
