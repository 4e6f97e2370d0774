#!/usr/bin/env bash
# Builds and runs every test twice: optimised, then under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build
run_suite build-asan -DKARUVIS_SANITIZE=ON
if [ -x scripts/fuzz-smoke.sh ]; then scripts/fuzz-smoke.sh; fi
# The web build and its browser and side-by-side tests.
bash scripts/test-web.sh
