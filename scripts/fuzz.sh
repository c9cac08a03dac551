#!/usr/bin/env bash
# Builds the libFuzzer target over the pc_ interface (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, in build-fuzz) and runs it for a bounded
# time from the committed seed corpus in fuzz/corpus. New inputs go to
# build-fuzz/corpus, crashing ones to build-fuzz/artifacts; the full log is
# build-fuzz/fuzz.log.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${FUZZ_BUILD:-build-fuzz}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

start=$(date +%s)
cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)
mkdir -p "$build/corpus" "$build/artifacts"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
"$build/sorvane_api_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" fuzz/corpus >"$build/fuzz.log" 2>&1 || status=$?
finished=$(date +%s)

grep -E "INITED|DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" \
  "$build/fuzz.log" || true
if [[ $status -ne 0 ]]; then
  echo "fuzzing FAILED (exit $status); end of $build/fuzz.log:" >&2
  tail -n 60 "$build/fuzz.log" >&2
  ls -l "$build/artifacts" >&2 || true
  exit 1
fi
echo "fuzz: build $((built - start)) s, fuzzing $((finished - built)) s, no finding"
