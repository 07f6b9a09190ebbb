#!/usr/bin/env bash
# Regenerates the PostScript streams of this folder: a known 3-page PDF
# (document.pdf, written by qpdf, "Page k" on page k) printed through CUPS's
# own filters with real PPDs, with copies made by the printer or by CUPS.
# cases.txt says what each stream must count to. Needs qpdf, cupsfilter
# (cups, cups-filters), ppdc, printer-driver-postscript-hp and
# foomatic-db-compressed-ppds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$here"

# document.pdf: N pages, each "Page k", written by qpdf from a bare sketch.
make_pdf() {
  local n=$1 out=$2 raw="$work/raw.pdf" kids="" i body
  for ((i = 0; i < n; i++)); do kids="$kids $((4 + 2 * i)) 0 R"; done
  {
    printf '%%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n'
    printf '2 0 obj << /Type /Pages /Count %d /Kids [%s ] >> endobj\n' "$n" "$kids"
    printf '3 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n'
    for ((i = 0; i < n; i++)); do
      body="BT /F1 48 Tf 72 600 Td (Page $((i + 1))) Tj ET"
      printf '%d 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ' $((4 + 2 * i))
      printf '/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >> endobj\n' $((5 + 2 * i))
      printf '%d 0 obj << /Length %d >> stream\n%s\nendstream endobj\n' $((5 + 2 * i)) \
        ${#body} "$body"
    done
    printf 'trailer << /Size %d /Root 1 0 R >>\n%%%%EOF\n' $((4 + 2 * n))
  } >"$raw"
  # qpdf rebuilds the cross-reference table the sketch lacks (exit 3: warnings).
  qpdf --deterministic-id "$raw" "$out" 2>/dev/null || [ $? = 3 ]
}
make_pdf 3 document.pdf
[ "$(qpdf --show-npages document.pdf)" = 3 ]

# The PPDs: HP's M605 (the printer makes the copies: *cupsManualCopies
# False, Collate offered), CUPS's generic PostScript printer (copies by the
# printer when uncollated, by CUPS when collated) and foomatic's generic
# PostScript printer (*cupsManualCopies True: CUPS always makes them).
/usr/lib/cups/driver/postscript-hp cat \
  "postscript-hp:0/ppd/hplip/HP/hp-laserjet_m604_m605_m606-ps.ppd" >"$work/m605.ppd"
ppdc -d "$work/sample" /usr/share/cups/drv/sample.drv
cp "$work/sample/generic.ppd" "$work/cupsgeneric.ppd"
/usr/lib/cups/driver/foomatic-db-compressed-ppds cat \
  "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/Generic-PostScript_Printer-Postscript.ppd" \
  >"$work/foomatic.ppd"

# print PPD COPIES COLLATE INPUT OUTPUT [MIME type of the input]
print() {
  local type=()
  [ $# -ge 6 ] && type=(-i "$6")
  cupsfilter "${type[@]}" -p "$work/$1.ppd" -m printer/foo -n "$2" -o collate="$3" "$4" \
    >"$5" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
}
print m605 1 false document.pdf m605-n1.ps
print m605 2 true document.pdf m605-n2-collate.ps
print m605 2 false document.pdf m605-n2.ps
print cupsgeneric 2 true document.pdf generic-n2-collate.ps
print cupsgeneric 2 false document.pdf generic-n2.ps
print foomatic 2 false document.pdf foomatic-n2.ps
# An application's PostScript that sets two copies itself in its setup, then
# printed collated twice: CUPS repeats its pages and leaves its NumCopies.
print cupsgeneric 1 false document.pdf "$work/plain.ps"
sed 's|^%%EndSetup|<< /NumCopies 2 >> setpagedevice\n%%EndSetup|' "$work/plain.ps" \
  >"$work/app-numcopies.ps"
grep -q '^<< /NumCopies 2 >> setpagedevice' "$work/app-numcopies.ps"
print cupsgeneric 2 true "$work/app-numcopies.ps" app-numcopies-n2-collate.ps application/postscript
ls -l ./*.ps
