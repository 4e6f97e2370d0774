# Shared by fuzz-smoke.sh and fuzz-long.sh (sourced): builds the libFuzzer
# targets with clang into build-fuzz/ and knows each target's options.
FUZZ_TARGETS=(report display config writer codecs)
FUZZ_ROOT=$(pwd)
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}

fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DKARUVIS_FUZZ=ON -DKARUVIS_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target "${FUZZ_TARGETS[@]/#/fuzz_}" >/dev/null
}

# libFuzzer options of one target: its dictionary, input size, and the bounds
# every input must stay within (one allocation of 16 MB or more is a finding;
# the harness itself checks the heap peak, leftover files and temp traffic).
# The time limit is generous for slow machines: no sound input comes near it.
fuzz_options() {
  local t=$1 dict=$FUZZ_ROOT/fuzz/tiff.dict max_len=65536
  case $t in
    config) dict=$FUZZ_ROOT/fuzz/config.dict; max_len=8192 ;;
    writer) max_len=4096 ;;
    codecs) dict=$FUZZ_ROOT/fuzz/codecs.dict; max_len=16384 ;;
  esac
  echo "-dict=$dict -max_len=$max_len -timeout=30 -malloc_limit_mb=16 -rss_limit_mb=4096" \
       "-close_fd_mask=3 -print_final_stats=1"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
