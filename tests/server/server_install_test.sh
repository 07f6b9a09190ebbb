#!/usr/bin/env bash
# The kolvane-server package end to end, on a throw-away root over the
# machine's own (an overlay on a tmpfs, in a private mount, pid and network
# namespace): built by scripts/package.sh (which runs lintian) unless given,
# installed with dpkg; its user, files, modes, conffile and enabled units
# checked; the installed server run as its user, and kolvaneadm run as root
# on the server's database, which must stay the user's; then removal and
# purge, which must keep the accounting database.
# Usage: server_install_test.sh SOURCE_DIR WORK_DIR [PACKAGE_DIR]
set -euo pipefail
. "$1/tests/packaging/overlay.sh"
enter_private_namespace "$@"
source_dir=$1 work=$2 packages=${3:-}

step() { echo "=== $*"; }

if [ -z "$packages" ]; then
	step "building the packages"
	packages=$work/packages
	bash "$source_dir/scripts/package.sh" --build "$work/build" --out "$packages"
fi
deb=$(ls "$packages"/kolvane-server_*.deb)

scratch=$(mktemp -d /tmp/kvserverinstall.XXXXXX)
server_pid=
cleanup() {
	[ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
	umount -R "$scratch" 2>/dev/null || true
	rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
make_overlay_root "$scratch"
root=$scratch/root
run() { in_root "$scratch" "$@"; }
# No service manager runs here: the maintainer scripts enable the units and
# start nothing; the test starts the server itself, as the unit would.
rm -rf "$root/run/systemd/system"
mkdir -p "$root/tmp/packages"
cp "$deb" "$root/tmp/packages/"

step "installing"
run dpkg -i "/tmp/packages/$(basename "$deb")"
[ "$(run dpkg-query -W -f='${Status}' kolvane-server)" = "install ok installed" ] ||
	fail "kolvane-server is not installed"

step "user, files and units"
run getent passwd kolvane-server | grep -q ':/var/lib/kolvane-server:/usr/sbin/nologin$' ||
	fail "no system user kolvane-server: $(run getent passwd kolvane-server)"
expect_file() { # PATH MODE OWNER GROUP
	local got
	got=$(run stat -c '%a %U %G' "$1" 2>/dev/null) || fail "$1 is missing"
	[ "$got" = "$2 $3 $4" ] || fail "$1 is '$got', expected $2 $3 $4"
	echo "ok $1 $got"
}
for program in kolvaneserver kolvaneadm kolvanereport; do
	expect_file "/usr/sbin/$program" 755 root root
	expect_file "/usr/share/man/man8/$program.8.gz" 644 root root
done
expect_file /etc/kolvane-server/server.conf 644 root root
for unit in kolvaneserver kolvanereport; do
	expect_file "/lib/systemd/system/$unit.service" 644 root root
	[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit.service" ] ||
		fail "$unit.service is not enabled"
done
run dpkg-query -W -f='${Conffiles}\n' kolvane-server | grep -q '^ /etc/kolvane-server/server.conf ' ||
	fail "server.conf is not a conffile"
out=$(run systemd-analyze verify kolvaneserver.service kolvanereport.service 2>&1) ||
	fail "verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify printed: $out"

step "the server as its user, kolvaneadm as root"
# What StateDirectory= and LogsDirectory= make.
run install -d -o kolvane-server -g kolvane-server -m 0750 /var/lib/kolvane-server
run install -d -o kolvane-server -g kolvane-server -m 2750 /var/log/kolvane-server
mkfifo "$root/tmp/ready"
# The server's own pid, for its stop signal; $! is the chroot's chain, whose
# status is the server's.
run runuser -u kolvane-server -- sh -c 'echo $$ >/tmp/server.pid; exec kolvaneserver --ready' \
	>"$root/tmp/ready" 2>&1 &
server_pid=$!
read -r -t 20 line <"$root/tmp/ready" || fail "the server did not start"
echo "$line"
[ "$(run kolvaneadm credit ann 5)" = "ann,5.00" ] || fail "kolvaneadm credit failed"
run kolvaneadm user quota ann 40
[ "$(run kolvaneadm list users)" = "$(printf 'user,quota,balance,groups\nann,40,5.00,')" ] ||
	fail "kolvaneadm list users: $(run kolvaneadm list users)"
# Names as the root sees them: the user exists only there.
for file in "$root"/var/lib/kolvane-server/accounting.db*; do
	owner=$(run stat -c %U "${file#"$root"}")
	[ "$owner" = kolvane-server ] || fail "$file belongs to $owner after kolvaneadm ran as root"
done
kill -TERM "$(cat "$root/tmp/server.pid")"
wait "$server_pid" || fail "the server did not stop cleanly"
server_pid=

step "removal and purge"
run dpkg -r kolvane-server
for unit in kolvaneserver kolvanereport; do
	[ "$(readlink "$root/etc/systemd/system/$unit.service")" = /dev/null ] ||
		fail "$unit.service is not masked after removal"
done
[ -e "$root/etc/kolvane-server/server.conf" ] || fail "removal took the configuration"
run dpkg -P kolvane-server
[ ! -e "$root/etc/kolvane-server" ] || fail "purge left /etc/kolvane-server"
[ ! -e "$root/var/log/kolvane-server" ] || fail "purge left the events log"
[ ! -e "$root/etc/systemd/system/kolvaneserver.service" ] || fail "purge left the mask"
[ -s "$root/var/lib/kolvane-server/accounting.db" ] || fail "purge took the accounting database"
echo "PASS"
