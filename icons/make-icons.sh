#!/usr/bin/env bash
# Draws the application icons into the given folder: a cyan rounded square
# (shading from #06b4d1 at the top left to #0896b6 at the bottom right) with
# a white ring and a white dot in its middle, the look of the default window icon.
set -euo pipefail
out="${1:?usage: make-icons.sh OUTPUT_DIR}"
mkdir -p "$out"
convert_cmd=$(command -v magick || command -v convert)

draw() {
  local n=$1 file=$2
  awk -v n="$n" 'BEGIN {
    c = (n - 1) / 2; r = n * 0.19; ring = n * 0.3; sw = n * 0.09; dot = n * 0.11;
    printf "%d %.2f %.2f %.2f %.2f %.2f\n", n - 1, r, c, ring, sw, dot }' | {
    read -r last radius c ring sw dot
    "$convert_cmd" -size "${n}x${n}" -define gradient:direction=SouthEast "gradient:#06b4d1-#0896b6" \
      \( -size "${n}x${n}" xc:none -fill white -draw "roundrectangle 0,0 ${last},${last} ${radius},${radius}" \) \
      -alpha set -compose DstIn -composite -compose Over \
      -fill none -stroke white -strokewidth "$sw" \
      -draw "circle ${c},${c} $(awk -v a="$c" -v b="$ring" 'BEGIN{printf "%.2f", a+b}'),${c}" \
      -stroke none -fill white \
      -draw "circle ${c},${c} $(awk -v a="$c" -v b="$dot" 'BEGIN{printf "%.2f", a+b}'),${c}" \
      -strip "PNG32:$out/$file"
  }
}

draw 512 icon.png
draw 32 32x32.png
