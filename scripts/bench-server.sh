#!/usr/bin/env bash
# Measures the accounting server: jobs accounted per second with durable
# commits against its floor (kvserverbench: the same jobs through the same
# rules straight into the engine, in the server's own commit sizes), on
# SQLite and on PostgreSQL, with 1, 100 and 10,000 connected agents; each
# job's latency (p50, p99); and the memory of 10,000 idle kept connections
# in a real kolvaneserver process. Prints a Markdown report for
# bench/RESULTS.md. Runs in a private network namespace; the stores live in
# a directory under /var/tmp (the real disk: the commits' syncs are the
# cost). Run as root.
# Usage: scripts/bench-server.sh [--quick]   (--quick: shorter rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/plain
quick=0
[ "${1:-}" = --quick ] && quick=1

if [ -z "${KV_BENCH_INSIDE:-}" ]; then
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kvserverbench kolvaneserver >&2
  exec unshare --net env KV_BENCH_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
bench=$build/bench/server/kvserverbench
dir=$(mktemp -d /var/tmp/kvserverbench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
warmup=1000 measure=5000 runs=3
((quick)) && warmup=300 measure=1500 runs=1

echo "# Benchmark: the accounting server against its floor"
echo
echo "Made by \`bash scripts/bench-server.sh$( ((quick)) && echo ' --quick')\` on $(date -u '+%Y-%m-%d %H:%M') UTC."
echo
echo "- Machine: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores, kernel $(uname -r)"
echo "- Stores: $(df -T "$dir" | awk 'NR == 2 { print $2 " on " $1 }') (SQLite file; PostgreSQL 15 cluster, fsync on)"
echo "- Tree: commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- . 2>/dev/null || echo ', with uncommitted changes')"
echo "- Each row: the median of $runs runs, each ${warmup} ms warm-up and ${measure} ms measured, then its floor; agents send one job at a time on their kept connection"
echo
echo "## Jobs accounted per second"
echo
echo "| engine | agents | jobs/s | p50 (µs) | p99 (µs) | commits | jobs per commit | floor jobs/s | server/floor | ratios of the $runs runs | target ≥ 0.8 |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for engine in sqlite postgres; do
  for agents in 1 100 10000; do
    # The shared machine's speed drifts from one run to the next (the floor
    # alone moves by a fifth): each row is run $runs times, server and floor
    # side by side each time, and the run of the median ratio is shown.
    lines=()
    for ((r = 0; r < runs; r++)); do
      mkdir -p "$dir/$engine-$agents-$r"
      lines+=("$("$bench" accounting --engine "$engine" --dir "$dir/$engine-$agents-$r" \
        --agents "$agents" --warmup "$warmup" --measure "$measure")")
      rm -rf "$dir/$engine-$agents-$r"
    done
    ratios=$(printf '%s\n' "${lines[@]}" | cut -f9 | sort -g | paste -sd' ' | sed 's/ / · /g')
    printf '%s\n' "${lines[@]}" | sort -t$'\t' -k9,9g | sed -n "$(((runs + 1) / 2))p" |
      awk -F'\t' -v ratios="$ratios" '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                  $1, $2, $3, $4, $5, $6, $7, $8, $9, ratios, ($9 >= 0.8 ? "met" : "**not met**") }'
  done
done

echo
echo "## Memory of kept idle connections"
echo
conf=$dir/server.conf
printf 'listen = 127.0.0.1\nport = 7400\ndatabase = %s\nlog = %s\nmax_connections = 20000\nmax_per_address = 20000\n' \
  "$dir/memory.db" "$dir/memory.log" >"$conf"
ready=$dir/ready
mkfifo "$ready"
"$build/server/kolvaneserver" -c "$conf" --ready >"$ready" &
server=$!
read -r _ <"$ready"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server/status"; }
before=$(rss)
hold=$dir/hold
mkfifo "$hold"
"$bench" idle --port 7400 --agents 10000 <"$hold" >"$ready" &
agents=$!
exec {keep}>"$hold"
read -r _ <"$ready"
after=$(rss)
exec {keep}>&-
wait "$agents"
kill "$server"
wait "$server" || true
per=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 10000 }')
echo "| kolvaneserver VmRSS | KiB |"
echo "|---|---|"
echo "| listening, no connection | $before |"
echo "| 10,000 kept idle connections, each registered | $after |"
echo "| per idle connection (target ≤ 16) | $per ($(awk -v p="$per" 'BEGIN { print (p <= 16 ? "met" : "not met") }')) |"
