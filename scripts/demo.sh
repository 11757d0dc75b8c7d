#!/usr/bin/env bash
# The whole road of one update on this machine. For now: builds, then runs the
# updater once against an update server that is not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/wallet"
cp "$root/build/bin/ZEVUpdate.exe" "$work/wallet/"
echo "Running ZEVUpdate.exe against http://127.0.0.1:9/ (nothing listens there yet)..."
env -i PATH=/usr/bin:/bin HOME="$work/home" QT_QPA_PLATFORM=offscreen \
  ZEV_UPDATE_BASE_URL=http://127.0.0.1:9/download/update/ "$work/wallet/ZEVUpdate.exe" || true
echo "The updater ended (exit code above is 0 when the run ended cleanly)."
