#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (or $ZEV_FUZZ_BUILD_DIR)
# and runs each for a bounded time, then prints runs and crashes per target.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# Corpora grow in <build>/fuzz/<target>/corpus; crashing inputs are kept in
# <build>/fuzz/<target>/artifacts. Exit status 1 when anything crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${ZEV_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(fuzz_peversion fuzz_serverdocuments fuzz_updatelist fuzz_releasesignature fuzz_deltaapply)

# clang and its runtimes (libFuzzer, sanitizers) are needed here only.
"$root/scripts/deps.sh" clang-14 libclang-rt-14-dev
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz.sh needs clang (Debian: clang-14 libclang-rt-14-dev)" >&2
  exit 2
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEV_UNSIGNED_DEVELOPMENT_BUILD=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DZEV_FUZZ=ON >/dev/null
cmake --build "$build" --parallel 2 --target "${targets[@]}"

seeds() {
  case $1 in
    fuzz_peversion) echo "$build/tests/platform/fixtures" ;;
    fuzz_serverdocuments) echo "$root/tests/fuzz/corpus/serverdocuments" ;;
    fuzz_updatelist) echo "$root/tests/fuzz/corpus/updatelist" ;;
    fuzz_releasesignature) echo "$root/tests/fuzz/corpus/releasesignature" ;;
    fuzz_deltaapply) echo "$root/tests/fuzz/corpus/deltaapply" ;;
  esac
}
options() {
  case $1 in
    fuzz_peversion) echo "-max_len=16384 -dict=$root/tests/fuzz/pe.dict" ;;
    fuzz_releasesignature) echo "-max_len=4096" ;;
    fuzz_deltaapply) echo "-max_len=8192" ;;
    *) echo "-max_len=4096 -dict=$root/tests/fuzz/json.dict" ;;
  esac
}

summary=()
failed=0
for target in "${targets[@]}"; do
  work=$build/fuzz/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  runs=0
  crashes=0
  deadline=$(($(date +%s) + seconds))
  # libFuzzer stops at the first crash; start it again for the time left, so
  # one finding does not end the search.
  while :; do
    left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || break
    log=$work/last.log
    status=0
    # shellcheck disable=SC2046
    LSAN_OPTIONS=suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0 \
      "$build/bin/$target" "$work/corpus" "$(seeds "$target")" $(options "$target") \
      -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" >"$log" 2>&1 || status=$?
    done_runs=$(sed -n 's/^stat::number_executed_units: *//p' "$log" | tail -1)
    if [ -z "$done_runs" ]; then
      # A crash ends the run before the final stats; take the last progress line.
      done_runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
    fi
    runs=$((runs + ${done_runs:-0}))
    if ! grep -q "INFO: Seed:" "$log"; then
      echo "$target did not start:" >&2
      cat "$log" >&2
      exit 2
    fi
    if [ "$status" -ne 0 ]; then
      crashes=$((crashes + 1))
      cp "$log" "$work/crash-$crashes.log"
      echo "$target: crash, see $work/crash-$crashes.log" >&2
      grep -m1 -E "ERROR: |runtime error|deadly signal" "$log" >&2 || true
    else
      break
    fi
  done
  [ "$crashes" -eq 0 ] || failed=1
  summary+=("$(printf '%-22s %12s %8s' "$target" "$runs" "$crashes")")
done

printf '\n%-22s %12s %8s\n' target runs crashes
printf '%s\n' "${summary[@]}"
exit "$failed"
