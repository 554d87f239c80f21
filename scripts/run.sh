#!/usr/bin/env bash
# Builds the agent (optimised) and runs it from a portable install folder beside the
# executable, listening on 127.0.0.1:18080. Extra arguments go to the agent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick-agent

# The portable install folder: the agent keeps etc/, logs/ and its other trees next to itself.
install="$build/portable"
mkdir -p "$install"
cp -f "$build/tarnwick-agent" "$install/tarnwick-agent"
# A local default: loopback listener, no management console or release site configured, so
# the agent contacts nothing outside this machine. The agent completes the file (device
# token, proxy secret) at its first start.
if [ ! -f "$install/etc/config.yaml" ]; then
  mkdir -p "$install/etc"
  cat > "$install/etc/config.yaml" <<'YAML'
server:
  host: "127.0.0.1"
  port: 18080
platform:
  console_url: null
  download_url: null
YAML
fi
exec "$install/tarnwick-agent" "$@"
