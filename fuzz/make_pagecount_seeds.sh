#!/usr/bin/env bash
# Writes the page counters' fuzz seeds: small printer-ready files from
# Ghostscript, qpdf and hand-written bytes (two pages, low resolution, so
# that the fuzzer's mutations reach every part of them).
#   fuzz/make_pagecount_seeds.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/src.ps" <<'PS'
%!PS
/Helvetica findfont 24 scalefont setfont
1 1 2 { /n exch def 20 20 moveto (P) show n 3 string cvs show showpage } for
PS
gsx() { gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE="$1" -sOutputFile="$2" -g100x100 -r10 "${@:3}" "$work/src.ps"; }
for target in pcl5 pclxl raster appleraster text document; do
  rm -rf "$here/corpus/pagecount-$target"
  mkdir -p "$here/corpus/pagecount-$target"
done
gsx ljet4 "$here/corpus/pagecount-pcl5/ljet4.pcl"
gsx ljet4 "$here/corpus/pagecount-pcl5/copies.pcl" -dNumCopies=2
printf '\033E\033&l2Xtext\f\033*b4Wab\fc\033%%0BIN;PD100,100;PG;\033%%0A\033E' >"$here/corpus/pagecount-pcl5/hand.pcl"
gsx pxlmono "$here/corpus/pagecount-pclxl/mono.pxl"
gsx pxlcolor "$here/corpus/pagecount-pclxl/copies.pxl" -dNumCopies=2
# The PCL XL seeds start at the stream header, where the parser begins.
for f in "$here"/corpus/pagecount-pclxl/*.pxl; do
  python3 - "$f" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b') HP-PCL XL')
open(sys.argv[1], 'wb').write(data[at:] if at >= 0 else data)
PY
done
gsx pwgraster "$here/corpus/pagecount-raster/pwg.ras"
gsx cups "$here/corpus/pagecount-raster/cups.ras"
gsx urf "$here/corpus/pagecount-appleraster/apple.urf"
printf 'one\ntwo\fthree\n\tfour\r\n' >"$here/corpus/pagecount-text/lines.txt"
gsx pdfwrite "$work/two.pdf"
qpdf --object-streams=generate "$work/two.pdf" "$here/corpus/pagecount-document/objstm.pdf"
cp "$work/two.pdf" "$here/corpus/pagecount-document/gs.pdf"
printf '%%!PS-Adobe-3.0\n%%%%Pages: 2\n%%%%EndComments\n%%%%Page: 1 1\nshowpage\n%%%%Page: 2 2\n<< /NumCopies 2 >> setpagedevice showpage\n%%%%EOF\n' \
  >"$here/corpus/pagecount-document/dsc.ps"
{ printf '\033%%-12345X@PJL SET QTY=2\r\n@PJL ENTER LANGUAGE = PCL\r\n'; cat "$here/corpus/pagecount-pcl5/hand.pcl"; printf '\033%%-12345X'; } \
  >"$here/corpus/pagecount-document/pjl.pcl"
cp "$here/corpus/pagecount-raster/pwg.ras" "$here/corpus/pagecount-document/"
cp "$here/corpus/pagecount-text/lines.txt" "$here/corpus/pagecount-document/"
ls -l "$here"/corpus/pagecount-*/
