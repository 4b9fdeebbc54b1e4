#!/usr/bin/env bash
# Builds everything and runs the whole test suite three times: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a Release build, so that the -O3 code is
# tested too. Warnings are errors in all three. Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
# The death tests abort on purpose: no core files next to the tests.
ulimit -c 0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUENBY_SANITIZE=ON
run_suite build-release -DCMAKE_BUILD_TYPE=Release
