#!/usr/bin/env bash
# Regenerates the Epson fixtures of this folder with the drivers installed on
# this machine (Debian's cups, printer-driver-gutenprint, printer-driver-escpr,
# ghostscript), from PostScript documents of known page counts written below.
# No cupsd is needed: cupsfilter runs each filter chain by itself. cases.txt
# says what each file must count; it is written by hand, not by this script.
# Usage: tests/backend/streams/epson/make.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A document of $1 pages, each with its number in large type; the pages
# listed in $2 (space separated) are left blank.
document() {
  local pages=$1 blank=" ${2:-} "
  {
    printf '%%!PS-Adobe-3.0\n%%%%Pages: %d\n%%%%BoundingBox: 0 0 595 842\n%%%%EndComments\n' "$pages"
    for ((p = 1; p <= pages; p++)); do
      printf '%%%%Page: %d %d\n' "$p" "$p"
      if [[ "$blank" != *" $p "* ]]; then
        printf '/Helvetica findfont 48 scalefont setfont 72 700 moveto (Page %d) show\n' "$p"
      fi
      printf 'showpage\n'
    done
    printf '%%%%EOF\n'
  } >"doc$1${2:+-blank${2// /}}.ps"
}
document 3
document 3 2
document 5

# PPDs: CUPS's sample ESC/P drivers and gutenprint's and escpr's models.
/usr/lib/cups/daemon/cups-driverd cat drv:///sample.drv/epson24.ppd >epson24.ppd 2>/dev/null
/usr/lib/cups/daemon/cups-driverd cat drv:///sample.drv/epson9.ppd >epson9.ppd 2>/dev/null
for model in c80 400 b500dn; do
  /usr/lib/cups/driver/gutenprint.5.3 cat "gutenprint.5.3://escp2-$model/expert" \
    >"escp2-$model.ppd" 2>/dev/null
done
/usr/lib/cups/driver/escpr cat \
  "escpr:0/cups/model/epson-inkjet-printer-escpr/Epson-ET-2750_Series-epson-escpr-en.ppd" \
  >escpr.ppd 2>/dev/null

# out.prn <- cupsfilter with the PPD $1, the document $2 and options $3...
run() {
  local ppd=$1 doc=$2 out=$3
  shift 3
  cupsfilter -e -p "$work/$ppd" -m printer/foo "$@" "$doc" >"$here/$out" 2>"$work/log"
}

# ESC/P: CUPS's rastertoepson, 8-pin (60 dpi) and 24-pin (180 dpi) bit images.
run epson24.ppd doc3.ps epson24-60dpi-3p.prn -o Resolution=60dpi
run epson24.ppd doc3.ps epson24-180dpi-3p.prn -o Resolution=180dpi
run epson24.ppd doc3-blank2.ps epson24-60dpi-blank2.prn -o Resolution=60dpi
run epson24.ppd doc3.ps epson24-60dpi-3p-copies2.prn -o Resolution=60dpi -n 2
run epson9.ppd doc3.ps epson9-60x72dpi-3p.prn -o Resolution=60x72dpi

# ESC/P2: gutenprint. The C80 sends EJL, remote mode and ESC i raster; the
# Stylus Color 400 plain ESC . run-length bands; the B-500DN can print duplex.
gray=(-o ColorModel=Gray -o StpQuality=Economy)
run escp2-c80.ppd doc3.ps gutenprint-c80-3p.prn "${gray[@]}" -o Resolution=360x180dpi
run escp2-c80.ppd doc3-blank2.ps gutenprint-c80-blank2.prn "${gray[@]}" -o Resolution=360x180dpi
run escp2-c80.ppd doc3.ps gutenprint-c80-3p-copies2.prn "${gray[@]}" -o Resolution=360x180dpi -n 2
run escp2-400.ppd doc3.ps gutenprint-400-3p.prn "${gray[@]}"
run escp2-b500dn.ppd doc3.ps gutenprint-b500dn-duplex-3p.prn "${gray[@]}" -o Duplex=DuplexNoTumble
run escp2-b500dn.ppd doc5.ps gutenprint-b500dn-duplex-5p.prn "${gray[@]}" -o Duplex=DuplexNoTumble
run escp2-b500dn.ppd doc3.ps gutenprint-b500dn-duplex-normal-3p.prn "${gray[@]}" \
  -o Duplex=DuplexNoTumble -o OutputOrder=Normal

# ESC/P-R: the escpr wrapper asks cupsd for the queue's PPD (cupsGetPPD);
# without a cupsd a small preload answers with $PPD instead.
cat >getppd.c <<'C'
#include <stdlib.h>
const char *cupsGetPPD(const char *name) { (void)name; return getenv("PPD"); }
C
gcc -shared -fPIC -o getppd.so getppd.c
escpr() {
  local doc=$1 out=$2 options=$3
  shift 3
  local raster=()
  for option in $options; do raster+=(-o "$option"); done
  cupsfilter -e -p "$work/escpr.ppd" -m application/vnd.cups-raster "${raster[@]}" "$@" "$doc" \
    >page.ras 2>"$work/log"
  PPD="$work/escpr.ppd" LD_PRELOAD="$work/getppd.so" \
    /usr/lib/cups/filter/epson-escpr-wrapper 1 user doc 1 "$options" <page.ras >"$here/$out"
}
mono="Ink=MONO MediaType=PLAIN_NORMAL"
escpr doc3.ps escpr-et2750-3p.prn "$mono"
escpr doc3-blank2.ps escpr-et2750-blank2.prn "$mono"
escpr doc3.ps escpr-et2750-3p-copies2.prn "$mono" -n 2
escpr doc3.ps escpr-et2750-duplex-3p.prn "$mono Duplex=DuplexNoTumble"
escpr doc5.ps escpr-et2750-duplex-5p.prn "$mono Duplex=DuplexNoTumble"

ls -l "$here"/*.prn
