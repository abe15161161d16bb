#!/usr/bin/env bash
# Installs what the tests need, builds vireo twice (g++ Release; clang 14 with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test
# (unit, end-to-end) of both builds through CTest. Run as root: the
# end-to-end tests use private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
# Cache hits across checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="$PWD"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B out/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}"
cmake --build out/release -j "$jobs"

cmake -S . -B out/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREO_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}"
cmake --build out/asan -j "$jobs"

status=0
echo "== Release build (g++) =="
ctest --test-dir out/release --output-on-failure -j 2 --timeout 900 || status=1

echo "== ASan+UBSan build (clang++ 14) =="
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir out/asan --output-on-failure -j 2 --timeout 900 || status=1

exit $status
