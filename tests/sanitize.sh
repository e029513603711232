#!/usr/bin/env bash
# Sanitizer runs (not part of CI: they take tens of minutes on two cores).
#
#   tests/sanitize.sh asan [pytest args]   the whole pytest suite against an
#       extension built with AddressSanitizer and UBSan (TESSIQ_SANITIZE=ON),
#       installed into its own virtualenv (build/sanitize/venv). CPython is
#       not instrumented, so the ASan runtime is preloaded and leak checking
#       is off (the interpreter keeps memory until exit by design).
#   tests/sanitize.sh tsan [rounds]        ThreadSanitizer runs of the
#       drivers in tests/tsan, built with clang against the core sources:
#       map_driver (one core aligner maps from many threads while others read
#       its index and options) and gzip_driver (gzip files inflated on
#       several threads). (CPython is not built for TSan, hence C++ drivers.)
#   tests/sanitize.sh [all]                both.
#
# Everything runs niced. Needs g++, cmake and, for tsan, Debian's clang and
# libclang-rt-14-dev. Exit status is non-zero on any sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${SANITIZE_DIR:-$root/build/sanitize}
what=${1:-all}
shift || true
python=${PYTHON:-python3}

run_asan() {
  local venv=$out/venv
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  (cd "$root" && nice -n 10 "$venv/bin/pip" install -q ".[test]" \
    -C cmake.define.TESSIQ_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
    -C build-dir="$out/cmake-asan")
  # The C++ runtime is preloaded too: the interpreter does not link it, and
  # ASan's interceptor of C++ throws must find it when it starts.
  local asan
  asan="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  local log=$out/asan-pytest.log
  # A report written to a file descriptor that pytest captures is lost when
  # the process halts: pytest captures at the Python level only (UBSan's
  # reports reach the log) and ASan writes its reports to files.
  rm -f "$out"/report.*
  echo "ASan/UBSan pytest run; log in $log, sanitizer reports in $out/report.*"
  set +e
  (cd "$root" && LD_PRELOAD="$asan" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=1:log_path="$out/report" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    nice -n 10 "$venv/bin/pytest" -q -p no:cacheprovider --capture=sys "$@" 2>&1 | tee "$log")
  local status=${PIPESTATUS[0]}
  set -e
  # Failed huge allocations (which tests provoke) only warn.
  if grep -qs "ERROR: AddressSanitizer" "$out"/report.* || grep -q "runtime error:" "$log"; then
    echo "sanitizer reports:" >&2
    cat "$out"/report.* >&2 2>/dev/null
    grep -A12 "runtime error:" "$log" >&2
    return 1
  fi
  return "$status"
}

run_tsan() {
  local rounds=${1:-3}
  # With ISA-L's headers the core inflates large gzip members on threads.
  local isal_flag="" isal_lib=""
  if [ -f /usr/include/isa-l/igzip_lib.h ]; then isal_flag=-DTESSIQ_HAVE_ISAL isal_lib=-lisal; fi
  "$root/tests/fuzz/build_core.sh" "$out/core-tsan" "-O1 -g -fsanitize=thread $isal_flag"
  local driver
  for driver in map_driver gzip_driver; do
    nice -n 10 clang++ -std=c++20 -O1 -g -fsanitize=thread -I"$root/core/src" \
      "$here/tsan/$driver.cpp" "$out/core-tsan/libcore.a" -lz $isal_lib -lpthread -o "$out/${driver}_tsan"
    echo "ThreadSanitizer run of $driver ($rounds rounds)"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TESSIQ_THREADS=4 \
      nice -n 10 "$out/${driver}_tsan" "$rounds"
  done
}

mkdir -p "$out"
case $what in
  asan) run_asan "$@" ;;
  tsan) run_tsan "$@" ;;
  all) run_asan && run_tsan ;;
  *) echo "usage: $0 [asan [pytest args] | tsan [rounds] | all]" >&2; exit 2 ;;
esac
