#!/usr/bin/env python3
"""Times a search over the records of the memory benchmark's store in SQLite FTS5: a trigram
index (case-insensitive substring matching, as the store's search does) over title, content
and tags, every word required, newest first, 20 results. Prints the medians in milliseconds.

Usage: memory_search_fts5.py <corpus.jsonl> [repetitions]
"""
import json
import sqlite3
import statistics
import sys
import time

QUERIES = {'common': ['deploy', 'staging', 'rollback'], 'rare': ['deploy', 'zeppelin']}


def main():
    corpus = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    db = sqlite3.connect(':memory:')
    db.execute("CREATE VIRTUAL TABLE memory USING fts5("
               "title, content, tags, updated_at UNINDEXED, tokenize='trigram')")
    with open(corpus, encoding='utf-8') as f:
        rows = [json.loads(line) for line in f]
    db.executemany('INSERT INTO memory(title, content, tags, updated_at) VALUES (?, ?, ?, ?)',
                   [(r['title'], r['content'], ' '.join(r['tags']), r['updated_at'])
                    for r in rows])
    db.commit()
    sql = ('SELECT rowid, title, substr(content, 1, 4096) FROM memory WHERE memory MATCH ? '
           'ORDER BY updated_at DESC LIMIT 20')
    out = {'records': len(rows)}
    for name, words in QUERIES.items():
        match = ' AND '.join('"%s"' % w for w in words)
        db.execute(sql, (match,)).fetchall()
        times = []
        found = 0
        for _ in range(repetitions):
            start = time.perf_counter()
            found = len(db.execute(sql, (match,)).fetchall())
            times.append((time.perf_counter() - start) * 1000.0)
        out[name] = {'results': found, 'median_ms': statistics.median(times)}
    print(json.dumps(out))


if __name__ == '__main__':
    main()
