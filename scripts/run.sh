#!/usr/bin/env bash
# Sets up the machine, builds the release binary and runs the service as the unit of a BWL
# train with VED2 on, listening on 127.0.0.1:5020, spool files in ./spool, publishing to a
# local AMQP broker.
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
# A local AMQP 1.0 broker (the project's test broker) unless AMQP_URL points elsewhere. It
# writes one JSON line per event, every published message included, to spool/broker.log.
if [ -z "${AMQP_URL:-}" ]; then
  broker_port="${BROKER_PORT:-5672}"
  # The broker ends when its standard input closes: keep it open while this script runs.
  node "$here/test/broker/broker.js" --port "$broker_port" > "$here/spool/broker.log" 2>&1 \
    < <(while kill -0 $$ 2>/dev/null; do sleep 1; done) &
  broker_pid=$!
  trap 'kill "$broker_pid" 2>/dev/null || true' EXIT
  export AMQP_URL="amqp://127.0.0.1:$broker_port"
  for _ in $(seq 1 50); do
    grep -q '"ready"' "$here/spool/broker.log" 2>/dev/null && break
    sleep 0.1
  done
fi
"$build/cmd/vantrel/vantrel" "$@"
