#!/usr/bin/env bash
# Builds the agent and its unit tests for Windows x64 with mingw-w64 and runs the tests under
# wine; exits non-zero on any failure. Extra arguments go to ctest.
#
#   TARNWICK_WIN_BUILD  build folder (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "test-windows: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

deps=$("$root/scripts/build-win-deps.sh" | tail -n 1)

build=${TARNWICK_WIN_BUILD:-$root/build/windows}
jobs=$(nproc)
cmake --preset windows -B "$build" -DTARNWICK_WIN_DEPS="$deps" >/dev/null
cmake --build "$build" -j "$jobs"

# Set up the wine prefix and start its server once, before the tests start their programs.
"$root/scripts/wine-run.sh" cmd /c ver >/dev/null
ctest --test-dir "$build" -L unit --output-on-failure -j "$jobs" --timeout 300 "$@"
