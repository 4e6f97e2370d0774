#!/usr/bin/env bash
# A long fuzzing run of one target: scripts/fuzz-long.sh TARGET SECONDS [JOBS]
# TARGET is report, display, config, writer or codecs; JOBS parallel workers (default
# half the cores), each an independent fuzzer sharing the corpus in
# build-fuzz/long-TARGET/corpus (kept between runs); a job that finds a fault
# stops, the others go on. Findings land in build-fuzz/long-TARGET/ as
# crash-*, leak-*, timeout-* or oom-*. Prints the executions (all jobs) and
# coverage at the end; status 1 on findings.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz-long.sh TARGET SECONDS [JOBS]" >&2
  exit 1
fi
t=$1 seconds=$2 jobs=${3:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
case " ${FUZZ_TARGETS[*]} " in *" $t "*) ;; *) echo "unknown target $t" >&2; exit 1 ;; esac
[ "${FUZZ_NO_BUILD:-0}" = 1 ] || fuzz_build
dir=$FUZZ_ROOT/$FUZZ_BUILD/long-$t
exe=${FUZZ_EXE:-$FUZZ_ROOT/$FUZZ_BUILD/fuzz/fuzz_$t}
mkdir -p "$dir/corpus"
opts=$(fuzz_options "$t")
rm -f "$dir"/fuzz-*.log
status=0
( cd "$dir" && "$exe" $opts -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
    -artifact_prefix="$dir/" corpus "$FUZZ_ROOT/fuzz/corpus/$t" >"$dir/run.log" 2>&1 ) || status=$?
total=0
for f in "$dir"/fuzz-*.log; do
  n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$f" | awk '{print $2}' | tail -1)
  [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$f" | tail -1 | tr -d '#')
  total=$(( total + ${n:-0} ))
done
cov=$(cat "$dir"/fuzz-*.log 2>/dev/null | grep -oE 'cov: [0-9]+ ft: [0-9]+' | sort -k2,2n -k4,4n | tail -1)
echo "fuzz-long: $t, $jobs jobs, $seconds s: $total executions, best ${cov:-?}," \
     "corpus $(ls "$dir/corpus" | wc -l) files"
if ls "$dir" | grep -qE '^(crash|leak|timeout|oom)-'; then
  echo "fuzz-long: findings in $dir:" >&2
  ls "$dir" | grep -E '^(crash|leak|timeout|oom)-' >&2
  status=1
fi
exit $status
