#!/usr/bin/env bash
# Compiles the core library's sources (the list in core/CMakeLists.txt) with
# clang and the given flags into OUT/libcore.a, two at a time, niced. The
# vector units get their instruction-set flags as in the CMake build.
# Usage: build_core.sh OUT FLAGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
shift
mkdir -p "$out/obj"
flags="$*"
# Rebuild everything when the flags change.
if [ "$(cat "$out/flags" 2>/dev/null)" != "$flags" ]; then rm -f "$out"/obj/*.o; echo "$flags" >"$out/flags"; fi
srcs=$(grep -oE 'src/[a-z_/0-9]+\.cpp' "$root/core/CMakeLists.txt")
newest_header=$(find "$root/core/src" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
compile() {
  local s=$1 o isa=""
  o="$out/obj/$(echo "$s" | tr / _).o"
  case $s in
    *_sse41.cpp) isa=-msse4.1 ;;
    *_avx2.cpp) isa=-mavx2 ;;
    *_avx512.cpp) isa="-mavx512f -mavx512bw" ;;
  esac
  local src_t obj_t
  src_t=$(stat -c %Y "$root/core/$s")
  obj_t=$(stat -c %Y "$o" 2>/dev/null || echo 0)
  if [ "$obj_t" -gt "$src_t" ] && [ "$obj_t" -gt "${newest_header%.*}" ]; then return 0; fi
  nice -n 10 clang++ -std=c++20 -ffp-contract=off $flags $isa -I"$root/core/src" -c "$root/core/$s" -o "$o"
}
export -f compile
export out root flags newest_header
echo "$srcs" | xargs -P 2 -I{} bash -c 'compile {}'
objs=$(for s in $srcs; do echo "$out/obj/$(echo "$s" | tr / _).o"; done)
rm -f "$out/libcore.a"
ar rcs "$out/libcore.a" $objs
