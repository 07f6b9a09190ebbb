#!/usr/bin/env bash
# The demo's scenes, run by scripts/demo.sh inside kvsandbox: a private
# network (loopback only), pid namespace, /etc/opt/kolvane, /var/log and /run;
# /var/spool (the backend's ledger) is made private here, and cupsd gets a
# configuration, spool and logs of its own under WORK-DIR, so the machine's
# print system is untouched.
# Usage (inside the sandbox): demo-inside.sh BUILD-DIR WORK-DIR
set -euo pipefail

bin=$1
work=$2
kvsim=$bin/tools/kvsimserver
agent=$bin/agent/kolvaneclient
kolvanectl=$bin/ctl/kolvanectl
kolvaneserver=$bin/server/kolvaneserver
kolvaneadm=$bin/adm/kolvaneadm

records=/var/log/demo # the server's events log, what the notifier received
server_log=$records/server-events.log
notifier_record=$records/notifier.record
server_dir=$work/server # the accounting server's configuration and database
database=$server_dir/accounting.db
cups=$work/cups
printer=$work/printer # the fake printer: one file per job it printed
queue=laser-1
mkdir -p "$records" "$work/spool" "$work/docs" "$server_dir"
mount --bind "$work/spool" /var/spool

server_pid=
notifier_pid=
cupsd_pid=

# Nothing started here may outlive the demo: the sandbox lasts as long as
# any process in it.
stop_all() {
  local pid
  for pid in $server_pid $notifier_pid $cupsd_pid $(pgrep -x kolvaneclient || true); do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

# Re-checks a condition every 50 ms for at most $1 seconds. Only for what
# leaves nothing a shell can block on: a job's state in cupsd, a file that
# appears or goes, a port that starts listening.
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
agent_listening() { ss -Hltn 'sport = :7002' | grep -q .; }
agent_gone() { ! pgrep -x kolvaneclient >/dev/null; }
cups_running() { LC_ALL=C lpstat -r 2>/dev/null | grep -qx 'scheduler is running'; }
line_count() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# --- the print system ---------------------------------------------------

# A cupsd of the demo's own, as the package's users have it: the system's
# filters and backends, and kolvane installed as the package installs it
# (mode 0700, so CUPS runs it as root); the fake printer's backend,
# kvtestdevice, writes each job to $printer.
setup_cups() {
  local entry sub
  mkdir -p "$cups"/{etc,bin/backend,spool,run,cache,log} "$printer"
  chmod 1777 "$printer"
  mkdir -m 1777 "$cups/spool/tmp"
  for entry in /usr/lib/cups/backend/*; do ln -s "$entry" "$cups/bin/backend/"; done
  for sub in filter daemon driver notifier monitor; do
    [ ! -e "/usr/lib/cups/$sub" ] || ln -s "/usr/lib/cups/$sub" "$cups/bin/$sub"
  done
  install -m 0700 "$bin/backend/kolvane" "$cups/bin/backend/kolvane"
  install -m 0755 "$bin/tests/backend/kvtestdevice" "$cups/bin/backend/kvtestdevice"
  cat >"$cups/etc/cups-files.conf" <<CONF
ServerRoot $cups/etc
ServerBin $cups/bin
DataDir /usr/share/cups
RequestRoot $cups/spool
TempDir $cups/spool/tmp
StateDir $cups/run
CacheDir $cups/cache
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
User lp
Group lp
SystemGroup root
FileDevice No
CONF
  # Debian's own cupsd.conf, policies included, on private addresses.
  {
    # The backend's notes on each job (its count) are logged at debug level.
    printf 'LogLevel debug\nMaxLogSize 0\nBrowsing No\nListen 127.0.0.1:631\nListen %s\n' "$cups/run/cups.sock"
    grep -Ev '^(Listen|LogLevel|MaxLogSize|Browsing|Port)\b' /usr/share/cups/cupsd.conf.default
  } >"$cups/etc/cupsd.conf"
  export CUPS_SERVER=$cups/run/cups.sock
  /usr/sbin/cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" \
    >"$cups/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  wait_until 20 cups_running
}

# --- the accounting side --------------------------------------------------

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

# The real accounting server on the agent's default port, its database a
# SQLite file; returns once its readiness line says it listens.
start_server() {
  local ready=$records/ready.server line
  rm -f "$ready"
  mkfifo "$ready"
  "$kolvaneserver" --ready -c "$server_dir/server.conf" >"$ready" 2>>"$records/server.err" &
  server_pid=$!
  if ! read -r -t 10 line <"$ready"; then
    echo "demo: kolvaneserver did not start:" >&2
    cat "$records/server.err" >&2
    exit 1
  fi
  rm -f "$ready"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Starts the agent and returns once it listens for the backend. The agent
# detaches: its starting process exits at once.
start_agent() {
  "$agent"
  wait_until 10 agent_listening
}

stop_agent() {
  kill "$(pgrep -x kolvaneclient)"
  wait_until 10 agent_gone
}

# --- showing what happened -------------------------------------------------

heading() { printf '\n== %s\n' "$*"; }

# The demo checks its own story as it goes (its test runs it): a check that
# does not hold is shown, and the demo ends with status 1.
checks=0
failed=0
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    echo "DEMO CHECK FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}
printed_pages() { # job id: the pages of what the printer received, or none
  local file
  file=$(ls "$printer"/job-"$1"-* 2>/dev/null | head -n 1) || return 0
  [ -z "$file" ] || qpdf --show-npages "$file"
}
# The server's own rows for job $1 in its database, one a line: print job,
# user, printer, pages, copies, offline, pages charged, status, message.
charges_of() {
  sqlite3 -separator ' | ' "file:$database?mode=ro" "SELECT print_job, user, printer, pages,
    copies, offline, charged, status, message FROM charges WHERE print_job = '$1' ORDER BY id"
}
# One field ($2, counted from 1 as charges_of gives them) of job $1's row.
charge_field() { charges_of "$1" | awk -F ' [|] ' -v f="$2" '{ print $f }'; }
# "jobs,pages" of user $1 in kolvaneadm's report (user,day,jobs,pages,amount).
report_of() { adm report user --format csv | awk -F , -v u="$1" '$1 == u { print $3 "," $4 }'; }
adm() { "$kolvaneadm" --database "$database" "$@"; }
# Job $1 was refused (a status other than 0) and charged nothing.
refused_uncharged() { [ "$(charge_field "$1" 8)" != 0 ] && [ "$(charge_field "$1" 7)" = 0 ]; }
# User $1 has no pages in kolvaneadm's report (no row, or 0 pages).
no_pages() {
  local pages
  pages=$(report_of "$1" | cut -d , -f 2)
  [ -z "$pages" ] || [ "$pages" = 0 ]
}
say() { printf '%-19s%s\n' "$1" "$2"; }

# A peer's record from line $3 on, one message a line with its tab-separated
# fields joined by " | ", after the label $1.
show_record() {
  local label=$1 file=$2 from=$3 line any=0
  while IFS= read -r line; do
    say "$label" "${line//$'\t'/ | }"
    label=
    any=1
  done < <(tail -n +"$((from + 1))" "$file")
  ((any)) || say "$label" "(nothing)"
}

# Prints a document $2 with lp as user $1 (title $3); sets job to its id.
print_as() {
  local out
  echo "\$ lp -U $1 -d $queue -t '$3' $(basename "$2")"
  out=$(lp -U "$1" -d "$queue" -t "$3" "$2")
  echo "  $out"
  job=${out#request id is "$queue"-}
  job=${job%% *}
}

# An attribute of job $1 as cupsd gives it over IPP.
job_attribute() {
  ipptool -tv ipp://127.0.0.1:631/jobs/"$1" /usr/share/cups/ipptool/get-job-attributes.test 2>/dev/null |
    sed -n "s/^ *$2 ([^)]*) = //p"
}
job_state() { job_attribute "$1" job-state; }
job_done() { case "$(job_state "$1")" in canceled | completed | aborted) return 0 ;; esac; return 1; }

# What CUPS and the printer made of job $1: its state and message, the
# backend's lines in cupsd's log, and the bytes the printer received.
show_job() {
  local id=$1 file
  wait_until 30 job_done "$id"
  local message
  message=$(job_attribute "$id" job-printer-state-message)
  say "CUPS says:" "job $queue-$id $(job_state "$id"); its message: ${message:-(none)}"
  grep -F "[Job $id] kolvane: " "$cups/log/error_log" | grep -v 'job-uuid=' |
    sed 's/^[A-Z] \[[^]]*\] /                   backend: /' || true
  file=$(ls "$printer"/job-"$id"-* 2>/dev/null | head -n 1 || true)
  if [ -n "$file" ]; then
    say "printer received:" "$(stat -c %s "$file") bytes, $(head -c 8 "$file" | tr -dc '[:print:]')..., $(qpdf --show-npages "$file" 2>/dev/null || echo '?') pages"
  else
    say "printer received:" "nothing"
  fi
}

status() {
  echo "\$ kolvanectl status"
  "$kolvanectl" status 2>&1 | sed 's/^/  /' || true
}

# A PDF of $2 pages at $1, made with Ghostscript.
make_pdf() {
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$1" -c "
    /Helvetica findfont 28 scalefont setfont
    1 1 $2 { 72 700 moveto (Kolvane demo, page ) show 3 string cvs show showpage } for"
}

# What the server said about job $1: its rows in the database, then what the
# desktop notifier stand-in received from line $2 of its record on, and why
# it may have received nothing.
show_accounting() {
  show_record "database holds:" <(charges_of "$1") 0
  echo "                   (job | user | queue | pages | copies | offline | charged | status | message)"
  show_record "desktop shows:" "$notifier_record" "$2"
  if ! id -u "$3" >/dev/null 2>&1; then
    echo "                   ($3 has no account on this machine: the agent shows a job's"
    echo "                   message only to its own user's notifier, or root's)"
  fi
}

cat <<EOF
Kolvane demo: print accounting of real print jobs.

  print system        a private cupsd; queue $queue has the device URI
                      kolvane:kvtestdevice:$printer
                      (the accounting backend in front of a fake printer
                      that writes what it receives into $printer)
  backend             kolvane: counts each job's pages, asks the agent,
                      then prints the job or cancels it
  agent               kolvaneclient; /etc/opt/kolvane/client.conf says
                      server=127.0.0.1 and port=7000
  accounting server   kolvaneserver on 127.0.0.1:7000, its database the
                      SQLite file $database;
                      kolvaneadm sets quotas and reports on that database
  desktop notifier    kvsimserver on 127.0.0.1:7001, a stand-in for kvnotifier:
                      records what the person at the desk would be shown

Everything runs in a private sandbox: the machine's cupsd and files are
untouched. Messages are shown one a line, tab-separated fields joined by " | ".
EOF

heading "0. Start-up"
setup_cups
lpadmin -p "$queue" -E -v "kolvane:kvtestdevice:$printer"
echo "\$ lpstat -v"
LC_ALL=C lpstat -v | sed 's/^/  /'
start_sim 7001 --record "$notifier_record"
notifier_pid=$started_pid
cat >"$server_dir/server.conf" <<CONF
listen = 127.0.0.1
port = 7000
database = $database
log = $server_log
CONF
echo "\$ cat server.conf"
sed 's/^/  /' "$server_dir/server.conf"
start_server
start_agent
wait_until 10 grep -q 'Server:registered' "$server_log"
say "server says:" "$(grep -F 'Server:registered' "$server_log" | sed 's/.*Server://')"
echo "                   (the agent registers the workstation $(hostname))"
status
make_pdf "$work/docs/report.pdf" 3
make_pdf "$work/docs/slides.pdf" 5
make_pdf "$work/docs/notes.pdf" 2

heading "1. alice prints a 3-page PDF: counted, charged, printed"
n=$(line_count "$notifier_record")
print_as alice "$work/docs/report.pdf" report
show_job "$job"
show_accounting "$job" "$n" alice
echo "\$ kolvaneadm report user"
adm report user | sed 's/^/  /'
check "alice's job completed" test "$(job_state "$job")" = completed
check "the printer got alice's 3 pages" test "$(printed_pages "$job")" = 3
check "the server charged alice's 3 pages, once" test "$(charges_of "$job" | wc -l),$(charge_field "$job" 7)" = 1,3
check "kolvaneadm reports one job of 3 pages for alice" test "$(report_of alice)" = 1,3
status

heading "2. bob's quota is 4 pages; he prints 5: the server refuses, CUPS cancels the job"
echo "\$ kolvaneadm user quota bob 4"
adm user quota bob 4
n=$(line_count "$notifier_record")
print_as bob "$work/docs/slides.pdf" slides
show_job "$job"
show_accounting "$job" "$n" bob
echo "\$ lpstat -W completed -o $queue"
lpstat -W completed -o "$queue" | sed 's/^/  /'
refusal=$(charge_field "$job" 9)
check "bob's job was cancelled" test "$(job_state "$job")" = canceled
check "the server refused it and charged nothing" refused_uncharged "$job"
check "the refusal names bob's 5 pages" grep -q '5 páginas' <<<"$refusal"
check "CUPS shows the server's refusal" \
  test "$(job_attribute "$job" job-printer-state-message)" = "$refusal"
check "nothing of bob's reached the printer" test -z "$(printed_pages "$job")"
check "kolvaneadm reports no pages for bob" no_pages bob

heading "3. The accounting server goes down: carol's job prints and is kept offline"
stop_server
echo "(kolvaneserver stopped)"
print_as carol "$work/docs/notes.pdf" notes
show_job "$job"
offline_job=$job
check "carol's job completed" test "$(job_state "$job")" = completed
check "the printer got carol's 2 pages" test "$(printed_pages "$job")" = 2
check "carol's job is kept in the jobs file" test -s /var/log/kolvane/jobs.log
check "the database has nothing of carol's yet" test -z "$(charges_of "$job")"
echo "\$ kolvanectl jobs"
"$kolvanectl" jobs 2>&1 | sed 's/^/  /' || true
status

heading "4. The server is back: the kept job is charged, once"
echo "A running agent tries the server again 60 s after it failed; an agent that"
echo "finds kept jobs when it starts sends them at once. The demo restarts it."
start_server
echo "(kolvaneserver started again, on the same database)"
stop_agent
start_agent
echo "(agent restarted)"
wait_until 15 test ! -e /var/log/kolvane/jobs.log
show_accounting "$offline_job" "$(line_count "$notifier_record")" carol
echo "\$ kolvaneadm report user"
adm report user | sed 's/^/  /'
check "carol's job was charged exactly once, 2 pages" \
  test "$(charges_of "$offline_job" | wc -l),$(charge_field "$offline_job" 7)" = 1,2
check "the charge is marked as printed offline" test "$(charge_field "$offline_job" 6)" = 1
check "kolvaneadm reports one job of 2 pages for carol" test "$(report_of carol)" = 1,2
status

heading "Summary"
echo "printer:  $(ls "$printer" | grep -c '^job-') jobs printed: alice's and carol's; bob's was cancelled"
echo "server:   $(sqlite3 "file:$database?mode=ro" 'SELECT count(*) FROM charges WHERE charged > 0') jobs charged: alice's, and carol's replayed; bob's refused"
echo "checks:   $((checks - failed)) of $checks held"
((failed == 0))
