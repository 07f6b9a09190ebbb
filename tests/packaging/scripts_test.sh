#!/usr/bin/env bash
# The maintainer scripts' shell functions on real files: client.conf read
# and written as the agent reads it (a table of files, each with what the
# agent reads and what writing the server's name must make of it), the
# service's start condition, and the wrapped queues found in CUPS's
# printers.conf when the scheduler is not running.
# Usage: scripts_test.sh SOURCE_DIR GENERATED_SCRIPTS_DIR
set -euo pipefail
source_dir=$1 generated=$2
. "$source_dir/packaging/deb/client/clientconf.sh"
. "$source_dir/packaging/deb/client/queues.sh"

work=$(mktemp -d /tmp/kvscripts.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail_case() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
# Turns the \n of a table cell into line feeds.
bytes() { printf '%b' "$1"; }

# name | file | server the agent reads | the file after kv_conf_set server ws-acct
cases=(
	"shipped|server=\nport=7000\nlocalport=7002\n||server=ws-acct\nport=7000\nlocalport=7002\n"
	"configured|server=old\nport=7000\n|old|server=ws-acct\nport=7000\n"
	"key in another case|SERVER=old\nport=7000\n|old|SERVER=ws-acct\nport=7000\n"
	"later line wins|server=a\nport=7000\nserver=b\n|b|server=ws-acct\nport=7000\nserver=ws-acct\n"
	"no server line|port=7000\naccount_remote=0\n||server=ws-acct\nport=7000\naccount_remote=0\n"
	"comments after the lines read|server=\nport=7000\n\n# fleet B\nserver=note\n||server=ws-acct\nport=7000\n\n# fleet B\nserver=note\n"
	"server only after a stop|port=7000\n# no more\nserver=x\n||server=ws-acct\nport=7000\n# no more\nserver=x\n"
	"empty key stops before it|port=\nserver=x\n||server=ws-acct\nport=\nserver=x\n"
	"blanks belong to the key|server =x\nport=7000\n||server=ws-acct\nserver =x\nport=7000\n"
	"no final line feed|port=7000\nserver=old|old|port=7000\nserver=ws-acct\n"
	"empty file|||server=ws-acct\n"
)
for row in "${cases[@]}"; do
	IFS='|' read -r name content reads written <<<"$row"
	file=$work/client.conf
	bytes "$content" >"$file"
	got=$(kv_conf_get "$file" server)
	[ "$got" = "$reads" ] || fail_case "$name: read '$got', the agent reads '$reads'"
	kv_conf_set "$file" server ws-acct
	[ "$(cat -A "$file")" = "$(bytes "$written" | cat -A)" ] ||
		fail_case "$name: written as $(cat -A "$file" | tr '\n' ' '), expected $(bytes "$written" | cat -A | tr '\n' ' ')"
	[ "$(kv_conf_get "$file" server)" = ws-acct ] || fail_case "$name: the agent would not read the new server"
	# The start condition follows the same reading.
	bytes "$content" >"$file"
	status=0
	"$generated/has-server" "$file" >/dev/null || status=$?
	expected=1
	[ -z "$reads" ] || expected=0
	[ $status = $expected ] || fail_case "$name: has-server exited $status, expected $expected"
done

# The start condition says why it does not start, and a missing file is not configured.
status=0
out=$("$generated/has-server" "$work/missing.conf") || status=$?
[ $status = 1 ] || fail_case "has-server on a missing file exited $status"
case "$out" in *"server="*) ;; *) fail_case "has-server does not say what is missing: $out" ;; esac

# A file that needs no change keeps its inode; a changed one keeps owner and mode.
file=$work/client.conf
printf 'server=ws-acct\nport=7000\n' >"$file"
chmod 0640 "$file"
chown root:adm "$file"
inode=$(stat -c %i "$file")
kv_conf_set "$file" server ws-acct
[ "$(stat -c %i "$file")" = "$inode" ] || fail_case "an unchanged file was rewritten"
kv_conf_set "$file" port 7100
[ "$(stat -c '%a %U %G' "$file")" = "640 root adm" ] || fail_case "rewritten as $(stat -c '%a %U %G' "$file")"
[ "$(cat "$file")" = $'server=ws-acct\nport=7100' ] || fail_case "port not written: $(cat "$file")"
[ ! -e "$file.kolvane-new" ] || fail_case "the temporary file was left"

# Answers that may and may not be written.
for good in ws-acct 10.0.0.5 acct.example.org a_b; do
	kv_valid_server "$good" || fail_case "server '$good' refused"
done
for bad in "" "-x" "a b" "a=b" "a/b" $'a\tb'; do
	! kv_valid_server "$bad" || fail_case "server '$bad' accepted"
done
for good in 1 7000 65535; do
	kv_valid_port "$good" || fail_case "port '$good' refused"
done
for bad in "" 0 07000 65536 123456 -1 "70 00" 7e3; do
	! kv_valid_port "$bad" || fail_case "port '$bad' accepted"
done

# Queues behind the backend, from printers.conf as CUPS writes it (the
# scheduler not running). The function reads the fixed path, so it runs in
# a private mount namespace with a folder of the test's own over /etc/cups.
mkdir "$work/cups"
printers=$work/cups/printers.conf
cat >"$printers" <<'CONF'
# Printer configuration file for CUPS
<DefaultPrinter laser-1>
DeviceURI kolvane:socket://10.0.0.5:9100
State Idle
</DefaultPrinter>
<Printer plain>
DeviceURI socket://10.0.0.6:9100
</Printer>
<Printer desk>
DeviceURI kolvane:usb://HP/LaserJet%20P1102?serial=ABC
</Printer>
CONF
got=$(unshare --mount --propagation private sh -c \
	". '$source_dir/packaging/deb/client/queues.sh'; mount --bind '$work/cups' /etc/cups && kv_wrapped_in_files")
expected=$'laser-1 socket://10.0.0.5:9100\ndesk usb://HP/LaserJet%20P1102?serial=ABC'
[ "$got" = "$expected" ] || fail_case "wrapped queues in printers.conf: '$got'"

if [ $failures -gt 0 ]; then
	echo "$failures failures" >&2
	exit 1
fi
echo "PASS"
