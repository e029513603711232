"""Soak run: resident memory must stay flat over one million `map` calls, ten
thousand `Aligner` constructions and destructions, and ten thousand index
save/load round trips. Prints the resident set size (RSS) at the start, the
middle and the end of each phase, and fails (exit status 1) when a phase
grows by more than --max-growth MB between its middle and its end (the first
half warms allocator pools and per-thread buffers).

    python bench/soak.py            # the full run (about 10 minutes)
    python bench/soak.py --scale 0.01   # a quick look
"""

import argparse
import gc
import os
import random
import sys
import tempfile
import time

from tessiqpy import Aligner, Index, Preset

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


def revcomp(s):
    return s.translate(bytes.maketrans(b"ACGT", b"TGCA"))[::-1]


def phase(name, total, step, samples):
    """Runs step(i) for i in range(total), sampling RSS at 0, 1/2 and the end."""
    gc.collect()
    curve = [rss_mb()]
    t0 = time.perf_counter()
    for i in range(total):
        step(i)
        if i + 1 == total // 2:
            gc.collect()
            curve.append(rss_mb())
    gc.collect()
    curve.append(rss_mb())
    samples.append((name, total, time.perf_counter() - t0, curve))
    print(f"{name:<28} {total:>9,} {samples[-1][2]:8.1f} s  RSS MB start {curve[0]:7.1f}  "
          f"middle {curve[1]:7.1f}  end {curve[2]:7.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the full counts")
    ap.add_argument("--max-growth", type=float, default=8.0, help="MB allowed from middle to end")
    args = ap.parse_args()
    n_map = max(2, int(1_000_000 * args.scale))
    n_build = max(2, int(10_000 * args.scale))
    n_io = max(2, int(10_000 * args.scale))

    rng = random.Random(7)
    chroms = [(b"chr1", rand_seq(rng, 200_000)), (b"chr2", rand_seq(rng, 50_000))]
    index = Index.build(chroms)
    aligner = Aligner(index)  # cs and MD on
    reads = []
    for i in range(500):
        _, s = chroms[i % 2]
        st = rng.randrange(len(s) - 2000)
        q = bytearray(s[st : st + rng.choice((150, 400, 1000))])
        for _ in range(len(q) // 40):
            q[rng.randrange(len(q))] = rng.choice(b"ACGT")
        reads.append((f"r{i}".encode(), revcomp(bytes(q)) if i % 2 else bytes(q)))
    reads.append((b"junk", rand_seq(rng, 300)))
    small = Index.build([(b"c", chroms[1][1][:20_000])])
    mapped = sum(1 for r in reads if any(m.cs for m in aligner.map(*r)))
    print(f"{mapped} of {len(reads)} reads map (with cs)")
    assert mapped >= 450

    samples = []
    print(f"{'phase':<28} {'calls':>9} {'time':>10}")

    def do_map(i):
        for _ in aligner.map(*reads[i % len(reads)]):
            pass

    phase("map", n_map, do_map, samples)

    presets = [Preset.MapOnt, Preset.MapHifi, Preset.Sr, Preset.Splice, Preset.Asm20]

    def do_build(i):
        a = Aligner(small, preset=presets[i % len(presets)])
        if i % 10 == 0:
            list(a.map(b"q", chroms[1][1][1000:1400]))
        del a

    phase("Aligner construct/destroy", n_build, do_build, samples)

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "soak.tmi")

        def do_io(i):
            small.save(path)
            loaded = Index.load(path)
            if i % 100 == 0:
                assert loaded.seq_names == ["c"] and loaded.seq("c", 0, 50) == chroms[1][1][:50].decode()

        phase("index save/load", n_io, do_io, samples)

    bad = [(n, c) for n, _, _, c in samples if c[2] - c[1] > args.max_growth]
    for n, c in bad:
        print(f"FAIL: {n} grew {c[2] - c[1]:.1f} MB between middle and end", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
