#!/usr/bin/env bash
# Builds and runs every test twice: optimised (then installs and packages
# that build, scripts/check-install.sh), then under ASan + UBSan; then the
# threaded strip reader's tests under ThreadSanitizer.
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
# Installed and packaged from the optimised tree just built.
bash scripts/check-install.sh build
run_suite build-asan -DKARUVIS_SANITIZE=ON
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARUVIS_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target test_decode_threads
build-tsan/tests/test_decode_threads
if [ -x scripts/fuzz-smoke.sh ]; then scripts/fuzz-smoke.sh; fi
# The web build and its browser and side-by-side tests.
bash scripts/test-web.sh
