#!/usr/bin/env bash
# A fleet rehearsal: many agents, each in its own network, mount and pid
# namespace (kvsandbox) with its own host name, jobs file and events log,
# against one accounting server on a private bridge. Print traffic runs on
# every agent; the server goes away for a while under that traffic and comes
# back. The report says how many jobs were kept offline, replayed, lost (must
# be 0) and charged twice (must be 0), and how the replay and registration
# traffic is spread over time after the server's return.
# Everything runs in a private network and mount namespace: the machine's
# network, /etc and /var/log are untouched. Run as root.
#
# Usage: scripts/fleet.sh [options]
#   --agents N    agents in the fleet (default 100)
#   --before S    seconds of traffic before the server goes (default 60)
#   --outage S    seconds the server stays away (default 300)
#   --after S     seconds of traffic after it is back (default 120)
#   --gap S       mean seconds between two jobs of one agent (default 5)
#   --server S    the accounting server: real (kolvaneserver on a SQLite
#                 file, the default) or sim (tools/kvsimserver, which also
#                 records every registration)
#   --storm K     a replay storm instead: every agent starts with K kept
#                 jobs in its jobs file and replays them at once to a
#                 server that stays up (no traffic, no outage)
#   --bin DIR     a build directory to use as it is (default: build/plain,
#                 built first)
#   --out DIR     where the run's files go (default: a new /tmp directory)
#   --check       exit 1 unless the run kept and replayed jobs and lost or
#                 charged twice none (the short form in the tests uses it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

agents=100 before=60 outage=300 after=120 gap=5 server=real storm=0 bin= out= check=0
while (($#)); do
  case "$1" in
    --agents) agents=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --gap) gap=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --storm) storm=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --check) check=1; shift ;;
    *) echo "fleet: unknown argument $1 (see the script's head)" >&2; exit 2 ;;
  esac
done
((agents >= 1 && agents <= 1000)) || { echo "fleet: --agents takes 1 to 1000" >&2; exit 2; }
[ "$server" = sim ] || [ "$server" = real ] || { echo "fleet: unknown server '$server'" >&2; exit 2; }
((storm == 0)) || { before=0 outage=0 after=0; }

if [ -z "${KV_FLEET_INSIDE:-}" ]; then
  if [ -z "$bin" ]; then
    bin=$root/build/plain
    bash "$root/scripts/deps.sh"
    cmake -S "$root" -B "$bin" -G Ninja >/dev/null
    cmake --build "$bin" -j "$(nproc)" --target kolvaneclient kvsimserver kvsandbox kvhook \
      kolvaneserver
  fi
  [ -n "$out" ] || out=$(mktemp -d /tmp/kolvane-fleet.XXXXXX)
  mkdir -p "$out"
  # An earlier run in the same place: its own files only.
  rm -rf "$out"/a[0-9]* "$out"/server.* "$out"/timeline "$out"/answers.all "$out"/*.md
  if ((storm)); then
    echo "fleet: $agents agents, each replaying $storm kept jobs at once ($server server); files in $out"
  else
    echo "fleet: $agents agents; traffic ${before}s, server away ${outage}s, traffic ${after}s more ($server server); files in $out"
  fi
  exec unshare --mount --net --fork env KV_FLEET_INSIDE=1 bash "$0" --agents "$agents" \
    --before "$before" --outage "$outage" --after "$after" --gap "$gap" --server "$server" \
    --storm "$storm" --bin "$bin" --out "$out" $( ((check)) && echo --check)
fi

# From here on: inside the private network namespace.
kvsim=$bin/tools/kvsimserver
kvsandbox=$bin/tools/kvsandbox/kvsandbox
server_ip=10.77.0.1
port=7000
now_ms() { date +%s%3N; }

# Re-checks a condition every 50 ms for at most $1 seconds: for what leaves
# nothing a shell can block on (a namespace that appears, a file that goes).
wait_until() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    ((tries-- == 0)) && { echo "fleet: gave up waiting for: $*" >&2; return 1; }
    sleep 0.05
  done
}

ip link set lo up
ip link add kvfleet0 type bridge
ip addr add "$server_ip/16" dev kvfleet0
ip link set kvfleet0 up

server_pid=
printf 'listen = %s\nport = %s\ndatabase = %s\nlog = %s\nmax_per_address = 4\n' \
  "$server_ip" "$port" "$out/server.db" "$out/server.log" >"$out/server.conf"
start_server() {
  local ready=$out/server.ready line
  rm -f "$ready"
  mkfifo "$ready"
  if [ "$server" = sim ]; then
    "$kvsim" --address "$server_ip" --ready --quiet --clock --journal "$out/server.journal" \
      --record "$out/server.record" "$port" >"$ready" &
  else
    "$bin/server/kolvaneserver" -c "$out/server.conf" --ready >"$ready" &
  fi
  server_pid=$!
  read -r line <"$ready"
  rm -f "$ready"
  echo "$(now_ms) server up" >>"$out/timeline"
}
stop_server() {
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  echo "$(now_ms) server down" >>"$out/timeline"
}

declare -a sandbox_pids keep_fds
cleanup() {
  local fd pid
  for fd in "${keep_fds[@]}"; do eval "exec $fd>&-"; done
  for pid in "${sandbox_pids[@]}" $server_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

: >"$out/timeline"
start_server
start=$(date +%s)
traffic_end=$((start + before + outage + after))

# K unsent records of the agent's jobs file: a byte 0 (unsent), the hook's
# request as it was received, zeros up to 2049 bytes; their job ids go to
# kept.list.
make_kept_jobs() {
  mkdir -p "$(dirname "$2")"
  perl -e 'my ($i, $k) = @ARGV;
    for my $n (1 .. $k) {
      my $job = $i * 1000000 + $n;
      my $text = "ACC\t$job\tuser$i\tlaser-1\t" . ($n % 9 + 1) . "\t1\tws$i\tkept job $job\n";
      print "\0", $text, "\0" x (2048 - length $text);
      print STDERR "$job\n";
    }' "$1" "$storm" >"$2" 2>>"$out/kept.list"
  chmod 600 "$2"
}

netns_of() { readlink "/proc/$1/ns/net"; }
own_netns=$(netns_of $$)
moved() { [ "$(netns_of "$1" 2>/dev/null)" != "$own_netns" ]; }

for ((i = 1; i <= agents; i++)); do
  dir=$out/a$i
  mkdir -p "$dir/etc" "$dir/log"
  printf 'server=%s\nport=%s\n' "$server_ip" "$port" >"$dir/etc/client.conf"
  ((storm == 0)) || make_kept_jobs "$i" "$dir/log/kolvane/jobs.log"
  mkfifo "$dir/keep"
  # The sandbox lives until this end of the FIFO is closed (--until-eof).
  "$kvsandbox" --etc "$dir/etc" --log "$dir/log" --until-eof -- \
    unshare --uts bash "$root/scripts/fleet-agent.sh" "$i" "$bin" "$traffic_end" "$gap" "$storm" \
    <"$dir/keep" >"$dir/agent.out" 2>&1 &
  sandbox_pids+=($!)
  exec {fd}>"$dir/keep"
  keep_fds+=("$fd")
  wait_until 10 moved "${sandbox_pids[-1]}"
  ip link add "kvf$i" type veth peer name eth0 netns "${sandbox_pids[-1]}"
  ip link set "kvf$i" master kvfleet0 up
done
echo "fleet: $agents agents started in $(($(date +%s) - start)) s"
if ((storm)); then
  # The storm's agents wait for this, so that they all start at once.
  echo "$(now_ms) storm" >>"$out/timeline"
  for ((i = 1; i <= agents; i++)); do mkdir -p "$out/a$i/log/fleet" && touch "$out/a$i/log/fleet/go"; done
fi

sleep_until() { local left=$(($1 - $(date +%s))); ((left <= 0)) || sleep "$left"; }
if ((storm == 0)); then
  sleep_until $((start + before))
  stop_server
  echo "fleet: server away for ${outage}s"
  sleep_until $((start + before + outage))
  start_server
  echo "fleet: server back; traffic goes on for ${after}s"
  sleep_until "$traffic_end"
fi

# Every agent replays what it kept within its retry pause (60 s) after the
# server is back; give it three pauses, then count.
drained() {
  local i
  for ((i = 1; i <= agents; i++)); do
    [ -e "$out/a$i/log/kolvane/jobs.log" ] && return 1
    [ -e "$out/a$i/log/fleet/done" ] || return 1
  done
  return 0
}
wait_until 240 drained || echo "fleet: some agents still hold kept jobs" >&2
echo "$(now_ms) drained" >>"$out/timeline"
cleanup
trap - EXIT

bash "$root/scripts/fleet-report.sh" "$out" "$agents" "$server" "$storm" | tee "$out/report.md"
if ((check)); then
  figure() { awk -F' [|] ' -v name="$1" '$1 == "| " name { print $2 + 0 }' "$out/report.md"; }
  ok=1
  (($(figure lost) == 0)) || ok=0
  (($(figure "charged twice") == 0)) || ok=0
  (($(figure "kept offline") > 0)) || ok=0
  (($(figure replayed) == $(figure "kept offline"))) || ok=0
  # Agents that went offline within a second or two come back spread over
  # the retry pause's second half (30 s): eight of them all within 5 s would
  # be a chance of about 1 in 30,000.
  ((agents < 8 || $(figure "replay spread, seconds from first to last") >= 5)) || ok=0
  ((ok)) || { echo "fleet: check FAILED" >&2; exit 1; }
  echo "fleet: check passed"
fi
