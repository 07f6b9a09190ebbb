#!/usr/bin/env bash
# The demo's scenes, run by scripts/demo.sh inside kvsandbox: a private
# network (loopback only), pid namespace, /etc/opt/kolvane and /var/log, so
# the agent uses its fixed paths and ports without touching the machine's.
# Usage (inside the sandbox): demo-inside.sh BUILD-DIR
set -euo pipefail

bin=$1
kvsim=$bin/tools/kvsimserver
kvhook=$bin/tools/kvhook/kvhook
agent=$bin/agent/kolvaneclient
host=$(hostname)

logdir=/var/log/kolvane
events=$logdir/events_0.log
jobs=$logdir/jobs.log
records=/var/log/demo  # what the two simulated peers received
server_record=$records/server.record
notifier_record=$records/notifier.record
mkdir -p "$records"

server_pid=
notifier_pid=

# Nothing started here may outlive the demo: the sandbox lasts as long as
# any process in it.
stop_all() {
  local pid
  for pid in $server_pid $notifier_pid $(pgrep -x kolvaneclient || true); do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

# Re-checks a condition every 50 ms for at most $1 seconds. Only for what
# leaves nothing a shell can block on: a message that reaches another
# process, a file that appears or goes, a port that starts listening.
wait_until() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    if ((tries-- == 0)); then
      echo "demo: gave up waiting for: $*" >&2
      return 1
    fi
    sleep 0.05
  done
}
has_line() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }
agent_listening() { ss -Hltn 'sport = :7002' | grep -q .; }
agent_gone() { ! pgrep -x kolvaneclient >/dev/null; }
line_count() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# Starts kvsimserver on port $1 with the options that follow, and returns
# once it listens: it prints its readiness line into a pipe that is read
# here. Sets started_pid.
start_sim() {
  local port=$1 ready=$records/ready.$1 line
  shift
  rm -f "$ready"
  mkfifo "$ready"
  "$kvsim" --ready --quiet "$@" "$port" >"$ready" &
  started_pid=$!
  if ! read -r -t 10 line <"$ready"; then
    echo "demo: kvsimserver on port $port did not start" >&2
    exit 1
  fi
  rm -f "$ready"
}

start_server() {
  start_sim 7000 --record "$server_record" --message 'Impressão registrada.'
  server_pid=$started_pid
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Starts the agent and returns once it has registered and listens for the
# hook. The agent detaches: its starting process exits at once.
start_agent() {
  "$agent"
  wait_until 10 agent_listening
}

stop_agent() {
  kill "$(pgrep -x kolvaneclient)"
  wait_until 10 agent_gone
}

heading() { printf '\n== %s\n' "$*"; }

# Prints a peer's record from line $3 on, one message a line with its
# tab-separated fields joined by " | ", after the label $1.
show_record() {
  local label=$1 file=$2 from=$3 line first=1
  while IFS= read -r line; do
    if ((first)); then
      printf '%-19s%s\n' "$label" "${line//$'\t'/ | }"
      first=0
    else
      printf '%-19s%s\n' "" "${line//$'\t'/ | }"
    fi
  done < <(tail -n +"$((from + 1))" "$file")
  if ((first)); then printf '%-19s%s\n' "$label" "(nothing)"; fi
}

# The events log's lines from line $2 on that tell the story: requests
# taken from the hook, messages sent to the server, the replay, and error
# entries (a time-stamped line and the details that follow it). Trace
# lines end in the request's own line feed, so empty lines are dropped.
show_events() {
  local file=$1 from=$2
  echo "events log ($file):"
  tail -n +"$((from + 1))" "$file" |
    grep -E -- ':AppBase:request:|:KolvaneServer:sending:|:AppBase:replaying|^[0-9]{4}-[0-9]{2}-[0-9]{2} \(|^(Função|Chamado|Código|Mensagem) ' |
    sed 's/^/    /; s/\t/ | /g'
}

# Sends one request as the printing hook would and prints the reply.
hook() {
  local reply
  echo "\$ kvhook $*"
  reply=$("$kvhook" "$@")
  printf '%-19s%s\n' "hook got:" "$reply"
}

cat <<EOF
Kolvane demo: the agent between a printing hook and an accounting server.
Everything runs on loopback in a private sandbox (its own network,
/etc/opt/kolvane and /var/log); the machine's are untouched.

  accounting server   kvsimserver on 127.0.0.1:7000; answers every job with
                      the message "Impressão registrada."
  notifier stand-in   kvsimserver on 127.0.0.1:7001; records each desktop
                      message (the real kvnotifier needs a desktop session)
  agent               kolvaneclient; /etc/opt/kolvane/client.conf says
                      server=127.0.0.1 and port=7000; takes the hook's
                      requests on 127.0.0.1:7002
  printing hook       kvhook; one request per connection, prints the reply

Messages are shown one per line, their tab-separated fields joined by " | ".
EOF

heading "1. Start-up: the agent registers the workstation ($host)"
start_sim 7001 --record "$notifier_record"
notifier_pid=$started_pid
start_server
start_agent
wait_until 10 has_line "$server_record" "REG"
show_record "server received:" "$server_record" 0
echo "                   (REG, client type 4, host name; the server answers with id 1)"

heading "2. A print job is accounted"
s=$(line_count "$server_record") e=$(line_count "$events")
hook ACC 101 alice laser-1 3 1 "$host"
wait_until 10 has_line "$notifier_record" "Impressão registrada."
show_record "server received:" "$server_record" "$s"
echo "                   (ACC, registration id, the hook's fields, offline flag 0)"
show_record "notifier got:" "$notifier_record" 0
show_events "$events" "$e"

heading "3. The job is withdrawn"
s=$(line_count "$server_record")
hook DEL 101 alice laser-1
wait_until 10 has_line "$server_record" "DEL"
show_record "server received:" "$server_record" "$s"
echo "                   (the hook is answered at once; the agent forwards it)"

heading "4. The accounting server goes down: jobs are kept offline"
stop_server
echo "(accounting server stopped)"
e=$(line_count "$events")
hook ACC 102 bob laser-1 1 1 "$host"
echo "                   (no reply on the broken server connection: status 3, not"
echo "                   accounted; the job is kept, id -1, and the agent goes offline)"
hook ACC 103 carol laser-2 5 2 "$host"
echo "                   (agent already offline: kept at once, no server traffic)"
printf '%-19s%s\n' "jobs file:" "$jobs, $(stat -c %s "$jobs") bytes = 2 records of 2049"
show_events "$events" "$e"
echo "(the replay thread started by going offline waits 60 s before its first try)"

heading "5. The server is back: the kept jobs are replayed"
echo "A running agent retries 60 s after the server failed; an agent that finds"
echo "a jobs file when it starts replays it at once. The demo restarts it."
start_server
s=$(line_count "$server_record")
echo "(accounting server started again)"
stop_agent
echo "(agent stopped, jobs file kept)"
start_agent
echo "(agent started: its start moved the first run's log to events_1.log)"
wait_until 10 has_line "$server_record" $'\t103\t'
wait_until 10 test ! -e "$jobs"
printf '%-19s%s\n' "jobs file:" "gone: every kept job was sent"
show_record "server received:" "$server_record" "$s"
echo "                   (offline flag 1: jobs that were kept offline)"
show_events "$events" 0

heading "6. Back online: a new job is accounted as usual"
n=$(line_count "$notifier_record")
hook ACC 104 alice laser-1 2 1 "$host"
wait_until 10 test "$(line_count "$notifier_record")" -gt "$n"
show_record "notifier got:" "$notifier_record" "$n"
