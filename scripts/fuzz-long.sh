#!/usr/bin/env bash
# A long fuzzing run of one target: scripts/fuzz-long.sh TARGET SECONDS [JOBS]
# TARGET is report, display, config or writer; JOBS parallel workers (default
# half the cores). Runs in libFuzzer's fork mode and goes on after a finding;
# the corpus grows in build-fuzz/long-TARGET/corpus (kept between runs) and
# findings land in build-fuzz/long-TARGET/ as crash-*, leak-*, timeout-* or
# oom-*. Prints the executions and coverage at the end; status 1 on findings.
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
status=0
( cd "$dir" && "$exe" $opts -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -artifact_prefix="$dir/" corpus "$FUZZ_ROOT/fuzz/corpus/$t" \
    >"$dir/run.log" 2>&1 ) || status=$?
last=$(grep -E '^#[0-9]+: cov:' "$dir/run.log" | tail -1)
echo "fuzz-long: $t, $jobs jobs, $seconds s: ${last:-no progress line (see $dir/run.log)}"
if ls "$dir" | grep -qE '^(crash|leak|timeout|oom)-'; then
  echo "fuzz-long: findings in $dir:" >&2
  ls "$dir" | grep -E '^(crash|leak|timeout|oom)-' >&2
  status=1
fi
exit $status
