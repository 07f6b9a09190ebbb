# Sourced by the packaging tests: a throw-away root file system over the
# machine's own, so packages can be installed and services started without
# touching the machine. Every change lands in a tmpfs and goes with it.

# Runs the calling script again in a private mount, pid and network
# namespace (loopback up) unless it already is; nothing it mounts or starts
# outlives it. Call first, with the script's arguments.
enter_private_namespace() {
	if [ -z "${KV_PACKAGING_NAMESPACE:-}" ]; then
		export KV_PACKAGING_NAMESPACE=1
		exec unshare --mount --pid --net --fork --kill-child --propagation private \
			bash "$0" "$@"
	fi
	ip link set lo up
}

# make_overlay_root DIR: DIR/root is the machine's root file system seen
# through an overlay whose changes go to DIR/upper (on a tmpfs), with its own
# /proc, /dev, /run and /tmp.
make_overlay_root() {
	local dir=$1
	mkdir -p "$dir"
	mount -t tmpfs -o mode=0755 tmpfs "$dir"
	mkdir "$dir/upper" "$dir/work" "$dir/root"
	mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
	mount -t proc proc "$dir/root/proc"
	mount --rbind /dev "$dir/root/dev"
	mount -t tmpfs -o mode=0755 tmpfs "$dir/root/run"
	mount -t tmpfs -o mode=1777 tmpfs "$dir/root/tmp"
}

# in_root DIR COMMAND...: runs COMMAND in the overlay root, with the
# environment of an administrator's login shell.
in_root() {
	local dir=$1
	shift
	env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
		LANG=C.UTF-8 chroot "$dir/root" "$@"
}

fail() {
	echo "FAIL: $*" >&2
	exit 1
}
