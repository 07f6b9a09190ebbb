#!/usr/bin/env bash
# The counting bench: how fast the backend's page counter (through kvcount)
# goes over large streams of each printer language, against reading each file
# once with cat, and for PDF against qpdf --show-npages; and kvcount's peak
# memory. Targets: kvcount/cat <= 2 for every stream, PDF <= 1.2 x qpdf,
# peak memory <= 64 MiB.
#
# The streams are made once with Ghostscript (and CUPS's filters with
# gutenprint, for ESC/P2) from a generated report (colour band, text, a
# photograph of noise that does not compress) and kept in build/bench-count/
# (about 1.2 GB): a second run only measures. Languages whose
# counter is not written yet are measured all the same; kvcount's own line says
# what it counted. Each file is read once before its timings, so cat and
# kvcount both meet a warm page cache; then they run in turn, cat first,
# ROUNDS times, and the medians are compared. Not part of the tests.
# First run about 8 minutes on 2 shared cores (rendering), later ones about 2.
# Usage: scripts/bench-count.sh [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-7}
build=$root/build/plain
kvcount=$build/tools/kvcount/kvcount
dir=$root/build/bench-count
mkdir -p "$dir"

for tool in gs qpdf cupsfilter /usr/lib/cups/driver/gutenprint.5.3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-count: $tool missing (scripts/deps.sh)" >&2; exit 1; }
done
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DKV_BUILD_NOTIFIER=OFF \
  -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kvcount -j 2 >/dev/null

# The report: `pages` pages (-dpages=N), each a colour band, 40 lines of text
# and, unless -dphoto=false, a 2400 x 1200 photograph of noise (1:1 at 600
# dpi): what an office prints, with a part that no compression shrinks.
cat >"$dir/report.ps" <<'PS'
%!PS
/pages where { pop } { /pages 10 def } ifelse
/photo where { pop } { /photo true def } ifelse
/Times-Roman findfont 11 scalefont setfont
/row 7200 string def
1 1 pages {
  /n exch def
  0 1 99 { /i exch def i 100 div 0.6 1 n 7 mod 10 div sub sethsbcolor
    50 i 5 mul add 560 5 180 rectfill } for
  photo {
    gsave 72 100 translate 288 144 scale n srand
    2400 1200 8 [2400 0 0 -1200 0 1200]
    { 0 1 7199 { row exch rand -3 bitshift 255 and put } for row } false 3 colorimage
    grestore
  } if
  0 setgray
  1 1 40 { /l exch def 72 750 l 4.5 mul sub moveto
    (Quarterly figures, line ) show l 4 string cvs show ( of page ) show n 6 string cvs show
    (: the quick brown fox jumps over the lazy dog 0123456789.) show } for
  showpage
} for
PS

# make NAME GS-ARGS...: renders the report into NAME once (an interrupted
# run leaves no half file behind).
make() {
  local name=$1
  shift
  [ -s "$dir/$name" ] && return 0
  echo "making $name" >&2
  gs -q -dBATCH -dNOPAUSE -dSAFER "$@" -sOutputFile="$dir/$name.part" "$dir/report.ps" \
    >/dev/null 2>&1
  mv "$dir/$name.part" "$dir/$name"
}
make pwg-600dpi-srgb.pwg -dpages=24 -sDEVICE=pwgraster -r600 -dcupsColorSpace=19 \
  -dcupsBitsPerColor=8
make cups-300dpi-rgb.ras -dpages=8 -sDEVICE=cups -r300 -dcupsColorSpace=1 -dcupsBitsPerColor=8
make urf-600dpi-srgb.urf -dpages=12 -sDEVICE=urf -r600 -dcupsColorSpace=1 -dcupsBitsPerColor=8
make urf-300dpi-srgb.urf -dpages=24 -sDEVICE=urf -r300 -dcupsColorSpace=1 -dcupsBitsPerColor=8
make report-2000p.pdf -dpages=2000 -dphoto=false -sDEVICE=pdfwrite
if [ ! -s "$dir/report-2000p.ps" ]; then
  echo "making report-2000p.ps" >&2
  gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ps2write -sOutputFile="$dir/report-2000p.ps.part" \
    "$dir/report-2000p.pdf" >/dev/null 2>&1
  mv "$dir/report-2000p.ps.part" "$dir/report-2000p.ps"
fi
make pcl-ljet4-300dpi.pcl -dpages=200 -sDEVICE=ljet4 -r300
make pclxl-pxlmono-600dpi.pxl -dpages=24 -sDEVICE=pxlmono -r600
make escp2-stcolor-360dpi.prn -dpages=6 -sDEVICE=stcolor -r360

# gutenprint NAME PAGES PHOTO RESOLUTION: the report through CUPS's filters
# and gutenprint's Stylus C80 driver, ESC/P2 run-length raster, made once.
# Text at 2880 x 1440 dpi makes tens of millions of runs of two and three
# bytes, the hardest stream to count per byte; the photograph makes long
# literals.
gutenprint() {
  local name=$1 pages=$2 photo=$3 resolution=$4
  [ -s "$dir/$name" ] && return 0
  echo "making $name" >&2
  [ -s "$dir/escp2-c80.ppd" ] || /usr/lib/cups/driver/gutenprint.5.3 cat \
    gutenprint.5.3://escp2-c80/expert >"$dir/escp2-c80.ppd" 2>/dev/null
  { echo "/pages $pages def /photo $photo def"; cat "$dir/report.ps"; } >"$dir/$name.ps"
  cupsfilter -e -p "$dir/escp2-c80.ppd" -m printer/foo -o "Resolution=$resolution" \
    "$dir/$name.ps" >"$dir/$name.part" 2>/dev/null
  rm -f "$dir/$name.ps"
  mv "$dir/$name.part" "$dir/$name"
}
gutenprint escp2-gutenprint-c80-2880x1440-text.prn 6 false 1443x720dpi
gutenprint escp2-gutenprint-c80-1440x720.prn 10 true 1440x720dpi

# Median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# seconds COMMAND...: "wall cpu" seconds of one run (cpu: user + system, the
# kernel's own accounting; on a shared machine wall time also holds the waits
# for a processor), output thrown away.
seconds() {
  local TIMEFORMAT='%R %U %S' times
  times=$({ time "$@" >/dev/null 2>&1 || true; } 2>&1)
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$times"
}
readonce() { cat "$1" >/dev/null; }
# col N PAIR...: the median of column N of "wall cpu" pairs.
col() {
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '{ print $n }' | median
}

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git status --porcelain --untracked-files=no 2>/dev/null | grep -q . && echo ", with changes" || true)
echo "## Counting speed (scripts/bench-count.sh)"
echo
echo "Made on $(date -u '+%Y-%m-%d %H:%M') UTC; commit $commit$dirty; $(nproc) cores"\
  "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'));" \
  "kernel $(uname -r); $rounds rounds, page cache warm."
echo
# kvcount's start-up alone (loading libqpdf and its TLS libraries), the
# floor under every figure: an Apple raster header with no page.
printf 'UNIRAST\0\0\0\0\0' >"$dir/startup.bin"
starts=()
for ((r = 0; r < rounds; r++)); do starts+=("$(seconds "$kvcount" "$dir/startup.bin")"); done
start_c=$(printf '%s\n' "${starts[@]}" | awk '{ print $2 }' | median)
echo "kvcount's start-up alone (a 12-byte stream), wall / cpu:" \
  "$(printf '%s\n' "${starts[@]}" | awk '{ print $1 }' | median) / $start_c s."
echo
echo "Times are medians in seconds, wall / cpu (user + system). The counting"
echo "column is kvcount's cpu less its start-up (loading libraries, which the"
echo "backend pays once per job whatever the stream), over cat's cpu: the cost"
echo "of the count itself against reading the file once."
echo
echo "| file | MiB | kvcount says | cat s | kvcount s | kvcount/cat | counting/cat (cpu) | qpdf s | kvcount/qpdf | peak MiB |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for path in "$dir"/*.pwg "$dir"/*.ras "$dir"/*.urf "$dir"/*.pdf "$dir"/*.ps "$dir"/*.pcl \
    "$dir"/*.pxl "$dir"/*.prn; do
  [ -s "$path" ] || continue
  name=$(basename "$path")
  [ "$name" = report.ps ] && continue
  size=$(stat -c %s "$path")
  readonce "$path"
  said=$("$kvcount" "$path" | cut -f2- | sed 's/\t/ /g; s/copies-in-stream=[a-z]* //' || true)
  cats=() counts=() qpdfs=()
  for ((r = 0; r < rounds; r++)); do
    cats+=("$(seconds readonce "$path")")
    counts+=("$(seconds "$kvcount" "$path")")
    [[ $name == *.pdf ]] && qpdfs+=("$(seconds qpdf --show-npages "$path")")
  done
  cat_w=$(col 1 "${cats[@]}") cat_c=$(col 2 "${cats[@]}")
  count_w=$(col 1 "${counts[@]}") count_c=$(col 2 "${counts[@]}")
  # kvcount exits 1 on a stream it cannot count: still a figure.
  peak=$({ /usr/bin/time -v "$kvcount" "$path" 2>&1 >/dev/null || true; } |
    awk -F: '/Maximum resident/ { printf "%.1f", $2 / 1024 }')
  qpdf_cell=- ratio_q=-
  if ((${#qpdfs[@]})); then
    qpdf_w=$(col 1 "${qpdfs[@]}") qpdf_c=$(col 2 "${qpdfs[@]}")
    qpdf_cell="$qpdf_w / $qpdf_c"
    ratio_q=$(awk -v a="$count_w" -v b="$qpdf_w" -v c="$count_c" -v d="$qpdf_c" \
      'BEGIN { printf "%.2f / %.2f", a / b, c / d }')
  fi
  printf '| %s | %.1f | %s | %s / %s | %s / %s | %s | %s | %s | %s | %s |\n' "$name" \
    "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" "$said" "$cat_w" "$cat_c" \
    "$count_w" "$count_c" \
    "$(awk -v a="$count_w" -v b="$cat_w" -v c="$count_c" -v d="$cat_c" \
      'BEGIN { printf "%.2f / %.2f", a / b, (d > 0 ? c / d : 0) }')" \
    "$(awk -v c="$count_c" -v s="$start_c" -v d="$cat_c" \
      'BEGIN { x = c - s; if (x < 0) x = 0; printf "%.2f", (d > 0 ? x / d : 0) }')" \
    "$qpdf_cell" "$ratio_q" "$peak"
done
