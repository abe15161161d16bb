#!/usr/bin/env bash
# One command for the demo on a fresh Debian 12 machine, as root: installs
# what it needs, builds vireo (Release, out/release) and brings up the local
# demo world around it (scripts/demo.py; arguments are passed on, e.g.
# --check or -d). Ctrl+C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (the agent runs in a private mount namespace)" >&2
  exit 1
fi

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Same options as scripts/test.sh, so both share one build directory.
cmake -S . -B out/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}" >/dev/null
cmake --build out/release --target vireo -j "$jobs"

exec python3 scripts/demo.py --bin out/release/vireo "$@"
