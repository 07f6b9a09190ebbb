#!/usr/bin/env bash
# Regenerates the PCL fixtures of this folder with the drivers installed on
# this machine (Ghostscript's ljet4, foomatic's ljet4 PPD, CUPS's sample
# LaserJet driver, hpcups, Gutenprint). Each document is PostScript written
# here with a known number of pages, turned into PDF by Ghostscript where a
# CUPS filter chain starts from PDF. cupsfilter runs the whole chain without
# a cupsd. cases.txt says what each file must count.
# Usage: tests/backend/streams/pcl/make.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A document of $1 pages: a line of text and a rule on each.
document() {
  local pages=$1 out=$2 page
  {
    echo '%!PS-Adobe-3.0'
    echo "%%Pages: $pages"
    echo '%%EndComments'
    for ((page = 1; page <= pages; page++)); do
      echo "%%Page: $page $page"
      echo "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Page $page of $pages) show"
      echo '72 600 moveto 300 600 lineto stroke showpage'
    done
    echo '%%EOF'
  } >"$out"
}
# Three pages, the second one blank: printers still feed its sheet.
{
  echo '%!PS-Adobe-3.0'
  echo '%%Pages: 3'
  echo '%%EndComments'
  echo '%%Page: 1 1'
  echo '/Helvetica findfont 24 scalefont setfont 72 700 moveto (one) show showpage'
  echo '%%Page: 2 2'
  echo 'showpage'
  echo '%%Page: 3 3'
  echo '72 700 moveto (three) show showpage'
  echo '%%EOF'
} >"$work/blank2.ps"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/blank2.pdf" "$work/blank2.ps"
for pages in 1 3 5; do
  document $pages "$work/doc$pages.ps"
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/doc$pages.pdf" \
    "$work/doc$pages.ps"
done

# PPDs: foomatic's from its compressed archive, the others compiled from
# the CUPS driver files or listed by Gutenprint's driver program.
ppd=$work/ppd
mkdir -p "$ppd"
/usr/lib/cups/driver/foomatic-db-compressed-ppds cat \
  "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/HP-LaserJet_4-ljet4.ppd" >"$ppd/ljet4.ppd"
ppdc -d "$ppd/sample" /usr/share/cups/drv/sample.drv 2>/dev/null
ppdc -d "$ppd/hpcups" /usr/share/cups/drv/hpcups.drv 2>/dev/null
ppdc -d "$ppd/brlaser" /usr/share/cups/drv/brlaser.drv 2>/dev/null
/usr/lib/cups/driver/gutenprint.5.3 cat gutenprint.5.3://pcl-4/expert >"$ppd/gp-lj4.ppd"
/usr/lib/cups/driver/gutenprint.5.3 cat gutenprint.5.3://pcl-550/expert >"$ppd/gp-dj550.ppd"

ghostscript() {  # out, document, gs options...
  local out=$1 doc=$2
  shift 2
  gs -q -dNOPAUSE -dBATCH -dSAFER "$@" -sOutputFile="$here/$out" "$doc"
}
filter() {  # out, ppd, document, cupsfilter options...
  local out=$1 file=$2 doc=$3
  shift 3
  cupsfilter -e -p "$file" -m printer/foo "$@" "$doc" >"$here/$out" 2>"$work/log"
}

ghostscript gs-ljet4-3p.pcl "$work/doc3.ps" -sDEVICE=ljet4 -r300
ghostscript gs-ljet4-3p-copies2.pcl "$work/doc3.ps" -sDEVICE=ljet4 -r300 -dNumCopies=2
ghostscript gs-ljet4d-5p-duplex.pcl "$work/doc5.ps" -sDEVICE=ljet4d -r300 -dDuplex=true
ghostscript gs-ljet4-1p.pcl "$work/doc1.ps" -sDEVICE=ljet4 -r150

# Ghostscript's DeskJet and dithered LaserJet drivers (PCL 3 planes, ESC&k#W).
ghostscript gs-djet500-3p.pcl "$work/doc3.ps" -sDEVICE=djet500 -r75
ghostscript gs-cdj550-3p.pcl "$work/doc3.ps" -sDEVICE=cdj550 -r75
ghostscript gs-lj4dith-3p.pcl "$work/doc3.ps" -sDEVICE=lj4dith -r75
ghostscript gs-cdj850-3p.pcl "$work/doc3.ps" -sDEVICE=cdj850 -r75
# Océ 9050: an HP-GL/2 set-up before each PCL raster page.
ghostscript gs-oce9050-3p.pcl "$work/doc3.ps" -sDEVICE=oce9050 -r75
ghostscript gs-ljet4-3p-blank2.pcl "$work/blank2.ps" -sDEVICE=ljet4 -r150

filter foo-ljet4-3p.pcl "$ppd/ljet4.ppd" "$work/doc3.pdf" -o Resolution=300x300dpi
filter foo-ljet4-3p-n2.pcl "$ppd/ljet4.ppd" "$work/doc3.pdf" -o Resolution=300x300dpi -n 2

filter sample-lj-3p.pcl "$ppd/sample/laserjet.ppd" "$work/doc3.pdf" -o Resolution=150dpi
filter sample-lj-3p-n2-duplex.pcl "$ppd/sample/laserjet.ppd" "$work/doc3.pdf" \
  -o Resolution=150dpi -o Duplex=DuplexNoTumble -n 2
filter sample-lj-5p-n3.pcl "$ppd/sample/laserjet.ppd" "$work/doc5.pdf" -o Resolution=150dpi -n 3

filter hpcups-lj2100-3p.pcl "$ppd/hpcups/hp-laserjet_2100_series-pcl3.ppd" "$work/doc3.pdf" \
  -o PrintQuality=FastDraft
filter hpcups-lj2100-3p-n2.pcl "$ppd/hpcups/hp-laserjet_2100_series-pcl3.ppd" \
  "$work/doc3.pdf" -o PrintQuality=FastDraft -n 2
filter hpcups-dj990-3p.pcl "$ppd/hpcups/hp-deskjet_990c.ppd" "$work/doc3.pdf" \
  -o OutputMode=FastDraft -o ColorModel=Gray
filter hpcups-dj990-3p-n2.pcl "$ppd/hpcups/hp-deskjet_990c.ppd" "$work/doc3.pdf" \
  -o OutputMode=FastDraft -o ColorModel=Gray -n 2

filter gp-lj4-3p.pcl "$ppd/gp-lj4.ppd" "$work/doc3.pdf" -o Resolution=150dpi
filter gp-lj4-3p-n2.pcl "$ppd/gp-lj4.ppd" "$work/doc3.pdf" -o Resolution=150dpi -n 2
filter gp-dj550-3p.pcl "$ppd/gp-dj550.ppd" "$work/doc3.pdf" -o Resolution=150dpi \
  -o ColorModel=Gray

# brlaser's Brother raster is PCL with its own row encoding (ESC*b1030M).
filter brlaser-hl2030-3p.pcl "$ppd/brlaser/br2030.ppd" "$work/doc3.pdf" -o Resolution=300dpi
filter brlaser-hl2030-3p-n2.pcl "$ppd/brlaser/br2030.ppd" "$work/doc3.pdf" -o Resolution=300dpi \
  -n 2
filter brlaser-hl2270-3p-duplex.pcl "$ppd/brlaser/br2270dw.ppd" "$work/doc3.pdf" \
  -o Resolution=300dpi -o Duplex=DuplexNoTumble

# The blank second page through the raster drivers.
filter gp-lj4-3p-blank2.pcl "$ppd/gp-lj4.ppd" "$work/blank2.pdf" -o Resolution=150dpi
filter hpcups-lj2100-3p-blank2.pcl "$ppd/hpcups/hp-laserjet_2100_series-pcl3.ppd" \
  "$work/blank2.pdf" -o PrintQuality=FastDraft
filter sample-lj-3p-blank2.pcl "$ppd/sample/laserjet.ppd" "$work/blank2.pdf" -o Resolution=150dpi
