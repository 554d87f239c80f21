#!/usr/bin/env bash
# Builds the agent and its tests for Windows x64 with mingw-w64 and runs the tests under wine;
# exits non-zero on any failure.
#
#   scripts/test-windows.sh [ctest arguments]   build, then test
#   scripts/test-windows.sh build               only build (the release tarnwick-agent.exe
#                                               lands in the release build folder)
#   scripts/test-windows.sh test [ctest args]   only test what was built
#
#   TARNWICK_WIN_BUILD       release build folder: the optimised, stripped agent
#                            (default build/windows)
#   TARNWICK_WIN_TEST_BUILD  test build folder: the tests, lightly optimised (default
#                            build/windows-tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${TARNWICK_WIN_BUILD:-$root/build/windows}
tests_build=${TARNWICK_WIN_TEST_BUILD:-$root/build/windows-tests}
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
  cmake --build "$build" -j "$jobs" --target tarnwick-agent
  cmake --preset windows-tests -B "$tests_build" -DTARNWICK_WIN_DEPS="$deps" >/dev/null
  cmake --build "$tests_build" -j "$jobs"
fi

if [ "$step" != build ]; then
  # Set up the wine prefix and start its server once, before the tests start their programs.
  "$root/scripts/wine-run.sh" cmd /c ver >/dev/null
  # A test program that wine fails to start now and then (it ends in milliseconds with no
  # output) gets one more run; a test that fails twice fails.
  ctest --test-dir "$tests_build" --output-on-failure -j "$jobs" --timeout 300 \
    --repeat until-pass:2 "$@"
fi
