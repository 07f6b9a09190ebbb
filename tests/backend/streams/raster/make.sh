#!/usr/bin/env bash
# Regenerates the raster fixtures of this folder from document.ps with
# Ghostscript's raster devices (pwgraster, cups, urf) at low resolutions, so
# each stays small. cases.txt says what each file holds and must count.
# Usage: tests/backend/streams/raster/make.sh
set -euo pipefail
cd "$(dirname "$0")"
render() {  # render OUTPUT PAGES DEVICE [gs option...]
  local out=$1 pages=$2 device=$3
  shift 3
  gs -q -dBATCH -dNOPAUSE -dSAFER -dpages="$pages" -sDEVICE="$device" -sOutputFile="$out" \
    "$@" document.ps >/dev/null 2>&1
}
# PWG raster (big-endian, compressed), as IPP Everywhere printers take it.
render pwg-srgb8-3p.pwg 3 pwgraster -r50 -dcupsColorSpace=19 -dcupsBitsPerColor=8
render pwg-sgray8-5p.pwg 5 pwgraster -r50 -dcupsColorSpace=18 -dcupsBitsPerColor=8
render pwg-black1-1p.pwg 1 pwgraster -r75 -dcupsColorSpace=3 -dcupsBitsPerColor=1
render pwg-srgb16-2p.pwg 2 pwgraster -r30 -dcupsColorSpace=19 -dcupsBitsPerColor=16
# CUPS raster as Ghostscript writes it for the drivers (version 3,
# uncompressed, in the writer's byte order), in each colour order.
render cups-k1-3p.ras 3 cups -r50
render cups-rgb8-chunky-4p.ras 4 cups -r15 -dcupsColorSpace=1 -dcupsBitsPerColor=8
render cups-rgb8-banded-3p.ras 3 cups -r15 -dcupsColorSpace=1 -dcupsBitsPerColor=8 -dcupsColorOrder=1
render cups-cmyk8-planar-2p.ras 2 cups -r15 -dcupsColorSpace=6 -dcupsBitsPerColor=8 -dcupsColorOrder=2
# Apple raster (URF), as AirPrint printers take it: 1-bit black, gray, RGB.
render urf-black1-3p.urf 3 urf -r50
render urf-sgray8-2p.urf 2 urf -r50 -dcupsColorSpace=18 -dcupsBitsPerColor=8
render urf-srgb8-4p.urf 4 urf -r50 -dcupsColorSpace=1 -dcupsBitsPerColor=8
ls -l ./*.pwg ./*.ras ./*.urf
