#!/usr/bin/env bash
# Whole-process runs paired side by side in one run, for the speed goals:
# a 4096 x 4096 RGB LZW photo (Predictor 2) in modes 1 and 2 next to
# ImageMagick, on all cores and pinned to 1, 2 and 4 (and 2 threads against
# 1, unpinned); the same picture in
# one strip next to ordinary strips; a one-page 1728 x 2200 Group 3 fax next to `tiffcp -c none`;
# and the peak memory of a 10000 x 10000 image at several thread counts.
#
#   bash bench/bench_goals.sh [path/to/karuvis]     (default build/karuvis)
#
# Prints best-of-$RUNS wall-clock ratios (karuvis / peer); the fax, best of
# $FAX_RUNS interleaved pairs (default 60). The images are
# made once in $BENCH_DIR (default /tmp/karuvis-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/karuvis}")
dir=${BENCH_DIR:-/tmp/karuvis-bench}
runs=${RUNS:-5}
mkdir -p "$dir"
[ -x "$exe" ] || { echo "no executable at $exe (build first)" >&2; exit 1; }

if [ ! -s "$dir/photo.tif" ]; then
  echo "making the test images in $dir" >&2
  /usr/bin/python3 - "$dir" <<'PY'
import sys
import numpy as np
from PIL import Image
d = sys.argv[1]
# The sample sunset enlarged, with fine noise so that LZW has a photo's work.
im = Image.open("samples/sunset.tif").convert("RGB").resize((4096, 4096), Image.BILINEAR)
a = np.asarray(im).astype(np.int16) + np.random.default_rng(1).integers(-6, 7, size=(4096, 4096, 3))
Image.fromarray(np.clip(a, 0, 255).astype(np.uint8)).save(d + "/photo_raw.tif")
g = im.convert("L").resize((1728, 2200)).point(lambda v: 255 if v > 128 else 0).convert("1")
g.save(d + "/fax_raw.tif")
big = im.resize((10000, 10000), Image.BILINEAR)
big.save(d + "/huge_raw.tif")
PY
  tiffcp -c lzw:2 "$dir/photo_raw.tif" "$dir/photo.tif"
  tiffcp -c lzw:2 -r 4096 "$dir/photo_raw.tif" "$dir/photo_1strip.tif"
  tiffcp -c g3 -r 2200 "$dir/fax_raw.tif" "$dir/fax.tif"
  tiffcp -c lzw:2 "$dir/huge_raw.tif" "$dir/huge.tif"
  rm -f "$dir/photo_raw.tif" "$dir/fax_raw.tif" "$dir/huge_raw.tif"
fi

# Best wall-clock seconds of $runs runs of a command (whatever its status).
best() {
  local b="" t s e
  for _ in $(seq "$runs"); do
    s=$(date +%s%N)
    "$@" >/dev/null 2>/dev/null || true
    e=$(date +%s%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN{printf "%.4f", (e - s) / 1e9}')
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }'; }

export KARUVIS_VIDEO=none TIFF_TEMP="$dir/"
unset KARUVIS_KEYS KARUVIS_THREADS
photo=$dir/photo.tif
for pin in "" "0" "0,1" "0-3"; do
  run=(); [ -n "$pin" ] && run=(taskset -c "$pin")
  label=${pin:-all}
  m1=$(best "${run[@]}" "$exe" -m1 "$photo")
  m2=$(best "${run[@]}" "$exe" -m2 "$photo")
  c1=$(best "${run[@]}" convert "$photo" -resize 640x480 -ordered-dither o4x4 png:-)
  c2=$(best "${run[@]}" convert "$photo" -resize 640x480 -dither FloydSteinberg -colors 16 png:-)
  printf "cores %-5s mode 1 %6ss / convert %6ss = %s   mode 2 %6ss / convert %6ss = %s\n" \
    "$label" "$m1" "$c1" "$(ratio "$m1" "$c1")" "$m2" "$c2" "$(ratio "$m2" "$c2")"
done
# Cores against one core in one interleaved loop (best of each): the
# machine's speed drifts between the loops above.
for m in 1 2; do
  one="" two="" four=""
  for _ in $(seq "$runs"); do
    a=$(runs=1 best taskset -c 0 "$exe" -m$m "$photo")
    b=$(runs=1 best taskset -c 0,1 "$exe" -m$m "$photo")
    c=$(runs=1 best taskset -c 0-3 "$exe" -m$m "$photo")
    if [ -z "$one" ] || awk "BEGIN{exit !($a < $one)}"; then one=$a; fi
    if [ -z "$two" ] || awk "BEGIN{exit !($b < $two)}"; then two=$b; fi
    if [ -z "$four" ] || awk "BEGIN{exit !($c < $four)}"; then four=$c; fi
  done
  echo "mode $m, 4 cores against 1 core: $(ratio "$one" "$four") x faster; 2 cores: $(ratio "$one" "$two") x"
done

# Two threads against one, unpinned, in one interleaved loop (best of each).
t1="" t2=""
for _ in $(seq "$runs"); do
  a=$(runs=1 best env KARUVIS_THREADS=1 "$exe" -m1 "$photo")
  b=$(runs=1 best env KARUVIS_THREADS=2 "$exe" -m1 "$photo")
  if [ -z "$t1" ] || awk "BEGIN{exit !($a < $t1)}"; then t1=$a; fi
  if [ -z "$t2" ] || awk "BEGIN{exit !($b < $t2)}"; then t2=$b; fi
done
echo "mode 1, KARUVIS_THREADS=2 $t2 s against =1 $t1 s: $(ratio "$t1" "$t2") x faster"

# The same picture in one strip next to ordinary strips, in one interleaved
# loop (best of each), on all cores and pinned to 2 and 4; and the blocks
# the one-strip run writes to the file system (none: no temp file).
for pin in "" "0,1" "0-3"; do
  run=(); [ -n "$pin" ] && run=(taskset -c "$pin")
  one="" strips=""
  for _ in $(seq "$runs"); do
    a=$(runs=1 best "${run[@]}" "$exe" -m1 "$dir/photo_1strip.tif")
    b=$(runs=1 best "${run[@]}" "$exe" -m1 "$photo")
    if [ -z "$one" ] || awk "BEGIN{exit !($a < $one)}"; then one=$a; fi
    if [ -z "$strips" ] || awk "BEGIN{exit !($b < $strips)}"; then strips=$b; fi
  done
  echo "cores ${pin:-all}: one strip $one s / ordinary strips $strips s = $(ratio "$one" "$strips")"
done
/usr/bin/time -o "$dir/time.txt" -f "%O" "$exe" -m1 "$dir/photo_1strip.tif" >/dev/null 2>&1
echo "  (blocks the one-strip run writes to the file system: $(cat "$dir/time.txt"))"

# The fax next to tiffcp in one interleaved loop (a run of each in turn,
# best of each), $FAX_RUNS times: runs of a few milliseconds vary with the
# machine's load from one moment to the next.
fax="" cp=""
for _ in $(seq "${FAX_RUNS:-60}"); do
  a=$(runs=1 best "$exe" -m1 "$dir/fax.tif")
  b=$(runs=1 best tiffcp -c none "$dir/fax.tif" "$dir/fax_out.tif")
  if [ -z "$fax" ] || awk "BEGIN{exit !($a < $fax)}"; then fax=$a; fi
  if [ -z "$cp" ] || awk "BEGIN{exit !($b < $cp)}"; then cp=$b; fi
done
echo "fax mode 1 $fax s / tiffcp -c none $cp s = $(ratio "$fax" "$cp")"
noop=$(best "$exe" -V)
echo "  (of which starting the program: -V takes $noop s)"

echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 1 2 8; do
  /usr/bin/time -o "$dir/time.txt" -f "%M" env KARUVIS_THREADS=$n "$exe" -m1 "$dir/huge.tif" >/dev/null 2>&1
  echo "10000 x 10000, $n threads: peak RSS $(cat "$dir/time.txt") KB"
done
