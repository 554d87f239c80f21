#!/usr/bin/env bash
# Builds the agent (optimised) and runs it from a portable install folder beside the
# executable, listening on 127.0.0.1:18080. Extra arguments go to the agent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick-agent

# The portable install folder: the agent keeps etc/, logs/ and its other trees next to itself.
install="$build/portable"
mkdir -p "$install"
cp -f "$build/tarnwick-agent" "$install/tarnwick-agent"
exec "$install/tarnwick-agent" "$@"
