#!/usr/bin/env bash
# Sanitizer checks, each in its own build directory:
#   asan  the whole test suite built with AddressSanitizer (LeakSanitizer
#         included) and UndefinedBehaviorSanitizer, every finding fatal;
#   tsan  the concurrency tests built with ThreadSanitizer.
# Usage: scripts/check-sanitizers.sh [asan|tsan|all]   (default all)
# JOBS sets the build and test parallelism (default: number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Findings abort the process, so a test with a finding fails.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

stamp() { date +%s; }

run_asan() {
  local start; start=$(stamp)
  # float-cast-overflow is not part of GCC's "undefined" group but converting
  # an out-of-range float to an integer is undefined behaviour all the same.
  # The Python binding is left out: the interpreter is not instrumented. The
  # long run is left out: it runs in the plain build.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSORVANE_SANITIZE=address,undefined,float-cast-overflow \
    -DSORVANE_BUILD_PYTHON=OFF -DSORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  local built; built=$(stamp)
  # install_package links an uninstrumented consumer against the library,
  # which the sanitizer runtime refuses; packaging is checked in the plain build.
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE long -E "^install_package$"
  local done_; done_=$(stamp)
  echo "sanitizers: asan+ubsan build $((built - start)) s, suite $((done_ - built)) s"
}

run_tsan() {
  local start; start=$(stamp)
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=thread \
    -DSORVANE_BUILD_PYTHON=OFF -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_TOOLS=OFF \
    -DSORVANE_BUILD_PLUGINS=OFF -DSORVANE_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target sorvane_thread_tests
  local built; built=$(stamp)
  build-tsan/tests/reliability/sorvane_thread_tests
  local done_; done_=$(stamp)
  echo "sanitizers: tsan build $((built - start)) s, thread tests $((done_ - built)) s"
}

case "$what" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan; run_tsan ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
