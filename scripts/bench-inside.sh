#!/usr/bin/env bash
# The measurements of scripts/bench.sh, run inside kvsandbox (its own
# network, pid namespace, /etc/opt/kolvane and /var/log), so the agent uses
# its fixed paths and ports. Writes one line of key=value fields per figure
# to RESULTS (see scripts/bench.sh, which turns them into the table).
# Usage (inside the sandbox): bench-inside.sh BUILD-DIR RESULTS ROUNDS SECONDS
#   MEMORY-JOBS IDLE-SECONDS REPLAY-RECORDS REPLAY-ROUNDS
set -euo pipefail

bin=$1 results=$2 rounds=$3 seconds=$4 memory_jobs=$5 idle_seconds=$6
replay_records=$7 replay_rounds=$8
kvsim=$bin/tools/kvsimserver
kvbench=$bin/tools/kvbench/kvbench
kvfloor=$bin/tools/kvfloor/kvfloor
agent=$bin/agent/kolvaneclient

logdir=/var/log/kolvane
work=/var/log/bench  # samples and server records: on the same disk as the logs
mkdir -p "$work"
: >"$results"
warmup_ms=500
agent_port=7002 agent_server=7000
floor_port=7012 floor_server=7010

started=()
stop_all() {
  local pid
  for pid in "${started[@]}" $(agent_pid); do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

say() { printf '%s\n' "$*" >&2; }
record() { printf '%s\n' "$*" >>"$results"; }
# The value of KEY in a line of key=value fields.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

agent_pid() { [ -s /run/kolvaneclient.pid ] && head -n1 /run/kolvaneclient.pid || true; }
# Re-checks every 50 ms for at most $1 seconds; only for the agent's start
# and end, which leave nothing to block on.
wait_until() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    if ((tries-- == 0)); then say "bench: gave up waiting for: $*"; return 1; fi
    sleep 0.05
  done
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Starts kvsimserver on port $1 (record file $2) and returns once it listens.
start_sim() {
  local port=$1 record=$2 ready=$work/ready.$1 line
  rm -f "$ready"
  mkfifo "$ready"
  "$kvsim" --ready --quiet --record "$record" "$port" >"$ready" &
  sim_pid=$!
  started+=("$sim_pid")
  read -r -t 10 line <"$ready" || { say "bench: kvsimserver on $port did not start"; exit 1; }
  rm -f "$ready"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

start_agent() {
  "$agent"
  wait_until 10 listening "$agent_port"
}
stop_agent() {
  local pid
  pid=$(agent_pid)
  [ -n "$pid" ] || return 0
  kill "$pid"
  wait_until 10 gone "$pid"
}
start_floor() {
  local ready=$work/ready.floor line
  rm -f "$ready"
  mkfifo "$ready"
  "$kvfloor" --port "$floor_port" --server-port "$floor_server" --log "$logdir/floor.log" >"$ready" &
  floor_pid=$!
  started+=("$floor_pid")
  read -r -t 10 line <"$ready" || { say "bench: kvfloor did not start"; exit 1; }
  rm -f "$ready"
}

# CPU time (ns) all threads of process $1 have run, from the scheduler.
cpu_ns() {
  local t sum=0 run
  for t in /proc/"$1"/task/*/schedstat; do read -r run _ <"$t"; sum=$((sum + run)); done
  echo "$sum"
}
# Context switches (voluntary + involuntary) of all threads of process $1.
switches() { cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s}'; }
status_kb() { awk -v key="$2:" '$1 == key {print $2}' /proc/"$1"/status; }
# VmRSS, VmHWM and RssAnon (the heap and stacks, without the mapped files).
memory() { echo "rss_kb=$(status_kb "$1" VmRSS) hwm_kb=$(status_kb "$1" VmHWM) anon_kb=$(status_kb "$1" RssAnon)"; }

# One measured run: program $1 (agent|floor) with $2 hooks in round $3.
measure() {
  local prog=$1 hooks=$2 round=$3 port pid before after line jobs warm
  if [ "$prog" = agent ]; then port=$agent_port pid=$(agent_pid); else port=$floor_port pid=$floor_pid; fi
  before=$(cpu_ns "$pid")
  line=$("$kvbench" load --port "$port" --hooks "$hooks" --seconds "$seconds" \
    --warmup-ms "$warmup_ms" --samples "$work/$prog.$hooks.samples")
  after=$(cpu_ns "$pid")
  jobs=$(field "$line" jobs) warm=$(field "$line" warmup_jobs)
  record "round=$round prog=$prog $line cpu_us_per_job=$(awk -v c=$((after - before)) -v n=$((jobs + warm)) 'BEGIN {printf "%.1f", c / 1000 / n}')"
  say "  round $round  $prog  $line"
}

say "== start"
start_sim "$agent_server" /dev/null
start_sim "$floor_server" /dev/null
start_agent
start_floor
sleep 1  # both settle after start before they are looked at
record "memory prog=agent when=idle $(memory "$(agent_pid)")"
record "memory prog=floor when=idle $(memory "$floor_pid")"

say "== memory: $memory_jobs jobs with 4 hooks, each program"
# The first look is taken half-way: by then the events log has rotated (every
# 16 MiB, some 23,000 jobs) and every code path of a job has been paged in,
# so what grows after it is the agent's own.
first=$((memory_jobs / 2))
for prog in agent floor; do
  if [ "$prog" = agent ]; then port=$agent_port pid=$(agent_pid); else port=$floor_port pid=$floor_pid; fi
  "$kvbench" load --port "$port" --hooks 4 --jobs "$first" --warmup-ms 0 >/dev/null
  record "memory prog=$prog when=jobs_$first $(memory "$pid")"
  line=$("$kvbench" load --port "$port" --hooks 4 --jobs "$((memory_jobs - first))" --warmup-ms 0)
  record "memory prog=$prog when=jobs_$memory_jobs $(memory "$pid")"
  say "  $prog  $line"
done

say "== rest: ${idle_seconds} s idle"
sleep 1  # the last replies' closes settle
agent_before=$(switches "$(agent_pid)") floor_before=$(switches "$floor_pid")
sleep "$idle_seconds"
record "rest prog=agent seconds=$idle_seconds wakeups=$(($(switches "$(agent_pid)") - agent_before)) threads=$(ls /proc/"$(agent_pid)"/task | wc -l)"
record "rest prog=floor seconds=$idle_seconds wakeups=$(($(switches "$floor_pid") - floor_before)) threads=$(ls /proc/"$floor_pid"/task | wc -l)"

say "== latency and throughput: $rounds rounds of ${seconds} s per program and hook count"
for ((round = 1; round <= rounds; round++)); do
  for hooks in 1 4; do
    # Alternate which goes first, so a drift within a round hits both alike.
    if ((round % 2)); then order="agent floor"; else order="floor agent"; fi
    for prog in $order; do measure "$prog" "$hooks" "$round"; done
  done
done
for hooks in 1 4; do
  for prog in agent floor; do
    pooled=$("$kvbench" stats "$work/$prog.$hooks.samples")
    rate=$(awk -v p="prog=$prog" -v h="hooks=$hooks" '
      $1 ~ /^round=/ && $2 == p && $3 == h { for (i = 1; i <= NF; i++) { split($i, kv, "=");
        if (kv[1] == "jobs") j += kv[2]; if (kv[1] == "seconds") s += kv[2] } }
      END { printf "%.1f", j / s }' "$results")
    record "pooled prog=$prog hooks=$hooks $pooled jobs_per_s=$rate"
  done
done

say "== replay: $replay_records records, $replay_rounds rounds"
stop_agent
stop_pid "$floor_pid"
for pid in "${started[@]}"; do stop_pid "$pid"; done
started=()
for ((round = 1; round <= replay_rounds; round++)); do
  # sender-floor: the floor taking the agent's design's way, each record
  # through a sender thread and back, with the trace lines a record must write.
  if ((round % 2)); then order="agent floor sender-floor"; else order="sender-floor floor agent"; fi
  for prog in $order; do
    server_record=$work/replay.$prog.$round.record
    if [ "$prog" = agent ]; then
      jobs=$logdir/jobs.log
      start_sim "$agent_server" "$server_record"
      "$kvbench" jobs-file "$jobs" "$replay_records"
      line=$("$kvbench" await-gone "$jobs" -- "$agent")
      stop_agent
    else
      jobs=$logdir/floor-jobs.log
      shape=()
      [ "$prog" = sender-floor ] && shape=(--through-sender --log "$logdir/floor-replay.log")
      start_sim "$floor_server" "$server_record"
      "$kvbench" jobs-file "$jobs" "$replay_records"
      # Its own line ("replayed N records") is not wanted: the server's record counts.
      line=$("$kvbench" await-gone "$jobs" -- "$kvfloor" --replay "$jobs" "${shape[@]}" \
        --server-port "$floor_server" | grep '^seconds=')
    fi
    stop_pid "$sim_pid"
    sent=$(grep -c $'^ACC\t' "$server_record" || true)
    if ((sent != replay_records)); then
      say "bench: the server took $sent ACC messages in the $prog's replay, not $replay_records"
      exit 1
    fi
    secs=$(field "$line" seconds)
    record "replay round=$round prog=$prog records=$sent $line records_per_s=$(awk -v n="$sent" -v s="$secs" 'BEGIN {printf "%.1f", n / s}')"
    say "  round $round  $prog  $sent records in $secs s"
  done
done
for prog in agent floor sender-floor; do
  record "replaypooled prog=$prog records_per_s=$(awk -v p="prog=$prog" '
    $1 == "replay" && $3 == p { for (i = 1; i <= NF; i++) { split($i, kv, "=");
      if (kv[1] == "records") n += kv[2]; if (kv[1] == "seconds") s += kv[2] } }
    END { printf "%.1f", n / s }' "$results")"
done
say "== done"
