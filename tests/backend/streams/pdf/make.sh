#!/usr/bin/env bash
# Regenerates the PDF streams of this folder: the 3-page document of
# ../postscript (written by qpdf) sent through cups-filters' "Generic PDF
# Printer" PPD, which wraps the PDF in a PJL header, as shipped (CUPS makes
# the copies) and with *cupsManualCopies False (PJL QTY or COPIES asks the
# printer for them). cases.txt says what each stream must count to.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$here"
document=../postscript/document.pdf
[ "$(qpdf --show-npages "$document")" = 3 ]

ppd=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
cp "$ppd" "$work/cups.ppd"
sed 's/^\*cupsManualCopies: True/*cupsManualCopies: False/' "$ppd" >"$work/printer.ppd"
grep -q '^\*cupsManualCopies: False' "$work/printer.ppd"

# print PPD COPIES COLLATE OUTPUT
print() {
  cupsfilter -p "$work/$1.ppd" -m application/vnd.cups-pdf -n "$2" -o collate="$3" \
    "$document" >"$4" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  head -c 9 "$4" | grep -q '%-12345X'
}
print cups 1 false pjl-n1.pdf
print cups 2 true pjl-cups-n2-collate.pdf
print printer 2 true pjl-qty2.pdf
print printer 2 false pjl-copies2.pdf
grep -a '^@PJL SET QTY=2' pjl-qty2.pdf >/dev/null
grep -a '^@PJL SET COPIES=2' pjl-copies2.pdf >/dev/null
ls -l ./*.pdf
