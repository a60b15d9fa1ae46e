#!/usr/bin/env bash
# The fuzz targets (tests/fuzz, clang's libFuzzer): their build, shared by scripts/fuzz and
# scripts/test, and a run of each over the inputs kept for it.
#
#   cbt_fuzz_have_clang                          whether clang 14 and its libFuzzer are installed
#   cbt_fuzz_build FOLDER TYPE [target ...]      configure FOLDER with clang and build the targets
#                                                (all by default); TYPE is a CMake build type,
#                                                or "check": uninstrumented and cheap
#   cbt_fuzz_replay FOLDER [target ...]          each target reads its seeds and the inputs found
#                                                earlier once; fails when one crashes

cbt_fuzz_all=(fuzz_word fuzz_html_page fuzz_image_zip fuzz_godoc fuzz_workbook fuzz_judge fuzz_safe_html fuzz_metafile fuzz_picture fuzz_bare_copy)

cbt_fuzz_have_clang() {
  command -v clang++-14 >/dev/null 2>&1 &&
    compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null
}

cbt_fuzz_build() {
  local build=$1 type=$2
  shift 2
  local targets=("$@")
  [ ${#targets[@]} -eq 0 ] && targets=("${cbt_fuzz_all[@]}")
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  # "check" is the cheap build (CI's): no instrumentation, no optimisation, no debug info, which
  # takes a fraction of an instrumented build's compile time; the targets still read inputs.
  local flags=()
  if [ "$type" = check ]; then
    type=Release
    flags=(-DCBT_FUZZ_INSTRUMENT=OFF -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_C_FLAGS_RELEASE=-O0)
  fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCBT_FUZZ=ON \
    "${flags[@]}" >/dev/null
  ninja -C "$build" ${CBT_JOBS:+-j"$CBT_JOBS"} "${targets[@]}"
}

cbt_fuzz_replay() {
  local build=$1
  shift
  local targets=("$@")
  [ ${#targets[@]} -eq 0 ] && targets=("${cbt_fuzz_all[@]}")
  local t inputs status=0
  for t in "${targets[@]}"; do
    inputs=()
    for d in tests/fixtures/fuzz/seeds/"$t" tests/fixtures/fuzz/found/"$t"; do
      [ -d "$d" ] && inputs+=("$d"/*)
    done
    [ ${#inputs[@]} -eq 0 ] && continue
    # A list of files is read once each (no fuzzing), under the limits scripts/fuzz uses.
    if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$build/$t" -timeout=20 -rss_limit_mb=2048 "${inputs[@]}" >"$build/$t.replay.log" 2>&1; then
      echo "[fuzz] $t failed on one of its kept inputs:" >&2
      tail -n 30 "$build/$t.replay.log" >&2
      status=1
    fi
  done
  return "$status"
}
