#!/usr/bin/env bash
# Whole-process benchmark of the display path, headless: a large RGB LZW
# image shown in modes 0 and 1, next to ImageMagick doing a comparable job
# (fit to 640 x 480, ordered 4 x 4 dither), and the peak memory of showing a
# 10000 x 10000 RGB LZW image.
#
#   bash bench/bench_display.sh [path/to/karuvis]     (default build/karuvis)
#
# The test images are made once in $BENCH_DIR (default /tmp/karuvis-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/karuvis}
dir=${BENCH_DIR:-/tmp/karuvis-bench}
runs=${RUNS:-3}
mkdir -p "$dir"
[ -x "$exe" ] || { echo "no executable at $exe (build first)" >&2; exit 1; }

make_image() {   # width height file
  [ -s "$3" ] && return
  echo "making $3 ($1 x $2, RGB, LZW)" >&2
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import sys
from PIL import Image
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# The sample sunset, enlarged: smooth areas, edges and fine bands.
Image.open("samples/sunset.tif").convert("RGB").resize((w, h), Image.BILINEAR).save(
    out, compression="tiff_lzw", dpi=(300, 300))
PY
}

large="$dir/large-4000x3000.tif"
huge="$dir/huge-10000x10000.tif"
make_image 4000 3000 "$large"
make_image 10000 10000 "$huge"

# Best of $runs wall-clock seconds and the peak resident set (KB) of a command.
measure() {
  local best="" rss=0 t m n=${MEASURE_RUNS:-$runs}
  for _ in $(seq "$n"); do
    /usr/bin/time -o "$dir/time.txt" -f "%e %M" "$@" >/dev/null 2>/dev/null
    read -r t m < "$dir/time.txt"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  echo "$best $rss"
}

export KARUVIS_VIDEO=none TIFF_TEMP="$dir/"
unset KARUVIS_KEYS
echo "image: $large ($(stat -c %s "$large") bytes)"
read -r t0 r0 < <(measure "$exe" -m0 "$large")
read -r t1 r1 < <(measure "$exe" -m1 "$large")
read -r tc rc < <(measure convert "$large" -resize 640x480 -ordered-dither o4x4 png:-)
printf "%-48s %8s s %8s KB\n" "karuvis -m0 (grey)" "$t0" "$r0"
printf "%-48s %8s s %8s KB\n" "karuvis -m1 (one-pass dither)" "$t1" "$r1"
printf "%-48s %8s s %8s KB\n" "convert -resize 640x480 -ordered-dither o4x4" "$tc" "$rc"
awk -v a="$t0" -v b="$t1" -v c="$tc" 'BEGIN{
  if (c > 0) printf "ratio karuvis/convert: mode 0 %.2f, mode 1 %.2f\n", a / c, b / c }'

echo "image: $huge ($(stat -c %s "$huge") bytes)"
read -r th rh < <(MEASURE_RUNS=1 measure "$exe" -m1 "$huge")
printf "%-48s %8s s %8s KB\n" "karuvis -m1, 10000 x 10000 RGB LZW" "$th" "$rh"
if [ "$rh" -ge 16384 ]; then echo "peak resident memory is 16 MB or more" >&2; exit 1; fi
