#!/usr/bin/env bash
# The accounting server's and the web report's service units: systemd-analyze
# verify prints nothing for either, and systemd-analyze security scores each
# 1.5 or lower. Verified in a throw-away root with the units, the programs
# and the manual pages the units name installed where the package puts them;
# then once more without a program, which must fail (the check is not
# vacuous).
# Usage: server_units_test.sh SOURCE_DIR MAN_DIR SERVER ADM REPORT
set -euo pipefail
. "$1/tests/packaging/overlay.sh"
enter_private_namespace "$@"
source_dir=$1 man_dir=$2 server=$3 adm=$4 report=$5
units=(kolvaneserver.service kolvanereport.service)

for unit in "${units[@]}"; do
	security=$(systemd-analyze security --offline=true --no-pager "$source_dir/packaging/$unit" 2>&1)
	echo "$security" | tail -n 1
	score=$(echo "$security" | sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
	[ -n "$score" ] || fail "no score for $unit: $security"
	awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || fail "$unit: exposure $score is above 1.5"
done

scratch=$(mktemp -d /tmp/kvunits.XXXXXX)
trap 'umount -R "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
make_overlay_root "$scratch"
for unit in "${units[@]}"; do
	install -m 0644 "$source_dir/packaging/$unit" "$scratch/root/lib/systemd/system/$unit"
done
install -m 0755 "$server" "$adm" "$report" "$scratch/root/usr/sbin/"
for page in kolvaneserver.8 kolvaneadm.8 kolvanereport.8; do
	install -m 0644 "$man_dir/$page.gz" "$scratch/root/usr/share/man/man8/"
done
# The user the units run as, as the package's postinst makes it.
in_root "$scratch" adduser --system --group --quiet --home /var/lib/kolvane-server \
	--no-create-home kolvane-server
verify=$(in_root "$scratch" systemd-analyze verify "${units[@]}" 2>&1) ||
	fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify printed: $verify"
echo "systemd-analyze verify: nothing to say"

rm "$scratch/root/usr/sbin/kolvanereport"
if verify=$(in_root "$scratch" systemd-analyze verify "${units[@]}" 2>&1) && [ -z "$verify" ]; then
	fail "systemd-analyze verify says nothing even without kolvanereport"
fi
echo "PASS"
