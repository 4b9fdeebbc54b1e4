#!/usr/bin/env bash
# The frame-loop benchmark: builds the program and the driver in a build directory (default
# "build", or the first argument), then runs the program for a fixed time at 800 x 600 and at
# 3840 x 2160 against the scripted server. Each run's shared memory lives in a private /dev/shm,
# which needs root. Not part of the test suite.
#
#   bash bench/loop/run.sh [build-dir] [seconds per size]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
seconds=${2:-10}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$dir" --target bench_loop brindlework-quenby
"$dir/bench/loop/bench_loop" "$seconds"
