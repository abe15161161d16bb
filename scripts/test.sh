#!/usr/bin/env bash
# Installs what the tests need, then builds and tests vireo five ways:
#   release  g++ Release: unit and end-to-end tests
#   asan     clang 14, AddressSanitizer + UndefinedBehaviorSanitizer, with
#            libFuzzer coverage: unit and end-to-end tests, then every fuzz
#            target for a short run from its seed corpus
#   tsan     clang 14, ThreadSanitizer: unit and end-to-end tests
#   aarch64  cross build with aarch64-linux-gnu-g++: unit tests under qemu-user
# Run as root: the end-to-end tests use private mount namespaces.
# VIREO_STAGES="release asan" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${VIREO_STAGES:-release asan tsan aarch64}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
case " $stages " in *" aarch64 "*) bash scripts/install-cross-deps.sh ;; esac

# Cache hits across checkouts in other folders (CI clones afresh), also for
# files compiled with a precompiled header (whose own time stamps differ).
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
failed=()
run_stage() {
  local name=$1
  shift
  echo "== $name =="
  if ! "$@"; then
    status=1
    failed+=("$name")
  fi
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" && cmake --build "$dir" -j "$jobs"
}

stage_release() {
  build out/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ &&
    ctest --test-dir out/release --output-on-failure -j 2 --timeout 900
}

stage_asan() {
  build out/asan -DCMAKE_BUILD_TYPE=Debug -DVIREO_SANITIZE=ON -DVIREO_FUZZ=ON "${clang[@]}" || return 1
  local rc=0
  ctest --test-dir out/asan --output-on-failure -j 2 --timeout 900 -LE fuzz || rc=1
  ctest --test-dir out/asan --output-on-failure -j 2 -L fuzz || rc=1
  return $rc
}

stage_tsan() {
  build out/tsan -DCMAKE_BUILD_TYPE=Debug -DVIREO_TSAN=ON "${clang[@]}" &&
    ctest --test-dir out/tsan --output-on-failure -j 2 --timeout 900
}

stage_aarch64() {
  build out/aarch64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake &&
    ctest --test-dir out/aarch64 --output-on-failure -j 2 --timeout 900
}

for s in $stages; do
  run_stage "$s" "stage_$s"
done

if [ $status -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
fi
exit $status
