#!/usr/bin/env bash
# Builds the Win32 half of the platform layer with mingw-w64 (tests/windows,
# which also compiles the programs' resource scripts) and runs its checks
# under wine: on a private virtual display, in a throw-away wine prefix. Exits non-zero when a
# check fails. Build directory: build-mingw/ (or $ZEV_WINDOWS_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEV_WINDOWS_BUILD_DIR:-$root/build-mingw}

"$root/scripts/deps.sh" cmake ninja-build \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 \
  wine wine64 xvfb

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root/tests/windows" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel 2

# A prefix of our own, no display, no Mono or Gecko downloads, and a locale
# that exists here: wine needs one to map non-ASCII file names.
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
xvfb=
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# A private virtual display: a check that needs a window (a stand-in for
# the desktop's shell) gets one, and nothing shows anywhere.
Xvfb -displayfd 3 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
[ -s "$scratch/display" ] && export DISPLAY=":$(head -n1 "$scratch/display")"
wineboot -i >/dev/null 2>&1

status=0
# Console output of the Windows side ends lines with CR LF.
timeout 600 wine "$build/bin/zevwincheck.exe" 2>&1 | tr -d '\r' || status=$?
exit $status
