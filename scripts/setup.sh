#!/usr/bin/env bash
# Installs what the build and the tests need; does nothing when all is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Debian packages. Boost must be the 1.81 packages: libboost-dev (1.74) would replace them.
packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libyaml-dev
  libssl-dev libcurl4-openssl-dev libssh-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bash procps socat openssh-client python3 python3-paramiko curl iputils-ping chromium
  wrk
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# sshd for the SSH tests, which run their own on a free port: the install must neither start
# nor enable the machine's sshd, so a policy-rc.d refuses every service action meanwhile.
if ! dpkg-query -W -f='${Status}' openssh-server 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing openssh-server (service not started)"
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1 && $sudo cp "$policy" "$policy.tarnwick-saved"
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    openssh-server || status=$?
  if ((had_policy)); then $sudo mv "$policy.tarnwick-saved" "$policy"; else $sudo rm -f "$policy"; fi
  [ -z "${status:-}" ] || exit "$status"
  # Keep the machine's sshd off at boot as well.
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable ssh >/dev/null 2>&1 || true; fi
fi

# npm folders pinned by their committed lock files: the panel's third-party browser files
# (embedded at build time), the Playwright component of the portable install and the test
# peers.
for folder in "$root/src/web/assets" "$root/scripts/playwright-component" "$root/tests/peers"; do
  [ -f "$folder/package-lock.json" ] || continue
  stamp="$folder/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$folder/package-lock.json" "$stamp"; then
    echo "setup: installing $(basename "$folder") packages (npm ci)"
    (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$folder/package-lock.json" "$stamp"
  fi
done
