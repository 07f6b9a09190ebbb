#!/usr/bin/env bash
# Builds the Debian packages kolvane-client, kolvane-notifier and
# kolvane-server into build/packages/ from a release build with Debian's
# compiler flags (hardening included), then checks them with lintian: any
# error or warning fails.
# Run as root on Debian 12 (installs what is missing).
# Usage: scripts/package.sh [--build DIR] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/package
out=$root/build/packages
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh

# The flags Debian builds its own packages with: optimisation, the stack
# protector, fortified functions, PIE, full RELRO and immediate binding.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Build type None: the flags above are all the flags.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DKV_WERROR=ON \
  -DKV_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kvpackagecontents

rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null)
mkdir -p "$out"
rm -f "$out"/kolvane-*.deb
cp "$build"/cpack/kolvane-*.deb "$out/"
ls -l "$out"/kolvane-*.deb

echo "=== lintian"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$out"/kolvane-*.deb
echo "lintian: no errors or warnings"
