#!/usr/bin/env bash
# The agent's service unit: systemd-analyze verify prints nothing for it, and
# systemd-analyze security scores it 2.0 or lower. Verified in a throw-away
# root with the unit, the agent and the manual pages the unit names installed
# where the package puts them.
# Usage: unit_test.sh SOURCE_DIR AGENT_BINARY MAN_DIR
# (MAN_DIR/deb/client holds the generated start condition, has-server)
set -euo pipefail
. "$(dirname "$0")/overlay.sh"
enter_private_namespace "$@"
source_dir=$1 agent=$2 man_dir=$3
conditions=$man_dir/deb/client
unit=$source_dir/packaging/kolvaneclient.service

security=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
echo "$security" | tail -n 1
score=$(echo "$security" | sed -n 's/.*Overall exposure level for kolvaneclient.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no score from systemd-analyze security: $security"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"

scratch=$(mktemp -d /tmp/kvunit.XXXXXX)
trap 'umount -R "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
make_overlay_root "$scratch"
install -m 0644 "$unit" "$scratch/root/lib/systemd/system/kolvaneclient.service"
install -m 0755 "$agent" "$scratch/root/usr/sbin/kolvaneclient"
install -D -m 0755 "$conditions/has-server" "$scratch/root/usr/lib/kolvane-client/has-server"
install -m 0644 "$man_dir/kolvaneclient.8.gz" "$scratch/root/usr/share/man/man8/"
install -m 0644 "$man_dir/kolvanectl.1.gz" "$scratch/root/usr/share/man/man1/"
verify=$(in_root "$scratch" systemd-analyze verify kolvaneclient.service 2>&1) ||
	fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify printed: $verify"
echo "systemd-analyze verify: nothing to say"

# The same check must fail without the agent: it is not vacuous.
rm "$scratch/root/usr/sbin/kolvaneclient"
if verify=$(in_root "$scratch" systemd-analyze verify kolvaneclient.service 2>&1) &&
	[ -z "$verify" ]; then
	fail "systemd-analyze verify says nothing even without the agent"
fi
echo "PASS"
