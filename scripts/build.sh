#!/usr/bin/env bash
# Configures and builds into build/ (or $ZEV_BUILD_DIR). Extra arguments go to
# cmake. Without -DZEV_UPDATE_PUBLIC_KEYS=... the build is an unsigned
# development build, for the tests: it cannot be installed or packaged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEV_BUILD_DIR:-$root/build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEV_UNSIGNED_DEVELOPMENT_BUILD=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
