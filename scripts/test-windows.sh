#!/usr/bin/env bash
# Builds the agent and its tests for Windows x64 with mingw-w64 and runs the tests under wine;
# exits non-zero on any failure.
#
#   scripts/test-windows.sh [ctest arguments]   build, then test
#   scripts/test-windows.sh build               only build (tarnwick-agent.exe lands in the
#                                               build folder)
#   scripts/test-windows.sh test [ctest args]   only test what was built
#
#   TARNWICK_WIN_BUILD  build folder (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${TARNWICK_WIN_BUILD:-$root/build/windows}
jobs=$(nproc)

step=all
case "${1:-}" in
build | test)
  step=$1
  shift
  ;;
esac

if [ "$step" != test ]; then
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
  cmake --preset windows -B "$build" -DTARNWICK_WIN_DEPS="$deps" >/dev/null
  cmake --build "$build" -j "$jobs"
fi

if [ "$step" != build ]; then
  # Set up the wine prefix and start its server once, before the tests start their programs.
  "$root/scripts/wine-run.sh" cmd /c ver >/dev/null
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
fi
