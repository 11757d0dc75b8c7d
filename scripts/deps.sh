#!/usr/bin/env bash
# Installs, when missing, the Debian packages the build, the tests and the
# demo need; or, given package names, just those.
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5network5 libquazip1-qt5-dev
  nginx-light openssl zip unzip curl ccache
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  strace libsodium-dev tinyproxy
  # patches between releases (publisher and updater); the zstd tool for the bench
  libzstd-dev zstd libdivsufsort-dev
  # the delta row's reference tool
  bsdiff
  # the real elevation road and the desktop session checks
  pkexec polkitd dbus-daemon dbus-bin xvfb xauth x11-utils
  # the notices in a tray: a tray host, screenshots (xwd), a font for the text
  trayer x11-apps fonts-dejavu-core
  # the package check
  lintian
  # the Windows programs under wine (tests/e2e/tst_wineroads)
  wine wine64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
