#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ (ASan+UBSan, warnings
# fatal) in build/fuzz and runs each in turn for the given number of seconds,
# starting from its seeds in fuzz/corpus/<target>/. New inputs go to
# build/fuzz/corpus/<target>/, never into the seeds; a crash, leak, hang or
# sanitizer report leaves its input in build/fuzz/findings/<target>/ and fails
# the run. The test command runs this for a few seconds per target.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
dir="$root/build/fuzz"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON -DKV_WERROR=ON \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_NOTIFIER=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kvfuzzers

targets=("$@")
((${#targets[@]})) || targets=(Socket_fuzzer AppBaseConfig_fuzzer KolvaneServer_fuzzer
  JobLog_fuzzer Pjl_fuzzer PostScript_fuzzer Pdf_fuzzer Raster_fuzzer AppleRaster_fuzzer Pcl_fuzzer
  PclXl_fuzzer Epson_fuzzer ZjStream_fuzzer Spl2_fuzzer Xqx_fuzzer Ddst_fuzzer JobOptions_fuzzer
  ServerRequest_fuzzer HttpRequest_fuzzer RunLength_fuzzer)

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for target in "${targets[@]}"; do
  options=()
  # A jobs file is made of 2049-byte records: inputs must hold a few.
  [ "$target" = JobLog_fuzzer ] && options+=(-max_len=10000)
  # qpdf repairs a damaged PDF by reading all of it: small inputs keep each
  # run short.
  [ "$target" = Pdf_fuzzer ] && options+=(-max_len=4096)
  mkdir -p "$dir/corpus/$target" "$dir/findings/$target"
  echo "=== $target: ${seconds} s"
  # -timeout: an input that takes 10 s is a hang, and a finding.
  if ! "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$target/" "${options[@]}" \
      "$dir/corpus/$target" "$root/fuzz/corpus/$target" 2>"$dir/$target.log"; then
    tail -n 60 "$dir/$target.log" >&2
    failed+=("$target")
  fi
  grep -E '^(stat::|#[0-9]+[[:space:]]+DONE)' "$dir/$target.log" || true
done
if ((${#failed[@]})); then
  echo "=== fuzz findings in: ${failed[*]} (inputs in $dir/findings/)" >&2
  exit 1
fi
echo "=== fuzz: no findings in ${targets[*]}"
