#!/usr/bin/env bash
# Builds the fuzz targets (clang), replays every file in fuzz/regressions/,
# then fuzzes each target for a fixed number of executions (about a minute
# each on a 2-core machine) with a fixed seed, FUZZ_SECONDS (default 150)
# being only a safety cap. Any finding fails the run; its input is left under
# build-fuzz/smoke/. FUZZ_PARALLEL targets at a time (default: 2, or 4 with
# 8 cores or more); FUZZ_RUNS_SCALE multiplies the executions (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh
if ! command -v clang++ >/dev/null; then
  echo "fuzz-smoke: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
seconds=${FUZZ_SECONDS:-150}
scale=${FUZZ_RUNS_SCALE:-1}
declare -A runs=([report]=200000 [display]=35000 [config]=180000 [writer]=90000 [codecs]=80000)
parallel=${FUZZ_PARALLEL:-$([ "$(nproc)" -ge 8 ] && echo 4 || echo 2)}
fuzz_build
out=$FUZZ_BUILD/smoke
rm -rf "$out"
mkdir -p "$out"

status=0
# Every kept input must pass.
for t in "${FUZZ_TARGETS[@]}"; do
  shopt -s nullglob
  files=(fuzz/regressions/$t/*)
  shopt -u nullglob
  [ ${#files[@]} -eq 0 ] && continue
  if ! "$FUZZ_BUILD/fuzz/fuzz_$t" $(fuzz_options "$t") "${files[@]}" >"$out/replay-$t.log" 2>&1; then
    echo "fuzz-smoke: a regression input of $t fails; see $out/replay-$t.log" >&2
    grep -E 'ERROR|SUMMARY|fuzz\(' "$out/replay-$t.log" | head -5 >&2 || true
    status=1
  else
    echo "fuzz-smoke: $t: ${#files[@]} regression input(s) pass"
  fi
done

run_one() {
  local t=$1
  mkdir -p "$out/corpus-$t"
  "$FUZZ_BUILD/fuzz/fuzz_$t" $(fuzz_options "$t") -seed=1 \
    -runs=$(( ${runs[$t]} * scale )) -max_total_time="$seconds" \
    -artifact_prefix="$out/$t-" "$out/corpus-$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
}

pids=() names=()
for t in "${FUZZ_TARGETS[@]}"; do
  run_one "$t" &
  pids+=($!) names+=("$t")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || { echo "fuzz-smoke: FINDING in ${names[0]}; see $out/${names[0]}.log" >&2; status=1; }
    pids=("${pids[@]:1}") names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz-smoke: FINDING in ${names[$i]}; see $out/${names[$i]}.log" >&2; status=1; }
done
for t in "${FUZZ_TARGETS[@]}"; do
  n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" | awk '{print $2}' | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$out/$t.log" | tail -1)
  echo "fuzz-smoke: $t: ${n:-?} executions, ${cov:-no coverage line}"
done
[ $status -eq 0 ] || grep -hE 'ERROR|SUMMARY|fuzz\(' "$out"/*.log | head -20 >&2
exit $status
