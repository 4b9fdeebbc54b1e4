#!/usr/bin/env bash
# Builds everything and runs the whole test suite three times: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a Release build, so that the -O3 code is
# tested too. Warnings are errors in all three. Any failure fails the run, and so does a test
# that could not run here (CTest reports it as not run): one line then says which, and why.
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
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 | tee "$dir/ctest.out"
  # CTest's list of the tests that did not run, and from their output the number of cases gtest
  # skipped (its closing list names each once) and each reason (the line after "<file>:<line>:
  # Skipped").
  local skipped cases reasons
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$dir/ctest.out" | paste -sd ' ')
  if [ -n "$skipped" ]; then
    local log=$dir/Testing/Temporary/LastTest.log
    cases=$(awk '/^\[  SKIPPED \] [^ ]+$/ { n++ } END { print n + 0 }' "$log")
    reasons=$(awk 'previous ~ /: Skipped$/ { print } { previous = $0 }' "$log" | sort -u |
      awk 'NR > 1 { printf "; " } { printf "%s", $0 }')
    echo "scripts/test.sh: $cases cases could not run in $dir ($skipped), so the suite has not passed: $reasons" >&2
    exit 1
  fi
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUENBY_SANITIZE=ON
run_suite build-release -DCMAKE_BUILD_TYPE=Release
