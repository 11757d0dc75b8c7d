#!/usr/bin/env bash
# Builds the static SDK that the Windows programs are cross-built against:
# Qt 5 (qtbase), zlib, QuaZip, libsodium, libzstd and libdivsufsort for x86_64-w64-mingw32 (mingw-w64's
# posix-thread compilers), each from Debian's own source package with Debian's
# patch series applied (apt-get source), each built as static libraries.
#
# Every library is a part with its own recipe (a build_<part> function below).
# A part is built once into <cache>/parts/<key>, where the key names the part,
# its Debian version and a hash of its recipe, the common settings and the keys
# of the parts it builds on; the SDK folder <cache>/<versions>-<hash> is then
# put together from hard links of those parts. A complete folder is reused as
# it stands, so changing or adding one library rebuilds only what depends on
# it. To add a library: a build_<name> function, and one line in the parts
# table (name, Debian source package, parts it needs).
#
# Prints the SDK folder as the last line of its output (messages go to
# stderr; each part's build log is kept in <cache>/logs/).
# Cache: $ZEV_WINDOWS_SDK_CACHE, else /var/cache/zev-windows-sdk as root,
# else ~/.cache/zev-windows-sdk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# name           Debian source package      builds on
parts_table="
zlib             zlib                       -
sodium           libsodium                  -
qtbase           qtbase-opensource-src      -
quazip           libquazip1-qt5             qtbase,zlib
zstd             libzstd                    -
divsufsort       libdivsufsort              -
"

host=x86_64-w64-mingw32
jobs=${ZEV_WINDOWS_SDK_JOBS:-$(nproc)}
if [ -n "${ZEV_WINDOWS_SDK_CACHE:-}" ]; then
  cache=$ZEV_WINDOWS_SDK_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/zev-windows-sdk
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/zev-windows-sdk
fi

say() { echo "windows-sdk: $*" >&2; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# ---- recipes: each runs in the unpacked, patched source folder and installs
# ---- into $prefix; $dep_<part> names the folder of each part it builds on.

build_zlib() {
  # Debian's tarball carries no Windows makefile: the library's sources
  # compiled and archived here, with its two public headers.
  local f
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
    inffast inflate inftrees trees uncompr zutil; do
    "$host-gcc" -O2 -Wall -c "$f.c" -o "$f.o"
  done
  "$host-ar" rcs libz.a ./*.o
  install -D -m 0644 libz.a "$prefix/lib/libz.a"
  install -D -m 0644 -t "$prefix/include" zlib.h zconf.h
}

build_qtbase() {
  # mingw-w64 ships these import libraries with lower-case names, and this
  # file system tells the cases apart.
  sed -i 's/"-lSecur32" "-lCrypt32"/"-lsecur32" "-lcrypt32"/' src/network/ssl/ssl.pri
  grep -q '"-lsecur32" "-lcrypt32"' src/network/ssl/ssl.pri
  # Debian's tarball has neither the tablet (wintab) headers nor the bundled
  # SQLite: no tablet events and no SQL module. TLS goes through Windows' own
  # Schannel, so there is no OpenSSL to ship.
  mkdir -p ../qtbase-build
  cd ../qtbase-build
  "$OLDPWD/configure" -prefix "$prefix" -opensource -confirm-license \
    -xplatform win32-g++ -device-option CROSS_COMPILE="$host-" \
    -release -static -static-runtime -nomake tests -nomake examples \
    -no-opengl -no-dbus -no-icu -no-fontconfig \
    -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype \
    -no-openssl -schannel -no-feature-tabletevent -no-feature-sql
  make -j"$jobs"
  make install
}

build_quazip() {
  # Without the fetch switch its build clones bzip2 from the internet.
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DQUAZIP_QT_MAJOR_VERSION=5 \
    -DQUAZIP_FETCH_LIBS=OFF -DQUAZIP_BZIP2=OFF -DQUAZIP_ENABLE_TESTS=OFF
  cmake --build build --parallel "$jobs"
  cmake --install build
}

build_sodium() {
  # Debian's tarball is a git export without configure. autogen.sh would
  # download files from the internet; autoreconf makes configure from what is
  # here. No -fstack-protector (it would need libssp at run time).
  autoreconf -fi
  ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --disable-ssp CC="$host-gcc"
  make -j"$jobs"
  make install
}

build_zstd() {
  # The library alone from its own makefile; no assembler sources (they are
  # written for ELF targets).
  make -C lib -j"$jobs" CC="$host-gcc" AR="$host-ar" ZSTD_NO_ASM=1 libzstd.a
  install -D -m 0644 lib/libzstd.a "$prefix/lib/libzstd.a"
  install -D -m 0644 -t "$prefix/include" lib/zstd.h lib/zstd_errors.h lib/zdict.h
}

build_divsufsort() {
  # The 32-bit index only (what the publisher's delta patches use), no
  # examples, no OpenMP; static, so its header declares no DLL imports.
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=OFF -DUSE_OPENMP=OFF
  cmake --build build --parallel "$jobs"
  cmake --install build
}

# ---- driver

# The recipes' common ground: the compilers and the CMake toolchain they see.
common_recipe() {
  declare -f write_toolchain
  echo "$host"
}

write_toolchain() { # file, find roots...
  local file=$1
  shift
  cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc)
set(CMAKE_CXX_COMPILER $host-g++)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $*)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# One source package's versions in the configured archives, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u |
    while read -r v; do printf '%s\n' "$v"; done | sort_versions
}
sort_versions() {
  local vs=() v i j t
  while read -r v; do vs+=("$v"); done
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then
        t=${vs[i]} vs[i]=${vs[j]} vs[j]=$t
      fi
    done
  done
  [ ${#vs[@]} -eq 0 ] || printf '%s\n' "${vs[@]}"
}

# Downloads a source package (the newest version an archive can deliver: a
# mirror may list a version it does not carry) into <cache>/sources/<package>/
# <version>/ and prints that version. Kept, so a rebuild needs no download.
fetch_source() {
  local pkg=$1 v dir
  for v in $(source_versions "$pkg"); do
    dir=$cache/sources/$pkg/${v//[:~]/_}
    if [ ! -f "$dir/.complete" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source --download-only --only-source "$pkg=$v") >"$dir/fetch.log" 2>&1; then
        say "$pkg $v: not delivered by the archive, trying an older version"
        continue
      fi
      touch "$dir/.complete"
    fi
    echo "$v"
    return 0
  done
  say "no source package $pkg could be fetched"
  return 1
}

ensure_sources() {
  "$root/scripts/deps.sh" dpkg-dev build-essential make perl python3 xz-utils cmake ninja-build \
    autoconf automake libtool \
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  [ -z "$(source_versions qtbase-opensource-src)" ] || return 0
  # No deb-src entry yet: one beside each deb entry of Debian's archive.
  say "adding deb-src entries for Debian's archive"
  local d=/etc/apt/sources.list.d
  if [ -f $d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' $d/debian.sources | $sudo tee $d/zev-windows-sdk-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee $d/zev-windows-sdk-src.list >/dev/null
  else
    . /etc/os-release
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$VERSION_CODENAME" "$VERSION_CODENAME" "$VERSION_CODENAME" | $sudo tee $d/zev-windows-sdk-src.sources >/dev/null
  fi
  $sudo apt-get update -qq
  [ -n "$(source_versions qtbase-opensource-src)" ] || {
    say "no source package of qtbase-opensource-src in the configured archives"
    exit 1
  }
}

declare -A key_of version_of package_of needs_of

# Works out every part's version and key (dependencies come first in the table).
plan() {
  local name pkg needs ver deps_keys d
  while read -r name pkg needs; do
    [ -n "$name" ] || continue
    ver=$(fetch_source "$pkg")
    deps_keys=""
    [ "$needs" = "-" ] && needs=""
    for d in ${needs//,/ }; do deps_keys+="${key_of[$d]} "; done
    package_of[$name]=$pkg
    version_of[$name]=$ver
    needs_of[$name]=$needs
    key_of[$name]="$name-${ver//[:~]/_}-$({ declare -f "build_$name"; common_recipe; echo "$deps_keys"; } | sha256sum | cut -c1-12)"
  done <<<"$parts_table"
}

# CPU seconds (user + system) of this script's finished children so far.
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / tick }' "/proc/$$/stat"
}

build_part() {
  local name=$1 key=${key_of[$1]} d
  # Installed straight into its folder (the libraries' configuration files
  # name it); complete once it holds the mark.
  prefix=$cache/parts/$key
  [ -f "$prefix/.complete" ] && return 0
  local work=$cache/work/$key
  rm -rf "$work" "$prefix"
  mkdir -p "$work/tools" "$cache/logs"
  local log=$cache/logs/$key.log
  say "building $name ${version_of[$name]} (log: $log)"
  local start=$SECONDS status cpu_before
  cpu_before=$(children_cpu)
  set +e
  (
    exec >"$log" 2>&1
    set -e
    cd "$work"
    # The plain compiler names lead to the posix-thread compilers.
    for t in gcc g++ c++ cpp; do ln -sf "/usr/bin/$host-$t-posix" "tools/$host-$t"; done
    export PATH=$work/tools:$PATH
    # Also for the makes a recipe does not start itself (Qt's configure
    # builds qmake with a plain "make").
    export MAKEFLAGS=-j$jobs
    local roots=()
    for d in ${needs_of[$name]//,/ }; do roots+=("$cache/parts/${key_of[$d]}"); done
    toolchain=$work/toolchain.cmake
    write_toolchain "$toolchain" "${roots[@]}"
    # Unpacking applies Debian's patch series.
    dpkg-source -x "$cache/sources/${package_of[$name]}/${version_of[$name]//[:~]/_}"/*.dsc src
    cd src
    set -x
    "build_$name"
  )
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    say "building $name failed; the end of $log:"
    tail -n 30 "$log" >&2
    exit 1
  fi
  local secs=$((SECONDS - start))
  local work_mb
  work_mb=$(du -sm "$work" | cut -f1)
  rm -rf "$work"
  local cpu=$(($(children_cpu) - cpu_before))
  printf '%s %s: %d s wall, %d CPU-s, build tree %d MB, installed %d MB\n' "$name" \
    "${version_of[$name]}" "$secs" "$cpu" "$work_mb" "$(du -sm "$prefix" | cut -f1)" \
    >"$prefix/.build-figures"
  touch "$prefix/.complete"
  say "$(cat "$prefix/.build-figures")"
}

main() {
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  ensure_sources
  plan
  local name all="" label
  while read -r name _; do
    [ -n "$name" ] && all+="${key_of[$name]} "
  done <<<"$parts_table"
  label="qt${version_of[qtbase]%%+*}-$(echo "$all" | sha256sum | cut -c1-12)"
  local sdk=$cache/$label
  if [ ! -f "$sdk/.complete" ]; then
    while read -r name _; do
      [ -n "$name" ] && build_part "$name"
    done <<<"$parts_table"
    rm -rf "$sdk.partial"
    mkdir -p "$sdk.partial"
    for name in $all; do cp -al "$cache/parts/$name/." "$sdk.partial/"; done
    rm -f "$sdk.partial/.build-figures" "$sdk.partial/.complete"
    for name in $all; do cat "$cache/parts/$name/.build-figures"; done >"$sdk.partial/BUILD-FIGURES"
    echo "$all" >"$sdk.partial/PARTS"
    touch "$sdk.partial/.complete"
    mv "$sdk.partial" "$sdk"
    say "SDK ready: $(du -sm "$sdk" | cut -f1) MB"
  fi
  echo "$sdk"
}

main "$@"
