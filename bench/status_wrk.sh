#!/usr/bin/env bash
# GET /api/status against the bare Beast server with the settings the two are compared at:
# wrk with 2 threads and 16 connections on each, in the same run (bench/web_api_e2e.sh does
# the work and prints both rates and their ratio). Builds nothing: build the release agent and
# bench/beast_hello_server first (-DCMAKE_BUILD_TYPE=Release -DTARNWICK_TEST_HOOKS=OFF).
#
# Usage: bench/status_wrk.sh [agent binary] [--hello PATH] [--duration S]
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/web_api_e2e.sh" --threads 2 --connections 16 "$@"
