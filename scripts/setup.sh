#!/usr/bin/env bash
# Installs what building, running and testing vantrel needs on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev
  libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler
  libqpid-proton-cpp12-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The machine image may bring its own Node.js; Debian's conflicts with it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The AMQP test broker's own dependencies, pinned by its lock file.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/test/broker/package-lock.json" ]; then
  if [ ! -d "$here/test/broker/node_modules" ] || [ "$here/test/broker/package-lock.json" -nt "$here/test/broker/node_modules/.package-lock.json" ]; then
    (cd "$here/test/broker" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
