#!/usr/bin/env bash
# Regenerates the PCL XL streams of this folder with the installed drivers:
# Ghostscript's pxlmono and pxlcolor devices directly, foomatic's pxlmono and
# pxlcolor PPDs and pxljr's JetReady PPD through cupsfilter, each from a
# small document whose page count is known. cases.txt says what each file
# must count to; the numbers there come from the documents and the options,
# so a driver update that changes the bytes must not change them.
# Needs: ghostscript, cups (cupsfilter), foomatic-db-compressed-ppds,
# printer-driver-pxljr.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PostScript document of $1 pages, each page saying its number.
document() {
  local pages=$1 out=$2 page
  {
    echo '%!PS-Adobe-3.0'
    echo "%%Pages: $pages"
    echo '%%EndComments'
    for ((page = 1; page <= pages; page++)); do
      echo "%%Page: $page $page"
      echo "/Helvetica findfont 48 scalefont setfont 72 600 moveto (Page $page) show showpage"
    done
    echo '%%EOF'
  } >"$out"
}

for pages in 1 2 3 7; do
  document "$pages" "$work/doc$pages.ps"
  ps2pdf "$work/doc$pages.ps" "$work/doc$pages.pdf"
done

gs_pxl() {
  local out=$1 device=$2 doc=$3
  shift 3
  gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE="$device" -sOutputFile="$out" "$@" "$doc"
}

gs_pxl gs-mono-1p.pxl pxlmono "$work/doc1.ps" -r150
gs_pxl gs-mono-3p.pxl pxlmono "$work/doc3.ps" -r150
gs_pxl gs-mono-7p.pxl pxlmono "$work/doc7.ps" -r150
gs_pxl gs-mono-3p-copies2.pxl pxlmono "$work/doc3.ps" -r150 -dNumCopies=2
gs_pxl gs-mono-3p-duplex.pxl pxlmono "$work/doc3.ps" -r150 -dDuplex=true
gs_pxl gs-color-3p.pxl pxlcolor "$work/doc3.ps" -r75
gs_pxl gs-color-7p-copies3.pxl pxlcolor "$work/doc7.ps" -r75 -dNumCopies=3

ppd() {
  local driver=$1 uri=$2 out=$3
  "/usr/lib/cups/driver/$driver" cat "$uri" >"$out"
}
ppd foomatic-db-compressed-ppds \
  "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/HP-LaserJet_1320-pxlmono.ppd" "$work/lj1320.ppd"
ppd foomatic-db-compressed-ppds \
  "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/HP-Color_LaserJet_4550-pxlcolor.ppd" \
  "$work/clj4550.ppd"
ppd pxljr "pxljr:0/ppd/pxljr/HP-Color_LaserJet_3600-pxljr.ppd" "$work/clj3600.ppd"

# cupsfilter -e runs the PPD's own filter (foomatic-rip) to the printer's bytes.
filter() {
  local ppd=$1 doc=$2 out=$3
  shift 3
  /usr/sbin/cupsfilter -e -p "$ppd" -m printer/foo "$@" "$doc" >"$out" 2>"$work/cupsfilter.log"
}

filter "$work/lj1320.ppd" "$work/doc3.pdf" foomatic-lj1320-3p.pxl -o PrinterResolution=300x300dpi
filter "$work/lj1320.ppd" "$work/doc3.pdf" foomatic-lj1320-3p-duplex.pxl -o PrinterResolution=300x300dpi \
  -o Duplex=DuplexNoTumble
# These PPDs leave copies to CUPS (cupsManualCopies): the pages come repeated.
filter "$work/lj1320.ppd" "$work/doc3.pdf" foomatic-lj1320-3p-n2.pxl -o PrinterResolution=300x300dpi -n 2
filter "$work/clj4550.ppd" "$work/doc3.pdf" foomatic-clj4550-3p.pxl -o PrinterResolution=150x150dpi
# This PPD asks for copies in PJL (SET COPIES=2) while the stream still gives
# every EndPage its PageCopies of 1.
filter "$work/clj4550.ppd" "$work/doc3.pdf" foomatic-clj4550-3p-pjlcopies2.pxl \
  -o PrinterResolution=150x150dpi -o Copies=2
# JetReady bands are large: small grayscale pages keep the files small.
filter "$work/clj3600.ppd" "$work/doc1.pdf" pxljr-clj3600-1p-a6.pxl -o PageSize=A6 \
  -o PrintoutMode=Draft.Gray
filter "$work/clj3600.ppd" "$work/doc2.pdf" pxljr-clj3600-2p-a6.pxl -o PageSize=A6 \
  -o PrintoutMode=Draft.Gray
# pxljr leaves copies to CUPS too, with PJL COPIES=1 beside the repeated pages.
filter "$work/clj3600.ppd" "$work/doc1.pdf" pxljr-clj3600-1p-a6-n2.pxl -o PageSize=A6 \
  -o PrintoutMode=Draft.Gray -n 2
ls -l ./*.pxl
