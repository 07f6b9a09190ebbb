#!/usr/bin/env bash
# The packages end to end, on a throw-away root over the machine's own (an
# overlay on a tmpfs, in a private mount, pid and network namespace): built by
# scripts/package.sh (which runs lintian), installed with dpkg, files,
# owners, modes and conffiles checked, the service enabled and started by the
# maintainer scripts through a stand-in systemctl (waiting without a failure
# while no server is named), kolvanectl status against the agent so started,
# the administrator's edits kept over a reinstallation and a reconfiguration,
# installations without a terminal answered beforehand with
# debconf-set-selections (client.conf missing, and put in place first), the
# print queues behind the backend given their printer back on removal (by a
# cupsd of the throw-away root's own, or on purge when it was not running),
# and nothing left after removal and purge.
# Usage: install_test.sh SOURCE_DIR WORK_DIR SIMSERVER HAS_BACKEND(0|1)
#        [PACKAGE_DIR]   (packages already built there: skip the build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/overlay.sh"
enter_private_namespace "$@"
source_dir=$1 work=$2 simserver=$3 has_backend=$4 packages=${5:-}

step() { echo "=== $*"; }

if [ -z "$packages" ]; then
	step "building the packages"
	packages=$work/packages
	bash "$source_dir/scripts/package.sh" --build "$work/build" --out "$packages"
fi
client_deb=$(ls "$packages"/kolvane-client_*.deb)
notifier_deb=$(ls "$packages"/kolvane-notifier_*.deb)

scratch=$(mktemp -d /tmp/kvinstall.XXXXXX)
cleanup() {
	umount -R "$scratch" 2>/dev/null || true
	rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
make_overlay_root "$scratch"
root=$scratch/root
run() { in_root "$scratch" "$@"; }

# The maintainer scripts see a system run by systemd, and reach the
# stand-in systemctl first on their PATH.
mkdir -p "$root/run/systemd/system"
install -m 0755 "$here/fake-systemctl" "$root/usr/local/sbin/systemctl"
# A container image's policy-rc.d forbids starting services while images are
# built; a workstation has none.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/tmp/packages"
cp "$client_deb" "$notifier_deb" "$root/tmp/packages/"
systemctl_log=$root/run/fake-systemctl.log

# Where packages put things, as users see it (path, type, mode, owner),
# before the packages come: after purge only dpkg's own records of what
# happened may differ, man-db's index of the manual pages, which its
# trigger rebuilt, and the files of this test's own cupsd.
snapshot() {
	(cd "$root" && find ./etc ./usr ./opt ./var/lib ./var/log ./var/cache ./var/spool \
		\( -path ./var/lib/dpkg -o -path ./var/cache/man -o -path ./var/log/dpkg.log \
		-o -path ./etc/cups -o -path ./var/cache/cups -o -path ./var/spool/cups \
		-o -path ./var/log/cups \) -prune \
		-o -printf '%p %y %m %u:%g\n' | LC_ALL=C sort)
}
before=$(snapshot)

# dpkg with no terminal at all, as an unattended installation runs it: a
# question or a conffile prompt would wait for ever, so it is cut short.
unattended() { run setsid -w timeout 300 "$@" </dev/null; }

# A cupsd of the throw-away root's own (its /run, its network namespace),
# with the machine's configuration seen through the overlay.
cupsd_pid=
start_cupsd() {
	local i
	mkdir -p "$root/run/cups"
	# Started without a shell in between, so that its pid is cupsd's.
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 chroot "$root" /usr/sbin/cupsd -f \
		>"$scratch/cupsd.out" 2>&1 &
	cupsd_pid=$!
	for i in $(seq 200); do
		run lpstat -r 2>/dev/null | grep -qx 'scheduler is running' && return 0
		sleep 0.1
	done
	fail "cupsd did not start: $(cat "$scratch/cupsd.out")"
}
stop_cupsd() {
	kill "$cupsd_pid"
	wait "$cupsd_pid" || true
	cupsd_pid=
}
device_uri() { run env LC_ALL=C lpstat -v "$1" | sed -n "s/^device for $1: //p"; }

step "installing without a terminal and without answers"
unattended dpkg -i /tmp/packages/"$(basename "$client_deb")" /tmp/packages/"$(basename "$notifier_deb")"
run dpkg-query -W -f='${Status}\n' kolvane-client kolvane-notifier

step "files, owners and modes"
expect_file() { # PATH MODE OWNER GROUP
	local got
	got=$(stat -c '%a %U %G %F' "$root$1" 2>/dev/null) || fail "$1 is missing"
	case "$got" in
	"$2 $3 $4 "*) echo "ok $1 $got" ;;
	*) fail "$1 is '$got', expected mode $2 owner $3:$4" ;;
	esac
}
expect_file /usr/sbin/kolvaneclient 755 root root
expect_file /usr/bin/kolvanectl 755 root root
expect_file /usr/bin/kvnotifier 755 root root
expect_file /lib/systemd/system/kolvaneclient.service 644 root root
expect_file /etc/opt/kolvane/client.conf 644 root root
expect_file /etc/xdg/autostart/kvnotifier.desktop 644 root root
expect_file /var/log/kolvane 2750 root adm
for page in man8/kolvaneclient.8.gz man1/kolvanectl.1.gz man1/kvnotifier.1.gz; do
	expect_file "/usr/share/man/$page" 644 root root
done
if [ "$has_backend" = 1 ]; then
	expect_file /usr/lib/cups/backend/kolvane 700 root root
	expect_file /usr/share/man/man8/kolvane.8.gz 644 root root
fi
expect_file /usr/lib/kolvane-client/has-server 755 root root
conffiles=$(run dpkg-query -W -f='${Conffiles}\n' kolvane-client kolvane-notifier)
echo "$conffiles" | grep -q "^ /etc/xdg/autostart/kvnotifier.desktop " ||
	fail "the autostart entry is not a conffile: $conffiles"
# The administrator's file, made by postinst: no conffile prompt, ever.
! echo "$conffiles" | grep -q client.conf || fail "client.conf is a conffile: $conffiles"
cmp "$root/etc/opt/kolvane/client.conf" "$root/usr/share/kolvane-client/client.conf" ||
	fail "client.conf is not the shipped one"
# The agent reports the version the packages carry.
version=$(run kolvaneclient -v 2>&1 | tr -d '\r')
package_version=$(run dpkg-query -W -f='${Version}' kolvane-client)
[ "$version" = "Versão: ${package_version%-*}" ] || fail "kolvaneclient -v says '$version', the package is $package_version"

step "the autostart entry"
out=$(run desktop-file-validate /etc/xdg/autostart/kvnotifier.desktop 2>&1) || fail "$out"
[ -z "$out" ] || fail "desktop-file-validate: $out"

step "the installed unit"
out=$(run systemd-analyze verify kolvaneclient.service 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
run systemd-analyze security --offline=true --no-pager kolvaneclient.service | tail -n 1

step "enabled and started on installation; without a server it waits quietly"
[ -L "$root/etc/systemd/system/multi-user.target.wants/kolvaneclient.service" ] ||
	fail "the service is not enabled"
cat "$systemctl_log"
grep -q '^--quiet --system start kolvaneclient.service$' "$systemctl_log" ||
	fail "postinst did not start the service"
# The shipped configuration names no server: the start condition leaves
# the agent unstarted, which is no failure.
grep -q '^skipped: condition exited 1$' "$systemctl_log" || fail "the start was not skipped"
! grep -q '^start: ' "$systemctl_log" || fail "the start failed"
if [ -s "$root/run/kolvaneclient.pid" ] && kill -0 "$(cat "$root/run/kolvaneclient.pid")" 2>/dev/null; then
	fail "an agent runs without a server: $(ps -o pid,args -p "$(cat "$root/run/kolvaneclient.pid")")"
fi
status=0
run kolvanectl status >"$work/status-unconfigured.txt" 2>&1 || status=$?
cat "$work/status-unconfigured.txt"
[ $status -eq 2 ] || fail "kolvanectl status gave $status for an unconfigured agent, not 2"
grep -q 'UNUSABLE' "$work/status-unconfigured.txt" || fail "the configuration is not called unusable"

step "configured: an accounting server and the agent restarted as the unit would"
mkfifo "$scratch/ready"
"$simserver" --ready --quiet --record "$scratch/sim.record" 7000 >"$scratch/ready" &
sim=$!
read -r _ <"$scratch/ready"
sed -i 's/^server=$/server=127.0.0.1/' "$root/etc/opt/kolvane/client.conf"
run systemctl restart kolvaneclient.service || true
tail -n 3 "$systemctl_log"
agent_pid=$(cat "$root/run/kolvaneclient.pid" 2>/dev/null || true)
status=0
run kolvanectl status >"$work/status-healthy.txt" 2>&1 || status=$?
cat "$work/status-healthy.txt"
# An agent from before the pid file cannot be followed by the unit nor by
# kolvanectl: the checks of the running agent are then left out, the rest
# goes on, and the test ends as skipped.
pidless=0
if [ -z "$agent_pid" ] && grep -q 'no pid file' "$work/status-healthy.txt"; then
	pidless=1
	echo "this kolvaneclient writes no pid file: the running agent's checks are left out"
fi
if [ $pidless = 0 ]; then
	[ $status -eq 0 ] || fail "kolvanectl status gave $status for a healthy agent"
	run kolvanectl status --json | jq -e '.status == "healthy" and .agent.running' >/dev/null ||
		fail "kolvanectl status --json does not say healthy"

	step "the server down"
	kill "$sim"
	wait "$sim" || true
	status=0
	run kolvanectl status >"$work/status-server-down.txt" 2>&1 || status=$?
	cat "$work/status-server-down.txt"
	[ $status -eq 1 ] || fail "kolvanectl status gave $status with the server down, not 1"
fi

step "reinstalling keeps the edited configuration and restarts the agent"
conf=$root/etc/opt/kolvane/client.conf
sed -i 's/^account_remote=1$/account_remote=0/' "$conf"
printf '\n# Room 2 prints to laser-1 only (edited by hand)\n' >>"$conf"
cp "$conf" "$scratch/edited.conf"
unattended dpkg -i /tmp/packages/"$(basename "$client_deb")"
cmp "$conf" "$scratch/edited.conf" || fail "the edits were lost: $(cat "$conf")"
grep -q '^--quiet --system restart kolvaneclient.service$' "$systemctl_log" ||
	fail "postinst did not restart the service on reinstallation"
if [ $pidless = 0 ]; then
	new_pid=$(cat "$root/run/kolvaneclient.pid")
	[ "$new_pid" != "$agent_pid" ] || fail "the agent was not restarted (pid $new_pid)"
fi

step "reconfiguring keeps the edited configuration"
unattended dpkg-reconfigure -fnoninteractive kolvane-client
cmp "$conf" "$scratch/edited.conf" || fail "the edits were lost: $(cat "$conf")"

step "removing stops the agent, gives the queues their printer back, keeps configuration and logs"
start_cupsd
run lpadmin -p acct-laser -v kolvane:socket://127.0.0.1:9100 -E
run lpadmin -p plain-laser -v socket://127.0.0.1:9101 -E
run env LC_ALL=C lpstat -v
run dpkg -r kolvane-client kolvane-notifier 2>&1 | tee "$scratch/remove.out"
[ "$(device_uri acct-laser)" = socket://127.0.0.1:9100 ] ||
	fail "acct-laser still goes to $(device_uri acct-laser)"
[ "$(device_uri plain-laser)" = socket://127.0.0.1:9101 ] || fail "plain-laser was changed"
grep -q 'acct-laser goes straight to socket://127.0.0.1:9100' "$scratch/remove.out" ||
	fail "the removal did not say what it changed"
grep -q '^stop kolvaneclient.service$' "$systemctl_log" || fail "prerm did not stop the service"
if [ $pidless = 0 ]; then
	! kill -0 "$new_pid" 2>/dev/null || fail "the agent still runs after removal"
fi
for gone in /usr/sbin/kolvaneclient /usr/bin/kolvanectl /usr/bin/kvnotifier \
	/lib/systemd/system/kolvaneclient.service /usr/lib/cups/backend/kolvane; do
	[ ! -e "$root$gone" ] || fail "$gone is still there after removal"
done
[ -f "$root/etc/opt/kolvane/client.conf" ] || fail "removal took the configuration"
[ -d "$root/var/log/kolvane" ] || fail "removal took the logs"

step "purging leaves nothing"
# The backend's ledger, as the first job behind it leaves it.
mkdir -p "$root/var/spool/kolvane"
printf 'urn:uuid:1\t0\t57\t\t1700000000\n' >"$root/var/spool/kolvane/ledger"
run dpkg -P kolvane-client kolvane-notifier
nothing_left() {
	local after left gone
	after=$(snapshot)
	left=$(LC_ALL=C comm -13 <(echo "$before") <(echo "$after"))
	[ -z "$left" ] || fail "left after purge (or changed): $left"
	# /etc/opt is made by base-files' postinst and listed by no package, so dpkg
	# takes it away, when empty, with the last package that listed it: this one.
	gone=$(LC_ALL=C comm -23 <(echo "$before") <(echo "$after") | grep -vx './etc/opt d 755 root:root' || true)
	[ -z "$gone" ] || fail "taken away by the packages (or changed): $gone"
	[ -z "$(run debconf-show kolvane-client)" ] || fail "debconf still holds answers"
}
nothing_left

step "an unattended installation answered beforehand"
# A second accounting server, on another port, so the port comes from the answer.
mkfifo "$scratch/ready2"
"$simserver" --ready --quiet --record "$scratch/sim2.record" 7010 >"$scratch/ready2" &
sim2=$!
read -r _ <"$scratch/ready2"
preseed() {
	printf 'kolvane-client kolvane-client/server string 127.0.0.1\n%s\n' \
		'kolvane-client kolvane-client/port string 7010' | run debconf-set-selections
}
preseed
unattended dpkg -i /tmp/packages/"$(basename "$client_deb")"
sed 's/^server=$/server=127.0.0.1/; s/^port=7000$/port=7010/' \
	"$root/usr/share/kolvane-client/client.conf" >"$scratch/expected.conf"
cmp "$conf" "$scratch/expected.conf" || fail "client.conf is not as answered: $(cat "$conf")"
expect_file /etc/opt/kolvane/client.conf 644 root root
# Started at once by postinst, with the answered server. (The comment lines
# an administrator keeps after the keys make kolvanectl warn that they are
# not read; that warning is theirs to keep.)
healthy_at_once() {
	local json
	run kolvanectl status || true
	json=$(run kolvanectl status --json || true)
	[ $pidless = 1 ] || jq -e '.agent.running and .configuration.usable and
		.configuration.server == "127.0.0.1" and .configuration.port == "7010" and
		.server.reachable' <<<"$json" >/dev/null ||
		fail "the agent does not run with the answered server: $json"
}
healthy_at_once

step "removed while CUPS is not running: told what to do; the purge does it"
run lpadmin -p acct-laser -v kolvane:socket://127.0.0.1:9100
stop_cupsd
# The scheduler saves its queues when it stops.
run dpkg -r kolvane-client 2>&1 | tee "$scratch/remove.out"
grep -q 'CUPS is not running' "$scratch/remove.out" || fail "the removal did not say CUPS is not running"
grep -q '^  lpadmin -p acct-laser -v socket://127.0.0.1:9100$' "$scratch/remove.out" ||
	fail "the removal did not say what to run"
start_cupsd
[ "$(device_uri acct-laser)" = kolvane:socket://127.0.0.1:9100 ] || fail "the queue changed while CUPS was down"
run dpkg -P kolvane-client
[ "$(device_uri acct-laser)" = socket://127.0.0.1:9100 ] ||
	fail "the purge left acct-laser at $(device_uri acct-laser)"
nothing_left

step "an unattended installation over a client.conf put in place first"
mkdir -p "$root/etc/opt/kolvane"
# The file's own port wins over an answer given beforehand, even where
# the agent does not read it yet (after the empty server=).
printf 'server=\nport=7010\naccount_remote=0\n\n# Fleet B: the server comes from debconf\n' >"$conf"
printf 'server=127.0.0.1\nport=7010\naccount_remote=0\n\n# Fleet B: the server comes from debconf\n' \
	>"$scratch/expected.conf"
printf '%s\n' 'kolvane-client kolvane-client/server string 127.0.0.1' \
	'kolvane-client kolvane-client/port string 7000' | run debconf-set-selections
unattended dpkg -i /tmp/packages/"$(basename "$client_deb")"
cmp "$conf" "$scratch/expected.conf" || fail "client.conf is not as answered: $(cat "$conf")"
healthy_at_once
run lpadmin -x acct-laser
run lpadmin -x plain-laser
stop_cupsd
kill "$sim2"
wait "$sim2" || true
run dpkg -P kolvane-client
nothing_left
if [ $pidless = 1 ]; then
	echo "SKIP: everything passed but the running agent's checks (no pid file)"
	exit 77
fi
echo "PASS"
