#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with the list
# of tests that skipped themselves, and why, so that none goes unseen.
# $ZEV_CTEST_ARGS (e.g. "-R tst_roads") picks tests for ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$@"
cd "${ZEV_BUILD_DIR:-$root/build}"
status=0
# shellcheck disable=SC2086 # several arguments in one variable
ctest --output-on-failure --timeout 900 ${ZEV_CTEST_ARGS:-} || status=$?
log=Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q '^SKIP ' "$log"; then
  echo "Skipped:"
  grep '^SKIP ' "$log" | sed 's/^SKIP *: */  /'
else
  echo "Skipped: none"
fi
exit $status
