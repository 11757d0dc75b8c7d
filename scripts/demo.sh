#!/usr/bin/env bash
# The whole road of one update on this machine: a wallet installed at release 1,
# release 2 published with zev-publish and served by nginx on 127.0.0.1, then
# the updater run as the wallet runs it: "download", later "install".
# Releases are signed: a demo signing key is made once, the programs are built
# with its public key (build-demo/), release 2 is published signed, and a
# tampered copy of the file index is shown being refused before the real road.
# (--signed is accepted for older habits; every demo is signed.)
set -euo pipefail
signed=true
root=$(cd "$(dirname "$0")/.." && pwd)

# Bold headings only on a terminal: a pipe or a file gets plain text.
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
# One line when a stage begins and one with its time when it ends, so that
# a cold start (packages, two builds) never sits silent.
stage() { # what command...
  local what=$1 began; shift
  began=$(date +%s%N)
  printf -- '-- %s ...\n' "$what"
  "$@"
  printf -- '-- %s: done in %s s\n' "$what" \
    "$(awk -v ns=$(($(date +%s%N) - began)) 'BEGIN { printf "%.1f", ns / 1e9 }')"
}

stage "Installing what is missing (scripts/deps.sh)" "$root/scripts/deps.sh"
stage "Building the programs and tests (scripts/build.sh)" \
  bash -c '"$0" >/dev/null' "$root/scripts/build.sh"
bin=${ZEV_BUILD_DIR:-$root/build}/bin

work=${ZEV_DEMO_DIR:-$(mktemp -d /tmp/zev-demo.XXXXXX)}
mkdir -p "$work"/{home,run,wallet,release2,www,nginx/logs,nginx/temp,pe,keys}
chmod 700 "$work/run"
wallet=$work/wallet
staging=$work/home/AppData/Roaming/ZEVUpdate

signing=()
if $signed; then
  # Kept beside the build with the programs that trust it, so that a second
  # demo reuses both.
  demo_build=${ZEV_BUILD_DIR:-$root/build}-demo
  mkdir -p "$demo_build"
  if [ ! -f "$demo_build/vendor.key" ]; then
    say "Making a demo signing key"
    "$bin/zev-publish" keygen "$demo_build/vendor.key" | sed 's/^/  /'
  fi
  cp "$demo_build/vendor.key" "$demo_build/vendor.key.pub" "$work/keys/"
  stage "Building the updater and the install tool with its public key ($demo_build)" \
    env ZEV_BUILD_DIR="$demo_build" bash -c '"$0" "$@" >/dev/null' "$root/scripts/build.sh" \
    -DZEV_BUILD_TESTS=OFF -DZEV_UPDATE_PUBLIC_KEYS="$(cat "$work/keys/vendor.key.pub")"
  bin=$demo_build/bin
  signing=(--signing-key "$work/keys/vendor.key" --expires 30)
fi

# A Windows program with a version resource, as the wallet's libraries are.
make_pe() { # path version
  local name; name=$(basename "$1")
  cat > "$work/pe/$name.rc" <<RC
1 VERSIONINFO
FILEVERSION 1,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "ZEV demo library"
      VALUE "FileVersion", "$2"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
  x86_64-w64-mingw32-windres --preprocessor=cc --preprocessor-arg=-E --preprocessor-arg=-xc \
    "$work/pe/$name.rc" -O coff -o "$work/pe/$name.o"
  x86_64-w64-mingw32-ld --subsystem windows -e 0 "$work/pe/$name.o" -o "$1"
}

printf -- '-- Laying out the wallet at release 1 and release 2 in %s\n' "$work"
# The stand-in wallet program notes each start.
cat > "$wallet/ZEVCOINWallet.exe" <<SH
#!/bin/sh
echo "\$(date +%T) wallet started: \$0 \$*" >> "$work/wallet-starts.log"
SH
chmod 755 "$wallet/ZEVCOINWallet.exe"
cp "$bin/ZEVUpdate.exe" "$wallet/"
mkdir -p "$wallet/plugins" "$wallet/pic2"
# The tray icon the notices show, as the wallet installation provides it.
cp "$root/resources/ZEV.ico" "$wallet/pic2/ZEV.ico"
make_pe "$wallet/walletcore.dll" "2.3.9.0"
make_pe "$wallet/plugins/qrcode.dll" "1.0.0.0"
echo "Welcome to ZEV wallet, release 1." > "$wallet/readme.txt"
printf 'seed-nodes=1\n' > "$wallet/network.conf"
# The wallet's large data file; release 2 changes about 1 % of it, in many places.
mkdir -p "$wallet/data" "$work/release2/data"
python3 - "$wallet/data/bootstrap.dat" "$work/release2/data/bootstrap.dat" <<'PY'
import random, sys
rng = random.Random(21)
first = bytearray(rng.getrandbits(8 * 8 << 20).to_bytes(8 << 20, "little"))
open(sys.argv[1], "wb").write(first)
for at in range(0, len(first), 64 << 10):
    offset = at + rng.randrange((64 << 10) - 700)
    first[offset:offset + 655] = rng.randbytes(655)
open(sys.argv[2], "wb").write(first)
PY
printf '[General]\nversion=1\n' > "$wallet/version.ini"
printf '[settings]\nlanguage=English\n' > "$work/wallet.ini"

# Release 2: a newer core library, a new plugin, new text; the rest unchanged.
cp -a "$wallet/ZEVCOINWallet.exe" "$wallet/network.conf" "$work/release2/"
mkdir -p "$work/release2/pic2"
cp "$wallet/pic2/ZEV.ico" "$work/release2/pic2/"
mkdir -p "$work/release2/plugins/charts"
make_pe "$work/release2/walletcore.dll" "2.3.10.0"
cp "$wallet/plugins/qrcode.dll" "$work/release2/plugins/"
make_pe "$work/release2/plugins/charts/charts.dll" "1.0.0.0"
echo "Welcome to ZEV wallet, release 2." > "$work/release2/readme.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port/download/update/"

say "Wallet installed at release 1 ($wallet)"
(cd "$wallet" && find . -type f ! -name '*.exe' | sort | sed 's/^\.\//  /')
echo "  version.ini:"; sed 's/^/    /' "$wallet/version.ini"

say "Publishing release 2 with zev-publish, with patches from the installed release 1"
# This build of the updater carries no version resource; the manifest offers
# the installed one (its digest, size and SHA-256, signed) so it counts as current.
"$bin/zev-publish" --release 2 --base-url "$base" \
  --updater "$wallet/ZEVUpdate.exe" --force \
  --previous "$wallet" "${signing[@]}" "$work/release2" "$work/www/download/update" |
  grep -E '^(Published|Patches|Updater|Signed)' | sed 's/^/  /'

cat > "$work/nginx/nginx.conf" <<CONF
master_process off;
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
trap 'nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -s stop 2>/dev/null || true' EXIT

say "The server offers"
python3 - "$work/www/download/update" <<'PY'
import json, sys
top = sys.argv[1]
index = json.load(open(top + "/file_index.json"))
print(f"  release {index['version']}, {len(index['file_list'])} files:")
for f in index["file_list"]:
    print(f"    {f['file_name']:<28} version {f['version'] or '-':<10} md5 {f['hash']}")
    for p in f.get("patches", []):
        print(f"      patch from md5 {p['from']}: {p['size']} bytes")
PY

# Run from a desktop session, the notices show in its tray; otherwise off screen.
screen=(QT_QPA_PLATFORM=offscreen)
[ -n "${DISPLAY:-}" ] && screen=(DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}")
# Each run ends with an outcome code (README, "How a run ends"); a refusal is
# one of them, shown here, not a failure of the demo.
run_updater() {
  local code=0
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    "${screen[@]}" LC_ALL=C.UTF-8 ZEV_UPDATE_BASE_URL="$base" \
    "$wallet/ZEVUpdate.exe" "$@" 2>"$work/updater-$1.log" || code=$?
  echo "  run ends: $(grep -o 'run ends .*' "$work/updater-$1.log" | tail -n1 || echo "code $code")"
}

if $signed; then
  say "A tampered file index (one byte changed on the server) is refused"
  index=$work/www/download/update/file_index.json
  cp "$index" "$work/file_index.json.signed"
  sed -i '0,/walletcore/s//walletc0re/' "$index"
  run_updater download "$work/wallet.ini"
  grep -E 'signature (refused|missing)' "$work/updater-download.log" | sed 's/^/  log: /'
  echo "  version.ini unchanged:"; sed 's/^/    /' "$wallet/version.ini"
  echo "  update list: $([ -e "$staging/update_file_index.json" ] && echo written || echo none)"
  mv "$work/file_index.json.signed" "$index"
fi

say "ZEVUpdate.exe download  (the wallet's check; the ready notice holds the run for 7 s)"
run_updater download "$work/wallet.ini"
echo "  fetched from the server (bytes sent):"
awk '$7 ~ /\.(zip|zst)$/ {print "    " $7 "  " $10; sum += $10} END {print "    in all " sum " bytes"}' \
  "$work/nginx/logs/access.log"
patched=$(find "$work/www" -name 'bootstrap.dat.*.zip' -printf '%s')
echo "  (the package of data/bootstrap.dat alone is $patched bytes)"
echo "  downloaded and verified, in $staging:"
(cd "$staging" && find . -type f | sort | sed 's/^\.\//    /')
echo "  update list: $(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(", ".join(f["file_name"] for f in d["file_list"]))' "$staging/update_file_index.json")"
echo "  version.ini after download:"; sed 's/^/    /' "$wallet/version.ini"

say "ZEVUpdate.exe install  (the wallet has closed; the tool reports back, the done notice shows 7 s)"
run_updater install "$work/wallet.ini"
for _ in $(seq 100); do [ -s "$work/wallet-starts.log" ] && break; sleep 0.2; done
sleep 0.5

say "Wallet now ($wallet)"
(cd "$wallet" && find . -type f ! -name '*.exe' | sort | sed 's/^\.\//  /')
echo "  readme.txt: $(cat "$wallet/readme.txt")"
echo "  version.ini after install:"; sed 's/^/    /' "$wallet/version.ini"
echo "  staging directory: $([ -e "$staging" ] && echo present || echo removed)"
echo "  $(cat "$work/wallet-starts.log" 2>/dev/null || echo 'the wallet was not started')"
echo "  the updater's log: $work/home/.local/state/zev-update/updater.log"

ok=true
for f in walletcore.dll readme.txt plugins/qrcode.dll plugins/charts/charts.dll network.conf pic2/ZEV.ico data/bootstrap.dat; do
  cmp -s "$wallet/$f" "$work/release2/$f" || { echo "  differs from release 2: $f"; ok=false; }
done
grep -q '^version=2$' "$wallet/version.ini" || ok=false
if $ok; then
  say "Done: the wallet is at release 2, file for file. Logs and files stay in $work"
else
  say "The wallet did not reach release 2; see the logs in $work"; exit 1
fi
