#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways: plain,
# under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, each in its own build directory with warnings fatal; then
# builds the fuzz targets with clang++ and runs each for a few seconds
# (scripts/fuzz.sh). Any failing test, sanitizer report or fuzz finding fails
# the run. Run as root (the tests isolate themselves in private namespaces).
# Usage: scripts/test.sh [plain|asan|tsan|fuzz ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

builds=("$@")
((${#builds[@]})) || builds=(plain asan tsan fuzz)
jobs=$(nproc)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for build in "${builds[@]}"; do
  case "$build" in
    plain) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    fuzz)
      echo "=== fuzz build and short runs ($root/build/fuzz)"
      bash scripts/fuzz.sh 5
      continue
      ;;
    *) echo "unknown build: $build (plain, asan, tsan or fuzz)" >&2; exit 2 ;;
  esac
  dir="$root/build/$build"
  echo "=== $build build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja -DKV_WERROR=ON -DKV_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $build tests"
  # TSan in this g++ fails to map its shadow memory on kernels that randomise
  # the address space with more bits than it expects; setarch -R runs the
  # tests without that randomisation, whatever the kernel's setting.
  runner=()
  [ "$build" = tsan ] && runner=(setarch "$(uname -m)" -R)
  # The full crash run (label crash) takes minutes: scripts/crash-test.sh.
  # The driver matrix (label drivers) renders with every driver, and the
  # fleet rehearsal's short form (label fleet) waits out the agents' retry
  # pause: the plain build runs them, the sanitized builds leave them out
  # for time.
  exclude='^crash$'
  if [ "$build" != plain ]; then exclude='^(crash|drivers|fleet)$'; fi
  "${runner[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -LE "$exclude"
done
echo "=== all builds passed: ${builds[*]}"
