#!/usr/bin/env bash
# Builds the agent (optimised) and runs it from a portable install folder beside the
# executable (scripts/portable-install.sh lays it out, the Playwright component included),
# listening on 127.0.0.1:18080. Extra arguments go to the agent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick-agent

install="$build/portable"
"$root/scripts/portable-install.sh" "$build/tarnwick-agent" "$install"
exec "$install/start.sh" "$@"
