#!/usr/bin/env bash
# Sets up the machine, builds the release binary and runs the service as the unit of a BWL
# train with VED2 on, listening on 127.0.0.1:5020, spool files in ./spool, publishing to a
# local AMQP broker and putting to a local YQ receiver.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_ONLY=
cmake --build "$build" -j "$(nproc)" --target vantrel-bin
mkdir -p "$here/spool"
helpers=()
trap 'for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# Waits until a helper's log holds its ready line.
wait_ready() {
  for _ in $(seq 1 50); do
    grep -q '"ready"' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: $2 did not start, see $1" >&2
}
export ULVO_VTU_NR="${ULVO_VTU_NR:-93001}"
export ULVO_VTU_TYPE="${ULVO_VTU_TYPE:-BWL 12}"
export ULVO_VTU_ZQX_TYPE="${ULVO_VTU_ZQX_TYPE:-BWL}"
export ULVO_VTU_ZQX_SUBTYPE="${ULVO_VTU_ZQX_SUBTYPE:-A}"
export ULVO_VTU_VED2="${ULVO_VTU_VED2:-YES}"
export VED2_VTC_HOST="${VED2_VTC_HOST:-127.0.0.1}"
export VED2_VTC_PORT="${VED2_VTC_PORT:-5020}"
export METRICS_SPOOLDIRECTORY="${METRICS_SPOOLDIRECTORY:-$here/spool}"
# Starts a Node.js helper writing to a log in spool/; it ends when its standard input
# closes, so that is kept open while this script runs.
start_helper() {
  local script="$1" port="$2" log="$3" name="$4"
  node "$script" --port "$port" > "$log" 2>&1 < <(while kill -0 $$ 2>/dev/null; do sleep 1; done) &
  helpers+=($!)
  wait_ready "$log" "$name"
}
# A local AMQP 1.0 broker (the project's test broker) unless AMQP_URL points elsewhere. It
# writes one JSON line per event, every published message included, to spool/broker.log.
if [ -z "${AMQP_URL:-}" ]; then
  broker_port="${BROKER_PORT:-5672}"
  export AMQP_URL="amqp://127.0.0.1:$broker_port"
  start_helper "$here/test/broker/broker.js" "$broker_port" "$here/spool/broker.log" "the AMQP broker"
fi
# A local YQ receiver unless YQ_VTC_URL or YQ_HOST names a YQ system. It answers every PUT
# with 204 and writes each as one JSON line to spool/yq.log.
if [ -z "${YQ_VTC_URL:-}" ] && [ -z "${YQ_HOST:-}" ]; then
  yq_port="${YQ_PORT:-5021}"
  export YQ_HOST="http://127.0.0.1:$yq_port"
  start_helper "$here/scripts/yq_receiver.js" "$yq_port" "$here/spool/yq.log" "the YQ receiver"
fi
"$build/cmd/vantrel/vantrel" "$@"
