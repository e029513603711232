"""Concurrency stress: many Python threads map on one Aligner through map and
map_batch while others read options, seq and seq_names and try to assign
options. Every result must equal the single-threaded one, every read the
reference, and every refused assignment must fail with "Already borrowed".

Runs for a few seconds by default; TESSIQ_STRESS_SECONDS sets the duration
(for example 600 for a long run)."""

import os
import random
import threading
import time

import pytest

from tessiqpy import Aligner, Index
from align_models import revcomp

SECONDS = float(os.environ.get("TESSIQ_STRESS_SECONDS", "4"))


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


def key(m):
    return (m.target_name, m.target_id, m.target_start, m.target_end, m.query_start, m.query_end,
            int(m.strand), m.score, m.mapq, m.is_primary, m.is_supplementary, m.cigar, m.cs, m.md)


@pytest.fixture(scope="module")
def setup():
    rng = random.Random(23)
    chroms = [(b"chr1", rand_seq(rng, 40000)), (b"chr2", rand_seq(rng, 15000)), (b"chrM", rand_seq(rng, 900))]
    aligner = Aligner(Index.build(chroms))
    queries = []
    for i in range(30):
        name, s = chroms[i % 2]
        st = rng.randrange(0, len(s) - 3000)
        q = bytearray(s[st : st + rng.randint(150, 2500)])
        for _ in range(len(q) // 50):  # about 2 % substitutions
            q[rng.randrange(len(q))] = rng.choice(b"ACGT")
        q = bytes(q)
        queries.append((f"q{i}".encode(), revcomp(q) if i % 3 == 0 else q))
    queries.append((b"junk", rand_seq(rng, 700)))
    queries.append((b"empty", b""))
    expected = [[key(m) for m in aligner.map(n, s)] for n, s in queries]
    assert sum(1 for e in expected if e) >= 28
    return chroms, aligner, queries, expected


def test_concurrent_mapping_reading_and_refused_writes(setup):
    chroms, aligner, queries, expected = setup
    options = aligner.options
    stop = time.monotonic() + SECONDS
    errors, lock = [], threading.Lock()
    counts = {"map": 0, "batch": 0, "reads": 0, "refused": 0, "assigned": 0}

    def note(kind, n=1):
        with lock:
            counts[kind] += n

    def guarded(fn):
        def run(k):
            try:
                fn(k)
            except BaseException as e:  # noqa: BLE001 - reported below
                with lock:
                    errors.append(repr(e))
        return run

    @guarded
    def mapper(k):
        rng = random.Random(k)
        while time.monotonic() < stop:
            i = rng.randrange(len(queries))
            got = [key(m) for m in aligner.map(*queries[i])]
            assert got == expected[i], queries[i][0]
            note("map")

    @guarded
    def batcher(k):
        rng = random.Random(100 + k)
        while time.monotonic() < stop:
            idx = [rng.randrange(len(queries)) for _ in range(rng.randint(1, 40))]
            got = aligner.map_batch([queries[i] for i in idx])
            assert len(got) == len(idx)
            for i, it in zip(idx, got):
                assert [key(m) for m in it] == expected[i], queries[i][0]
            note("batch")

    @guarded
    def reader(k):
        rng = random.Random(200 + k)
        names = [n.decode() for n, _ in chroms]
        while time.monotonic() < stop:
            assert aligner.seq_names == names
            t = rng.randrange(len(chroms))
            s = chroms[t][1]
            a = rng.randrange(len(s))
            b = a + rng.randrange(500)
            assert aligner.seq(names[t], a, b) == s[a : min(b, len(s))].decode()
            o = aligner.options
            assert o.scoring.match_score == options.scoring.match_score
            assert o.seeding.mid_occ == options.seeding.mid_occ
            note("reads")

    @guarded
    def writer(k):
        while time.monotonic() < stop:
            try:
                aligner.options = options  # the same values: results must not change
                note("assigned")
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                note("refused")
            time.sleep(0.0005)

    threads = ([threading.Thread(target=mapper, args=(k,)) for k in range(4)]
               + [threading.Thread(target=batcher, args=(k,)) for k in range(2)]
               + [threading.Thread(target=reader, args=(k,)) for k in range(2)]
               + [threading.Thread(target=writer, args=(k,)) for k in range(2)])
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert counts["map"] > 0 and counts["batch"] > 0 and counts["reads"] > 0
    # Assignments raced against mapping: some were refused, and every one
    # either took effect or failed cleanly.
    assert counts["refused"] > 0
    print(f"stress {SECONDS:.0f} s: {counts}")
    # The aligner is usable and unchanged afterwards.
    aligner.options = options
    assert [[key(m) for m in it] for it in aligner.map_batch(queries)] == expected
