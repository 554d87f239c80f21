#!/usr/bin/env bash
# Builds everything for both targets, Linux and Windows x64, and runs both test sets: the
# native tests (with the smoke test of the Windows agent under wine) and the Windows tests
# under wine. Exits non-zero on any failure. Extra arguments go to both ctest runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
"$root/scripts/setup.sh"

build="$root/build/test"
# Where test-windows.sh builds; the native smoke test runs the agent built there.
win_build=$(realpath -m "${TARNWICK_WIN_BUILD:-$root/build/windows}")
jobs=$(nproc)
started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARNWICK_WINDOWS_AGENT="$win_build/tarnwick-agent.exe" >/dev/null
cmake --build "$build" -j "$jobs"
echo "test: native build took $((SECONDS - started)) s"

started=$SECONDS
"$root/scripts/test-windows.sh" build
echo "test: Windows build took $((SECONDS - started)) s"
# The wine prefix is set up before the native smoke test needs it.
"$root/scripts/wine-run.sh" cmd /c ver >/dev/null

status=0
win_tests=$(realpath -m "${TARNWICK_WIN_TEST_BUILD:-$root/build/windows-tests}")
failed_logs=("$build/Testing/Temporary/LastTestsFailed.log" "$win_tests/Testing/Temporary/LastTestsFailed.log")
rm -f "${failed_logs[@]}"
started=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@" || status=1
echo "test: native tests took $((SECONDS - started)) s"
started=$SECONDS
"$root/scripts/test-windows.sh" test "$@" || status=1
echo "test: Windows tests took $((SECONDS - started)) s"
# The failures again at the very end, where a log cut to its tail still shows them.
if [ "$status" -ne 0 ]; then
  for log in "${failed_logs[@]}"; do
    [ -s "$log" ] && sed "s|^|test: failed in ${log%/Testing/*}: |" "$log"
  done
fi
exit $status
