#!/usr/bin/env bash
# The fleet rehearsal's report (scripts/fleet.sh), in Markdown, from what the
# hooks were answered (a*/log/fleet/answers) or the kept jobs the storm began
# with (kept.list), what the server took and when, and the run's timeline.
# What the server took comes from kvsimserver's record and journal (every
# message, stamped by --clock) or from kolvaneserver's database (every
# charge, to the second; registrations are not recorded there).
# Usage: fleet-report.sh RUN-DIR AGENTS SERVER STORM
set -euo pipefail
out=$1 agents=$2 server=$3 storm=$4

start_ms=$(awk '$2 == "server" && $3 == "up" { print $1; exit }' "$out/timeline")
back_ms=$(awk '$2 == "server" && $3 == "up" { n++; if (n == 2) print $1 }' "$out/timeline")
down_ms=$(awk '$2 == "server" && $3 == "down" { print $1; exit }' "$out/timeline")
storm_ms=$(awk '$2 == "storm" { print $1 }' "$out/timeline")
drained_ms=$(awk '$2 == "drained" { print $1 }' "$out/timeline")
from_ms=${storm_ms:-${back_ms:-$start_ms}}

# received.tsv: one line per job the server took: job, offline flag, ms.
# regs.tsv: one line per registration: ms (the simulated server only).
if [ "$server" = sim ]; then
  awk 'BEGIN { FS = "\t" }
    $2 == "read" {
      message = $6; for (i = 7; i <= NF; i++) message = message "\t" $i
      gsub(/\\t/, "\t", message)
      n = split(message, f, "\t")
      if (f[1] == "ACC") print f[3] "\t" f[n] + 0 "\t" $1
      else if (f[1] == "REG") print $1 > "/dev/stderr"
    }' "$out/server.journal" >"$out/received.tsv" 2>"$out/regs.tsv"
else
  sqlite3 -separator $'\t' "$out/server.db" \
    "SELECT print_job, offline, time * 1000 FROM charges WHERE status = 0 AND withdrawn = 0" \
    >"$out/received.tsv"
  : >"$out/regs.tsv"
fi

# The jobs the hooks were told may print (live or kept), or the storm's.
if ((storm)); then
  awk '{ print $1 " kept" }' "$out/kept.list" >"$out/verdicts"
else
  cat "$out"/a*/log/fleet/answers 2>/dev/null | awk '
    / job=-1 / { print $2 " kept"; next }
    / status=0 job=[1-9]/ { print $2 " live"; next }
    { print $2 " none" }' >"$out/verdicts"
fi

awk -v received="$out/received.tsv" '
  BEGIN {
    while ((getline line < received) > 0) {
      split(line, f, "\t")
      taken[f[1]]++
      if (f[2] == 1) replayed[f[1]] = 1
    }
  }
  { jobs++; kind[$2]++; if ($2 != "none") verdict[$1] = 1 }
  END {
    for (j in verdict) if (!(j in taken)) lost++
    for (j in taken) if (taken[j] > 1) twice++
    for (j in replayed) replays++
    printf "| jobs sent by the hooks or kept at the start | %d |\n", jobs
    printf "| accounted live | %d |\n", kind["live"]
    printf "| kept offline | %d |\n", kind["kept"]
    printf "| replayed | %d |\n", replays
    printf "| lost | %d |\n", lost
    printf "| charged twice | %d |\n", twice
    printf "| no verdict (hook time-out or error) | %d |\n", kind["none"]
  }' "$out/verdicts" >"$out/counts.md"

# Replays and registrations from the return (or the storm's start) on, per
# second.
awk -v from="$from_ms" -v regs="$out/regs.tsv" '
  BEGIN {
    FS = "\t"
    while ((getline ms < regs) > 0)
      if (ms >= from) { second = int((ms - from) / 1000); reg[second]++; nregs++ }
    first = -1
  }
  $2 == 1 && $3 >= from - 999 {
    second = int(($3 - from) / 1000); if (second < 0) second = 0
    rep[second]++; reps++
    if (second > last) last = second
    if (first < 0 || second < first) first = second
  }
  END {
    for (s in rep) { busy++; if (rep[s] > maxrep) { maxrep = rep[s]; at = s } }
    for (s in reg) if (reg[s] > maxreg) maxreg = reg[s]
    printf "| replayed jobs taken | %d |\n", reps
    printf "| first and last replay, seconds after | %d to %d |\n", first, last
    printf "| replay spread, seconds from first to last | %d |\n", last - first
    printf "| seconds with replay traffic | %d |\n", busy
    printf "| most replays in one second | %d (second %s) |\n", maxrep, at
    printf "| registrations after | %d |\n", nregs
    printf "| most registrations in one second | %d |\n", maxreg
  }' "$out/received.tsv" >"$out/spread.md"

if ((storm)); then
  echo "## Replay storm: $agents agents, $storm kept jobs each ($server server)"
  echo
  echo "All agents started at once; every kept job replayed in $(((drained_ms - storm_ms) / 1000)) s."
else
  echo "## Fleet rehearsal: $agents agents ($server server)"
  echo
  echo "Server away from $(date -u -d @"$((down_ms / 1000))" +%T) UTC for $(((back_ms - down_ms) / 1000)) s."
fi
echo
echo "| jobs | count |"
echo "|---|---|"
cat "$out/counts.md"
echo
echo "| traffic $( ((storm)) && echo 'from the storm' || echo "after the server's return") | figure |"
echo "|---|---|"
if [ "$server" = real ]; then
  # The database keeps a charge's time to the second and no registrations.
  grep -v registrations "$out/spread.md"
else
  cat "$out/spread.md"
fi
