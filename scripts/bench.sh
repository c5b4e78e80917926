#!/usr/bin/env bash
# Sets up the machine, builds the release service and the end-to-end benchmark, and runs it:
# bash scripts/bench.sh [measurements for the rate] [measurements in all]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON -DVANTREL_ONLY=
cmake --build "$build" -j "$(nproc)" --target e2e_bench
"$build/bench/e2e_bench" "$@"
