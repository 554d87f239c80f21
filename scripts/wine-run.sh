#!/usr/bin/env bash
# Runs a Windows program under wine, headless, in the project's private wine prefix (set up
# as Windows 10 on first use). CTest uses it as the emulator of the Windows build.
#
#   WINEPREFIX  the prefix (default build/wineprefix in the source tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts; no display.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || { echo "wine-run: wine64 is not installed" >&2; exit 127; }

ready="$WINEPREFIX/.tarnwick-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      "$wine" winecfg -v win10 >/dev/null 2>&1
      "$wineserver" -w
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# Keep the wine server up between the short runs of a test session; starting it costs seconds.
# It gets none of this program's streams: a caller reading them to their end would otherwise
# wait for the server to leave.
"$wineserver" -p"${TARNWICK_WINESERVER_LINGER:-30}" </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
