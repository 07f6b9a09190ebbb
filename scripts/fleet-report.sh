#!/usr/bin/env bash
# The fleet rehearsal's report (scripts/fleet.sh), in Markdown, from what the
# hooks were answered (a*/log/fleet/answers), what the server received
# (server.record) and when (server.journal, lines stamped by --clock), and the
# run's timeline. Usage: fleet-report.sh RUN-DIR AGENTS
set -euo pipefail
out=$1 agents=$2

back_ms=$(awk '$2 == "server" && $3 == "up" { n++; if (n == 2) print $1 }' "$out/timeline")
down_ms=$(awk '$2 == "server" && $3 == "down" { print $1; exit }' "$out/timeline")

cat "$out"/a*/log/fleet/answers 2>/dev/null >"$out/answers.all" || true

# Jobs as the hooks saw them, and as the server received them.
awk -v record="$out/server.record" '
  BEGIN {
    FS = "\t"
    while ((getline line < record) > 0) {
      n = split(line, f, "\t")
      if (f[1] != "ACC") continue
      received[f[3]]++
      if (f[n] == "1") replayed[f[3]] = 1
    }
    FS = " "
  }
  {
    job = $2; jobs++
    if ($0 ~ / job=-1 /) { kept++; verdict[job] = 1 }
    else if ($0 ~ / status=0 job=[1-9]/) { live++; verdict[job] = 1 }
    else other++
  }
  END {
    for (j in verdict) if (!(j in received)) lost++
    for (j in received) if (received[j] > 1) twice++
    for (j in replayed) replays++
    printf "| jobs sent by the hooks | %d |\n", jobs
    printf "| accounted live | %d |\n", live
    printf "| kept offline | %d |\n", kept
    printf "| replayed | %d |\n", replays
    printf "| lost | %d |\n", lost
    printf "| charged twice | %d |\n", twice
    printf "| no verdict (hook time-out or error) | %d |\n", other
  }' "$out/answers.all" >"$out/counts.md"

# Registration and replay traffic after the server came back, per second.
awk -v back="$back_ms" '
  BEGIN { FS = "\t" }
  $2 == "read" && $1 >= back {
    message = $6; for (i = 7; i <= NF; i++) message = message "\t" $i
    gsub(/\\t/, "\t", message)
    n = split(message, f, "\t")
    second = int(($1 - back) / 1000)
    if (f[1] == "REG") { reg[second]++; regs++ }
    else if (f[1] == "ACC" && f[n] ~ /^1/) {
      rep[second]++; reps++
      if (!((second, f[8]) in seen)) { seen[second, f[8]] = 1; hosts[second]++ }
      if (second > last) last = second
      if (first == "" || second < first) first = second
    }
  }
  END {
    for (s in rep) { busy++; if (rep[s] > maxrep) { maxrep = rep[s]; at = s } }
    for (s in reg) if (reg[s] > maxreg) maxreg = reg[s]
    for (s in hosts) if (hosts[s] > maxhosts) maxhosts = hosts[s]
    printf "| replayed messages after the return | %d |\n", reps
    printf "| first and last replay, seconds after the return | %s to %s |\n", first, last
    printf "| replay spread, seconds from first to last | %d |\n", last - first
    printf "| seconds with replay traffic | %d |\n", busy
    printf "| most replays in one second | %d (second %s) |\n", maxrep, at
    printf "| most agents replaying in one second | %d |\n", maxhosts
    printf "| registrations after the return | %d |\n", regs
    printf "| most registrations in one second | %d |\n", maxreg
  }' "$out/server.journal" >"$out/spread.md"

echo "## Fleet rehearsal: $agents agents"
echo
echo "Server away from $(date -u -d @"$((down_ms / 1000))" +%T) for $(((back_ms - down_ms) / 1000)) s (UTC)."
echo
echo "| jobs | count |"
echo "|---|---|"
cat "$out/counts.md"
echo
echo "| traffic after the server's return | figure |"
echo "|---|---|"
cat "$out/spread.md"
