#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need,
# when any is missing. Run as root. Usage: scripts/deps.sh [extra packages...]
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libnotify-dev iproute2 util-linux procps "$@")
# Further packages of one area (for example the notifier's desktop test
# session), one name a line, in scripts/packages/*.txt.
for list in "$(dirname "$0")"/packages/*.txt; do
  [ -f "$list" ] || continue
  while read -r name; do
    [ -n "$name" ] && [ "${name#\#}" = "$name" ] && packages+=("$name")
  done <"$list"
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
