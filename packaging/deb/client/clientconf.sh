# Shell functions on /etc/opt/kolvane/client.conf, read the way the agent
# reads it: one key=value a line, keys without regard to case, nothing
# trimmed, reading stopped by an empty line, a line without '=' or a line
# with nothing after its first '='; where a key comes twice the later one
# wins. Pasted by the build into the maintainer scripts and the service's
# start condition, which cannot share a file: the config script runs before
# the package is unpacked, postrm after its files are gone.

# kv_conf_get FILE KEY: prints the value the agent would read for KEY
# (lower case), nothing when it would read none.
kv_conf_get() {
	[ -r "$1" ] || return 0
	KV_KEY=$2 awk '
		{ eq = index($0, "=") }
		$0 == "" || eq == 0 || eq == length($0) { exit }
		tolower(substr($0, 1, eq - 1)) == ENVIRON["KV_KEY"] { value = substr($0, eq + 1) }
		END { if (value != "") print value }
	' "$1"
}

# kv_conf_set FILE KEY VALUE: gives KEY (lower case) the value VALUE where
# the agent reads it, and changes nothing else: every line of KEY in the
# lines the agent reads takes the value (an empty "server=" included, after
# which reading goes on), and without one "KEY=VALUE" becomes the first
# line. Comments and keys the agent does not know, before or after the
# lines it reads, stay byte for byte. A file that needs no change is not
# rewritten; otherwise it is replaced whole, with its owner and mode.
kv_conf_set() {
	kv_file=$1
	kv_new=$1.kolvane-new
	KV_KEY=$2 KV_VALUE=$3 awk '
		BEGIN { reading = 1 }
		{
			eq = index($0, "=")
			if (reading && eq > 0 && tolower(substr($0, 1, eq - 1)) == ENVIRON["KV_KEY"]) {
				lines[++n] = substr($0, 1, eq) ENVIRON["KV_VALUE"]
				found = 1
				next
			}
			if ($0 == "" || eq == 0 || eq == length($0)) reading = 0
			lines[++n] = $0
		}
		END {
			if (!found) print ENVIRON["KV_KEY"] "=" ENVIRON["KV_VALUE"]
			for (i = 1; i <= n; i++) print lines[i]
		}
	' "$kv_file" >"$kv_new"
	if cmp -s "$kv_file" "$kv_new"; then
		rm -f "$kv_new"
		return 0
	fi
	chown --reference="$kv_file" "$kv_new"
	chmod --reference="$kv_file" "$kv_new"
	mv -f "$kv_new" "$kv_file"
}

# kv_valid_server NAME: whether NAME can be written as server= (a host name
# or an IPv4 address: letters, digits, '.', '-', '_', not starting with '-').
kv_valid_server() {
	case "$1" in
	"" | -* | *[!A-Za-z0-9._-]*) return 1 ;;
	esac
	return 0
}

# kv_valid_port PORT: whether PORT is a TCP port, 1 to 65535, in plain digits.
kv_valid_port() {
	case "$1" in
	"" | 0* | *[!0-9]* | ??????*) return 1 ;;
	esac
	[ "$1" -le 65535 ]
}
