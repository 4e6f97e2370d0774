#!/usr/bin/env bash
# A long fuzzing run of one target: scripts/fuzz-long.sh TARGET SECONDS [JOBS]
# TARGET is report, display, config or writer; JOBS parallel workers (default
# half the cores). The corpus grows in build-fuzz/long-TARGET/corpus (kept
# between runs); findings land in build-fuzz/long-TARGET/ as crash-*, leak-*,
# timeout-* or oom-*. Prints the executions and coverage at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz-long.sh TARGET SECONDS [JOBS]" >&2
  exit 1
fi
t=$1 seconds=$2 jobs=${3:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
case " ${FUZZ_TARGETS[*]} " in *" $t "*) ;; *) echo "unknown target $t" >&2; exit 1 ;; esac
fuzz_build
dir=$FUZZ_BUILD/long-$t
mkdir -p "$dir/corpus"
rm -f "$dir"/fuzz-*.log
status=0
opts=$(fuzz_options "$t")
exe=$FUZZ_ROOT/$FUZZ_BUILD/fuzz/fuzz_$t
( cd "$dir" && "$exe" $opts -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
    -artifact_prefix="$PWD/" corpus "$FUZZ_ROOT/fuzz/corpus/$t" >run.log 2>&1 ) || status=$?
total=0
for f in "$dir"/fuzz-*.log; do
  n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$f" | awk '{print $2}' | tail -1)
  total=$(( total + ${n:-0} ))
done
cov=$(cat "$dir"/fuzz-*.log | grep -oE 'cov: [0-9]+ ft: [0-9]+' | sort -t' ' -k2 -n | tail -1)
echo "fuzz-long: $t: $total executions in $jobs jobs, best ${cov:-?}, corpus $(ls "$dir/corpus" | wc -l) files"
ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' && { echo "fuzz-long: FINDINGS above in $dir" >&2; status=1; }
exit $status
