#!/usr/bin/env bash
# Builds the mapping fuzz targets (libFuzzer, ASan, UBSan; Debian clang and
# libclang-rt-14-dev) against the core sources and runs one of them, niced,
# on its seed corpus (tests/fuzz/corpus/<target>) plus a working corpus.
# Usage: run_fuzz_map.sh [map|options] [seconds] [extra libFuzzer args]
#   e.g. run_fuzz_map.sh map 3600 -runs=10000000
# FUZZ_MAX_QUERY=6000 caps the queries for a run of many short executions;
# without it one input in eight may build a query of up to 400 kb.
# FUZZ_BUILD=release builds without sanitizers (optimised, with the C++
# library's assertions on: bounds-checked containers) for many more
# executions per second; the default, asan, finds what those cannot see.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:-map}
secs=${2:-300}
shift 2 || shift $# || true
build=${FUZZ_BUILD:-asan}
case $build in
  asan) san="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined" ;;
  release) san="-O2 -g -D_GLIBCXX_ASSERTIONS" ;;
  *) echo "FUZZ_BUILD must be asan or release" >&2; exit 2 ;;
esac
out=${FUZZ_DIR:-$root/build/fuzz-map}
[ "$build" = asan ] || out=$out-$build
# The core gets edge counters but no comparison tracing: tracing every
# compare of the DP loops would cost two thirds of the run time.
"$here/build_core.sh" "$out/core" "$san -fsanitize-coverage=inline-8bit-counters,pc-table"
mkdir -p "$out/corpus-$target" "$out/artifacts-$target"
if [ ! -x "$out/fuzz_$target" ] || [ "$here/fuzz_$target.cpp" -nt "$out/fuzz_$target" ] ||
   [ "$here/map_common.h" -nt "$out/fuzz_$target" ] || [ "$out/core/libcore.a" -nt "$out/fuzz_$target" ]; then
  nice -n 10 clang++ -std=c++20 $san -fsanitize=fuzzer -I"$root/core/src" "$here/fuzz_$target.cpp" \
    "$out/core/libcore.a" -lz -lpthread -o "$out/fuzz_$target"
fi
# Seeds are read-only; new inputs go to the working corpus.
nice -n 10 "$out/fuzz_$target" "$out/corpus-$target" "$here/corpus/$target" -max_total_time="$secs" \
  -max_len=8192 -rss_limit_mb=3072 -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts-$target/" "$@"
