#!/usr/bin/env bash
# The memory benchmarks in one run: sanitizer throughput, the start-up load of a 64 MiB
# memory.jsonl, and a search over a full store of 10,000 entries beside SQLite FTS5 over the
# same records (python3's sqlite3), with the ratio of the two medians.
# Builds nothing; pass the memory_bench program of a Release build.
#
# Usage: bench/memory_bench.sh [memory_bench binary]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${1:-$ROOT/build/release/bench/memory_bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

MEMORY_BENCH_CORPUS="$work/corpus.jsonl" "$bench" --benchmark_format=json \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null
python3 "$ROOT/bench/memory_search_fts5.py" "$work/corpus.jsonl" 15 >"$work/fts5.json"

python3 - "$work/bench.json" "$work/fts5.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))['benchmarks']
fts5 = json.load(open(sys.argv[2]))
def find(name, aggregate=None):
    for r in runs:
        if r['run_name'] == name and (aggregate is None or r.get('aggregate_name') == aggregate):
            return r
    raise SystemExit('missing ' + name)
for name in ('BM_SanitizeMixedText', 'BM_RedactSecretsMixedText'):
    r = find(name)
    print('%-28s %8.1f MB/s  (%.1f ms per 10 MB)' % (name, r['bytes_per_second'] / 1e6, r['real_time']))
load = find('BM_LoadStore64MiB/iterations:5')
print('%-28s %8.1f ms   (%.1f MiB file)' % ('BM_LoadStore64MiB', load['real_time'], load['file_MiB']))
search = find('BM_SearchFullStore/common/repeats:15', 'median')
rare = find('BM_SearchFullStore/rare/repeats:15', 'median')
for label, ours, theirs in (('"deploy STAGING rollback"', search, fts5['common']),
                            ('"deploy zeppelin"', rare, fts5['rare'])):
    print('search %-26s store %8.3f ms  FTS5 %8.3f ms  ratio store/FTS5 %.3f  (%d records)' % (
        label, ours['real_time'], theirs['median_ms'], ours['real_time'] / theirs['median_ms'],
        fts5['records']))
PY
