#!/usr/bin/env bash
# Regenerates the host-based printer streams in this folder with Debian's
# drivers (printer-driver-foo2zjs, printer-driver-splix, cups-filters,
# foomatic, ghostscript), without a cupsd: cupsfilter runs each queue's
# filter chain from its PPD. Documents: 1 and 3 pages of text, page 2 of the
# 3 with a colour box so that colour models print colour planes. Small
# resolutions keep the files small. cases.txt says what each file must count.
# Usage: make.sh [prefix]: only the files whose names start with the prefix.
set -euo pipefail
only=${1:-}
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

page() {  # page number, its text, an optional colour box
  printf '%%%%Page: %s %s\n/Helvetica findfont 48 scalefont setfont 100 700 moveto (%s) show\n%s showpage\n' \
    "$1" "$1" "$2" "${3:-}"
}
{
  printf '%%!PS-Adobe-3.0\n%%%%Pages: 3\n%%%%BoundingBox: 0 0 595 842\n%%%%EndComments\n'
  page 1 "Page one"
  page 2 "Page two" "0.9 0.1 0.1 setrgbcolor 100 300 300 200 rectfill"
  page 3 "Page three"
  printf '%%%%EOF\n'
} >"$work/doc3.ps"
{
  printf '%%!PS-Adobe-3.0\n%%%%Pages: 1\n%%%%BoundingBox: 0 0 595 842\n%%%%EndComments\n'
  page 1 "Only page"
  printf '%%%%EOF\n'
} >"$work/doc1.ps"
ps2pdf -sPAPERSIZE=a4 "$work/doc3.ps" "$work/doc3.pdf"
ps2pdf -sPAPERSIZE=a4 "$work/doc1.ps" "$work/doc1.pdf"

# foo2zjs's PPDs come from its driver program, splix's are compiled from
# its .drv files.
foo2ppd() { /usr/lib/cups/driver/foo2zjs cat "foo2zjs:0/ppd/foo2zjs/$1.ppd" >"$work/$1.ppd"; }
mkdir -p "$work/splix"
ppdc -d "$work/splix" /usr/share/cups/drv/splix-samsung.drv >/dev/null 2>&1

wanted() { [[ $1 == "$only"* ]]; }

run() {  # output file, PPD, document, options...
  local out=$1 ppd=$2 doc=$3
  shift 3
  wanted "$out" || return 0
  local options=()
  for o in "$@"; do options+=(-o "$o"); done
  cupsfilter -p "$ppd" -m printer/foo -e "${options[@]}" "$work/$doc" >"$out" 2>"$work/log"
  [ -s "$out" ] || { cat "$work/log" >&2; exit 1; }
}

for p in HP-LaserJet_1020 HP-LaserJet_Pro_P1606dn HP-Color_LaserJet_1600 Minolta-magicolor_2300_DL \
  Samsung-ML-1670 Samsung-CLP-300 HP-LaserJet_P1005 HP-LaserJet_Pro_M1212nf_MFP Ricoh-SP_112; do
  foo2ppd "$p"
done

# ZjStream (foo2zjs, foo2hp)
run zjs-lj1020-3p.zjs "$work/HP-LaserJet_1020.ppd" doc3.pdf Resolution=600x600dpi
run zjs-lj1020-1p.zjs "$work/HP-LaserJet_1020.ppd" doc1.pdf Resolution=600x600dpi
run zjs-lj1020-3p-copies2.zjs "$work/HP-LaserJet_1020.ppd" doc3.pdf Resolution=600x600dpi copies=2
run zjs-p1606dn-3p-duplex.zjs "$work/HP-LaserJet_Pro_P1606dn.ppd" doc3.pdf Resolution=600x600dpi \
  Duplex=DuplexNoTumble
run zjs-clj1600-3p.zjs "$work/HP-Color_LaserJet_1600.ppd" doc3.pdf
run zjs-mc2300dl-3p.zjs "$work/Minolta-magicolor_2300_DL.ppd" doc3.pdf
# The command foomatic-rip runs for the PPD's own Copies=2 (foo2zjs -n2),
# with the job's copies left at 1: the printer makes the copies.
wanted zjs-lj1020-3p-n2.zjs &&
  foo2zjs-wrapper -z1 -P -L0 -r600x600 -p1 -n2 "$work/doc3.ps" >zjs-lj1020-3p-n2.zjs 2>/dev/null

# SPL2 (splix: QPDL versions 1, 2, 3 and 5; foo2qpdl)
run spl2-ml2010-3p.spl "$work/splix/ml2010.ppd" doc3.pdf Resolution=600dpi
run spl2-ml2010-1p.spl "$work/splix/ml2010.ppd" doc1.pdf Resolution=600dpi
run spl2-ml2010-3p-copies2.spl "$work/splix/ml2010.ppd" doc3.pdf Resolution=600dpi copies=2
run spl2-ml1660-3p-duplex.spl "$work/splix/ml1660.ppd" doc3.pdf Resolution=600dpi \
  Duplex=DuplexNoTumble
run spl2-clp200-3p-color.spl "$work/splix/clp200.ppd" doc3.pdf Resolution=600dpi ColorModel=CMYK
run spl2-clp300-3p-color.spl "$work/splix/clp300.ppd" doc3.pdf Resolution=300dpi ColorModel=CMYK
run spl2-clp310-3p-color.spl "$work/splix/clp310.ppd" doc3.pdf Resolution=600dpi ColorModel=CMYK
run spl2-foo2qpdl-ml1670-3p.spl "$work/Samsung-ML-1670.ppd" doc3.pdf Resolution=600x600dpi
run spl2-foo2qpdl-clp300-3p-color.spl "$work/Samsung-CLP-300.ppd" doc3.pdf Resolution=600x600dpi
# foomatic-rip's command for the PPD's Copies=2 (foo2qpdl -n2).
wanted spl2-foo2qpdl-ml1670-3p-n2.spl &&
  foo2qpdl-wrapper -z2 -r600x600 -p0 -m0 -s1 -n2 "$work/doc3.ps" >spl2-foo2qpdl-ml1670-3p-n2.spl \
    2>/dev/null

# XQX (foo2xqx)
run xqx-p1005-3p.xqx "$work/HP-LaserJet_P1005.ppd" doc3.pdf Resolution=600x600dpi
run xqx-p1005-1p.xqx "$work/HP-LaserJet_P1005.ppd" doc1.pdf Resolution=600x600dpi
run xqx-m1212nf-3p-copies2.xqx "$work/HP-LaserJet_Pro_M1212nf_MFP.ppd" doc3.pdf \
  Resolution=600x600dpi copies=2
# foomatic-rip's command for the PPD's Copies=3 (foo2xqx -n3).
wanted xqx-p1005-3p-n3.xqx &&
  foo2xqx-wrapper -r600x600 -n3 "$work/doc3.ps" >xqx-p1005-3p-n3.xqx 2>/dev/null

# DDST (foo2ddst)
run ddst-sp112-3p.ddst "$work/Ricoh-SP_112.ppd" doc3.pdf
run ddst-sp112-1p.ddst "$work/Ricoh-SP_112.ppd" doc1.pdf
# foomatic-rip's command for the PPD's Copies=2 (foo2ddst -n2).
wanted ddst-sp112-3p-n2.ddst &&
  foo2ddst-wrapper -n2 "$work/doc3.ps" >ddst-sp112-3p-n2.ddst 2>/dev/null
ls -l
