#!/usr/bin/env bash
# Sets up the machine, builds the release service and a benchmark, and runs it:
#   bash scripts/bench.sh [measurements for the rate] [measurements in all]   end to end
#   bash scripts/bench.sh conn [connections held]                             many connections
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target=e2e_bench
if [[ "${1:-}" == conn ]]; then
  target=conn_bench
  shift
fi
bash "$here/scripts/setup.sh"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON -DVANTREL_ONLY=
cmake --build "$build" -j "$(nproc)" --target "$target"
"$build/bench/$target" "$@"
