#!/usr/bin/env bash
# Measures the agent against its floor (tools/kvfloor, a minimal relay of the
# agent's shape) inside one kvsandbox on loopback, with the simulated
# accounting server: hook latency and throughput with 1 and 4 concurrent
# hooks in interleaved rounds, the start-up replay of a jobs file, resident
# memory, and wake-ups at rest. Prints the table and writes bench/RESULTS.md.
# Run as root (the sandbox needs it). About four minutes; --quick: about one.
#
# Usage: scripts/bench.sh [--quick] [--build DIR] [--keep] [--out FILE]
#   --quick      fewer and shorter rounds, a smaller replay, 10 s at rest
#   --build DIR  the build directory (default build/plain)
#   --keep       keep the run's directory (logs, samples, server records)
#   --out FILE   where the report goes (default bench/RESULTS.md)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/plain
out=$root/bench/RESULTS.md
keep=0 mode=""
rounds=5 seconds=5 memory_jobs=100000 idle_seconds=60 replay_records=2000 replay_rounds=2
while (($#)); do
  case "$1" in
    --quick) mode=" --quick" rounds=3 seconds=2 memory_jobs=20000 idle_seconds=10 replay_records=500 replay_rounds=2; shift ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    --out) out=$2; shift 2 ;;
    --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$(dirname "$out")"
cmake -S "$root" -B "$build" -G Ninja -DKV_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target kolvaneclient kvsimserver kvsandbox kvfloor kvbench

# On the real disk, not a tmpfs: the jobs file's syncs and the events log's
# writes are part of what is measured.
work=$(mktemp -d /var/tmp/kvbench.XXXXXX)
mkdir -p "$work/etc" "$work/log"
printf 'server=127.0.0.1\nport=7000\n' >"$work/etc/client.conf"
results=$work/log/results.txt
fs=$(df --output=fstype "$work/log" | tail -n1)
device=$(df --output=source "$work/log" | tail -n1)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
run_start=$(date +%s)

status=0
"$build/tools/kvsandbox/kvsandbox" --etc "$work/etc" --log "$work/log" -- \
  bash "$root/scripts/bench-inside.sh" "$build" /var/log/results.txt "$rounds" "$seconds" \
  "$memory_jobs" "$idle_seconds" "$replay_records" "$replay_rounds" || status=$?
if ((status != 0)); then
  echo "bench: the run FAILED (status $status); its files are in $work" >&2
  exit 1
fi
duration=$(($(date +%s) - run_start))

# ---- the report ---------------------------------------------------------

# The value of KEY in the first results line holding every word of FILTER.
val() {
  awk -v filter="$1" -v key="$2" '
    BEGIN { n = split(filter, want, " ") }
    { for (i = 1; i <= n; i++) { found = 0
        for (j = 1; j <= NF; j++) if ($j == want[i]) found = 1
        if (!found) next }
      for (j = 1; j <= NF; j++) { split($j, kv, "="); if (kv[1] == key) { print kv[2]; exit } } }' \
    "$results"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# "met" when $1 $2 $3 holds (e.g. 1.10 '<=' 1.15), else "not met".
met() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
  ok = op == "<=" ? a <= b : op == ">=" ? a >= b : a == b; print ok ? "met" : "**not met**" }'; }

commit=$(git -C "$root" rev-parse --short HEAD)
# The report itself does not count: it is the last run's output.
changed=$(git -C "$root" status --porcelain --untracked-files=no -- . ":(exclude)bench/RESULTS.md" |
  awk '{print $2}' | paste -sd ' ' -)
dirty=$([ -n "$changed" ] && echo "dirty: $changed" || echo "clean")
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)

{
  echo "# Benchmark: the agent against its floor"
  echo
  echo "Made by \`bash scripts/bench.sh$mode\` on $started_at, in ${duration} s."
  echo
  echo "- Machine: $cpu, $(nproc) cores (shared with other work), kernel $(uname -r)"
  echo "- Log directory: $fs on $device (the sandbox's /var/log, under /var/tmp)"
  echo "- Tree: commit $commit, $dirty (tracked files)"
  echo "- Runs: $rounds interleaved rounds of ${seconds} s per program and hook count (500 ms"
  echo "  warm-up each, not counted); memory over $memory_jobs jobs with 4 hooks;"
  echo "  ${idle_seconds} s at rest; replay of $replay_records records, $replay_rounds rounds"
  echo
  echo "The floor is \`tools/kvfloor\`: the agent's three threads and hand-offs, the"
  echo "same messages and six trace lines a job, nothing else. Latency is per job, from"
  echo "the hook's connect to its reply's line feed; percentiles are pooled over all"
  echo "rounds; jobs/s is all counted jobs over all measured time."
  echo
  echo "## Targets"
  echo
  echo "| measure | hooks | agent | floor | agent/floor | target | |"
  echo "|---|---|---|---|---|---|---|"
  for hooks in 1 4; do
    for key in p50_us p99_us jobs_per_s; do
      a=$(val "pooled prog=agent hooks=$hooks" "$key")
      f=$(val "pooled prog=floor hooks=$hooks" "$key")
      r=$(ratio "$a" "$f")
      case "$key" in
        p50_us) name="p50 latency (µs)" target="≤ 1.15" verdict=$(met "$r" '<=' 1.15) ;;
        p99_us) name="p99 latency (µs)" target="≤ 1.25" verdict=$(met "$r" '<=' 1.25) ;;
        jobs_per_s)
          name="jobs/s"
          if ((hooks == 4)); then target="≥ 0.90" verdict=$(met "$r" '>=' 0.90); else target="–" verdict=""; fi ;;
      esac
      echo "| $name | $hooks | $a | $f | $r | $target | $verdict |"
    done
  done
  a=$(val "replaypooled prog=agent" records_per_s) f=$(val "replaypooled prog=floor" records_per_s)
  r=$(ratio "$a" "$f")
  echo "| replay records/s | – | $a | $f | $r | ≥ 0.90 | $(met "$r" '>=' 0.90) |"
  d=$(val "replaypooled prog=sender-floor" records_per_s)
  echo "| replay records/s against the floor through a sender thread | – | $a | $d | $(ratio "$a" "$d") | – |  |"
  first=$((memory_jobs / 2))
  a=$(val "memory prog=agent when=jobs_$memory_jobs" rss_kb)
  f=$(val "memory prog=floor when=jobs_$memory_jobs" rss_kb)
  echo "| VmRSS after $memory_jobs jobs (KiB) | 4 | $a | $f | $(ratio "$a" "$f") | ≤ 4096 | $(met "$a" '<=' 4096) |"
  a0=$(val "memory prog=agent when=jobs_$first" rss_kb) f0=$(val "memory prog=floor when=jobs_$first" rss_kb)
  echo "| VmRSS growth from job $first to $memory_jobs (KiB) | 4 | $((a - a0)) | $((f - f0)) | – | ≤ 64 (flat) | $(met $((a - a0)) '<=' 64) |"
  a=$(val "rest prog=agent" wakeups) f=$(val "rest prog=floor" wakeups)
  echo "| wake-ups in ${idle_seconds} s at rest, all threads | – | $a | $f | – | 0 | $(met "$a" '==' 0) |"
  echo
  echo "## Memory"
  echo
  echo "| program | when | VmRSS (KiB) | VmHWM (KiB) | RssAnon (KiB) |"
  echo "|---|---|---|---|---|"
  for prog in agent floor; do
    for when in idle "jobs_$first" "jobs_$memory_jobs"; do
      label=${when/jobs_/after }; [ "$when" = idle ] && label="idle after start"
      [ "$when" != idle ] && label="$label jobs"
      echo "| $prog | $label | $(val "memory prog=$prog when=$when" rss_kb) | $(val "memory prog=$prog when=$when" hwm_kb) | $(val "memory prog=$prog when=$when" anon_kb) |"
    done
  done
  echo
  echo "Flat means VmRSS grew by at most 64 KiB over the second half of the jobs: the"
  echo "first half takes the events log through its first rotations and pages in"
  echo "every code path a job uses."
  echo
  echo "Threads at rest: agent $(val "rest prog=agent" threads), floor $(val "rest prog=floor" threads)."
  echo
  echo "## Rounds"
  echo
  echo "Each round measures both programs one after the other (the order alternates"
  echo "from round to round). CPU per job is the time all the program's threads ran"
  echo "(/proc/PID/task/*/schedstat) over the run's jobs, warm-up included."
  echo
  echo "| round | hooks | agent p50 | floor p50 | p50 ratio | agent p99 | floor p99 | agent jobs/s | floor jobs/s | agent CPU µs/job | floor CPU µs/job |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for hooks in 1 4; do
    for ((round = 1; round <= rounds; round++)); do
      ap=$(val "round=$round prog=agent hooks=$hooks" p50_us) fp=$(val "round=$round prog=floor hooks=$hooks" p50_us)
      echo "| $round | $hooks | $ap | $fp | $(ratio "$ap" "$fp") | $(val "round=$round prog=agent hooks=$hooks" p99_us) | $(val "round=$round prog=floor hooks=$hooks" p99_us) | $(val "round=$round prog=agent hooks=$hooks" jobs_per_s) | $(val "round=$round prog=floor hooks=$hooks" jobs_per_s) | $(val "round=$round prog=agent hooks=$hooks" cpu_us_per_job) | $(val "round=$round prog=floor hooks=$hooks" cpu_us_per_job) |"
    done
  done
  echo
  echo "Spread of the per-round p50 ratio (agent/floor):"
  for hooks in 1 4; do
    awk -v h="hooks=$hooks" '
      $1 ~ /^round=/ && $3 == h { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "p50_us") v = kv[2] }
        split($1, r, "="); if ($2 == "prog=agent") a[r[2]] = v; else f[r[2]] = v }
      END { lo = 1e9; hi = 0; list = ""
        for (k in a) { x = a[k] / f[k]; if (x < lo) lo = x; if (x > hi) hi = x }
        for (k = 1; k in a; k++) list = list sprintf("%s%.2f", k > 1 ? ", " : "", a[k] / f[k])
        printf "- %s hook(s): %.2f to %.2f (by round: %s)\n", substr(h, 7), lo, hi, list }' "$results"
  done
  echo
  echo "## Replay"
  echo
  echo "From the program's start to its jobs file's deletion (every record sent, its"
  echo "reply read and its sent mark made durable). The floor does one server round"
  echo "trip and one pwrite + fdatasync of the sent mark per record, then deletes the"
  echo "file and syncs the directory. The sender-floor is the floor taking the"
  echo "agent's design's way: each record handed to a sender thread and its answer"
  echo "handed back, with the four trace lines a replayed record must write (its"
  echo "message's scratch socket's create, destroy and closing, and the sending line)."
  echo
  echo "| round | program | records | seconds | records/s |"
  echo "|---|---|---|---|---|"
  for ((round = 1; round <= replay_rounds; round++)); do
    for prog in agent floor sender-floor; do
      echo "| $round | $prog | $(val "replay round=$round prog=$prog" records) | $(val "replay round=$round prog=$prog" seconds) | $(val "replay round=$round prog=$prog" records_per_s) |"
    done
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
cat "$out"
echo
echo "Written to $out"
if ((keep)); then
  echo "The run's files are in $work"
else
  rm -rf "$work"
fi
