#!/usr/bin/env bash
# Installs what is missing, builds both programs and shows what runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/plain -G Ninja >/dev/null
cmake --build build/plain -j "$(nproc)"
echo "Built:"
ls -l build/plain/agent/kolvaneclient build/plain/notifier/kvnotifier
