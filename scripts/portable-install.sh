#!/usr/bin/env bash
# Lays out a portable install folder of the agent as the installer would: the executable, a
# local default configuration, the Playwright component (node and the pinned packages of
# scripts/playwright-component, installed by scripts/setup.sh) and start.sh, which starts the
# agent with Playwright pointed at Debian's chromium (no browser is downloaded here).
# Usage: scripts/portable-install.sh <agent binary> <install folder> [port, default 18080]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary="$1"
install="$2"
port="${3:-18080}"
component="$root/scripts/playwright-component/node_modules"
if [ ! -f "$component/@playwright/mcp/cli.js" ] || [ ! -f "$component/playwright-core/package.json" ]; then
  echo "portable-install: the Playwright component is not installed: run scripts/setup.sh" >&2
  exit 1
fi

mkdir -p "$install/etc"
cp -f "$binary" "$install/tarnwick-agent"
# A local default: loopback listener, no management console or release site configured, so
# the agent contacts nothing outside this machine. The agent completes the file (device
# token, proxy secret) at its first start. The file will hold the token: it is created
# private (the owner's alone from its creation, never closed after being written) and never
# over an existing name.
if [ ! -e "$install/etc/config.yaml" ] && [ ! -L "$install/etc/config.yaml" ]; then
  (
    umask 077
    set -o noclobber
    cat > "$install/etc/config.yaml" <<YAML
server:
  host: "127.0.0.1"
  port: $port
platform:
  console_url: null
  download_url: null
YAML
  )
fi

# components/playwright: node (the machine's), the pinned packages, and a browsers folder whose
# headless shell is Debian's chromium for the browser scripts' private browser.
pw="$install/components/playwright"
rm -rf "$pw"
mkdir -p "$pw"
ln -s "$(command -v node)" "$pw/node"
cp -a "$component" "$pw/node_modules"
revision=$(node -e 'const b = require(process.argv[1]).browsers.find((b) => b.name === "chromium-headless-shell");
  console.log(b.revision)' "$pw/node_modules/playwright-core/browsers.json")
shell="$pw/browsers/chromium_headless_shell-$revision/chrome-headless-shell-linux64"
mkdir -p "$shell"
ln -s /usr/bin/chromium "$shell/chrome-headless-shell"

cat > "$install/start.sh" <<'SH'
#!/bin/sh
# Starts the agent of this folder; Playwright uses Debian's chromium. Arguments go to the agent.
here=$(cd "$(dirname "$0")" && pwd)
export PLAYWRIGHT_MCP_EXECUTABLE_PATH=/usr/bin/chromium
export PLAYWRIGHT_BROWSERS_PATH="$here/components/playwright/browsers"
exec "$here/tarnwick-agent" "$@"
SH
chmod 755 "$install/start.sh"
