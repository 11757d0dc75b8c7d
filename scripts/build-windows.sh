#!/usr/bin/env bash
# Cross-builds the Windows programs against the static SDK of
# scripts/windows-sdk.sh (built first when missing): ZEVUpdate.exe (carrying
# ZEVUpTool.exe as resource 104), ZEVUpTool.exe and zev-publish.exe, each one
# self-contained executable, plus what the wine roads of the tests run (the
# programs with the test keys, a stand-in wallet, a version probe).
# Build directory: build-windows/ (or $ZEV_WINDOWS_BUILD_DIR); programs in
# its bin/. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEV_WINDOWS_BUILD_DIR:-$root/build-windows}

sdk=$("$root/scripts/windows-sdk.sh" | tail -n1)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZEV_WINDOWS_SDK="$sdk" \
  -DZEV_UNSIGNED_DEVELOPMENT_BUILD=ON \
  "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
