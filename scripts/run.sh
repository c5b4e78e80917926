#!/usr/bin/env bash
# Sets up the machine, builds the release binary and runs the service as the unit of a BWL
# train with VED2 on, listening on 127.0.0.1:5020, spool files in ./spool.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_ONLY=
cmake --build "$build" -j "$(nproc)" --target vantrel-bin
mkdir -p "$here/spool"
export ULVO_VTU_NR="${ULVO_VTU_NR:-93001}"
export ULVO_VTU_TYPE="${ULVO_VTU_TYPE:-BWL 12}"
export ULVO_VTU_ZQX_TYPE="${ULVO_VTU_ZQX_TYPE:-BWL}"
export ULVO_VTU_ZQX_SUBTYPE="${ULVO_VTU_ZQX_SUBTYPE:-A}"
export ULVO_VTU_VED2="${ULVO_VTU_VED2:-YES}"
export VED2_VTC_HOST="${VED2_VTC_HOST:-127.0.0.1}"
export VED2_VTC_PORT="${VED2_VTC_PORT:-5020}"
export METRICS_SPOOLDIRECTORY="${METRICS_SPOOLDIRECTORY:-$here/spool}"
exec "$build/cmd/vantrel/vantrel" "$@"
