# Shell functions that give the CUPS queues put behind the accounting
# backend their printer back when the package goes. A queue is put behind it
# by prefixing its device URI with "kolvane:"; without the backend such a
# queue cannot print at all, so removal sets each one back to the URI after
# the prefix. Pasted by the build into prerm and postrm (postrm runs after the
# package's files are gone). Everything said goes to standard error: postrm
# speaks to debconf on standard output. Each CUPS command is given 30
# seconds: a scheduler that does not answer must not hold up dpkg.

# kv_wrapped_queues: "QUEUE URI" a line, for every queue of the running
# scheduler whose device URI starts with "kolvane:", URI being what follows.
kv_wrapped_queues() {
	LC_ALL=C timeout 30 lpstat -v 2>/dev/null |
		sed -n 's/^device for \([^ :]*\): kolvane:\(..*\)$/\1 \2/p'
}

# kv_wrapped_in_files: the same from CUPS's own file, for a scheduler that is
# not running.
kv_wrapped_in_files() {
	[ -r /etc/cups/printers.conf ] || return 0
	sed -n -e 's/^<\(Default\)\{0,1\}Printer \([^ >]*\)>$/queue \2/p' \
		-e 's/^DeviceURI kolvane:\(..*\)$/uri \1/p' /etc/cups/printers.conf |
		awk '$1 == "queue" { queue = $2 } $1 == "uri" { print queue, $2 }'
}

# kv_unwrap_queues: sets every such queue back to its printer's own URI when
# the scheduler runs; otherwise names them and says what to do. Never fails.
kv_unwrap_queues() {
	command -v lpstat >/dev/null 2>&1 || return 0
	if LC_ALL=C timeout 30 lpstat -r 2>/dev/null | grep -qx 'scheduler is running'; then
		kv_wrapped_queues | while read -r kv_queue kv_uri; do
			if timeout 30 lpadmin -p "$kv_queue" -v "$kv_uri" >/dev/null 2>&1; then
				echo "kolvane-client: print queue $kv_queue goes straight to $kv_uri again" >&2
			else
				echo "kolvane-client: print queue $kv_queue could not be changed; run: lpadmin -p $kv_queue -v $kv_uri" >&2
			fi
		done
		return 0
	fi
	kv_left=$(kv_wrapped_in_files)
	[ -n "$kv_left" ] || return 0
	echo "kolvane-client: CUPS is not running, so these print queues still go through the removed accounting backend and cannot print. Once CUPS runs, run:" >&2
	echo "$kv_left" | while read -r kv_queue kv_uri; do
		echo "  lpadmin -p $kv_queue -v $kv_uri" >&2
	done
	echo "(purging kolvane-client while CUPS runs does it too)" >&2
}
