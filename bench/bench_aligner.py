#!/usr/bin/env python3
"""End-to-end throughput of the public aligner.

- `Aligner.map_batch` on E. coli for 150 bp reads (art_illumina), pbsim CLR
  and CCS reads and the real nanopore reads of qcat-examples: reads/s and
  Mbp/s with 1 and 2 worker threads (TESSIQ_THREADS, one process per setting,
  runs interleaved: 1 2 1 2 ...), and the 2-thread speed-up;
- the per-call overhead of `Aligner.map` on one 150 bp read (time per call
  minus the time per read of `map_batch` over the same read repeated, both
  on one thread, so that the mapping work cancels out), and the cost of
  reading every property of one `Mapping`, in microseconds.

    bench/fetch_data.sh; python bench/bench_aligner.py [--runs 3]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results as R  # noqa: E402

# Every property of a Mapping, as the compiled class lists them.
def mapping_props(tessiqpy):
    """Every property of a Mapping, as the compiled class lists them (the
    module is imported by the workers, after they set their thread count)."""
    return [p for p in dir(tessiqpy.Mapping) if not p.startswith("_") and not callable(getattr(tessiqpy.Mapping, p))]

SETS = [("art 150 bp", "sr"), ("pbsim CLR 88%", "map-pb"), ("pbsim CCS", "map-hifi"), ("nanopore (qcat)", "map-ont")]
PRESETS = {"sr": "Sr", "map-pb": "MapPb", "map-hifi": "MapHifi", "map-ont": "MapOnt"}


def read_sets(n_short, n_long):
    import simulate as S

    ref = S.plain_fasta("ecoli")
    out = {
        "sr": S.simulate_art(ref, n_short),
        "map-pb": S.simulate_pbsim(ref, "CLR", n_long),
        "map-hifi": S.simulate_pbsim(ref, "CCS", n_long),
        "map-ont": [(n, s, None) for n, s in S.real_nanopore_reads()],
    }
    return ref, {k: [(n.encode(), s) for n, s, _ in v] for k, v in out.items()}


def worker(args):
    """One timing run in this process: prints JSON seconds per read set."""
    import tessiqpy

    ref, sets = read_sets(args.short_reads, args.long_reads)
    out = {}
    for _, preset in SETS:
        aligner = tessiqpy.Aligner.from_fasta(str(ref), preset=getattr(tessiqpy.Preset, PRESETS[preset]))
        batch = sets[preset]
        aligner.map_batch(batch[:50])  # warm the pool and the scratch memory
        t0 = time.perf_counter()
        res = aligner.map_batch(batch)
        out[preset] = time.perf_counter() - t0
        del res
    print(json.dumps(out))


def overheads(args):
    import tessiqpy

    ref, sets = read_sets(2000, 10)
    aligner = tessiqpy.Aligner.from_fasta(str(ref), preset=tessiqpy.Preset.Sr)
    name, seq = sets["sr"][0]
    for _ in range(200):
        list(aligner.map(name, seq))
    n = 20000
    per_call, per_batch_read = [], []
    for _ in range(5):  # interleaved, medians
        t0 = time.perf_counter()
        for _ in range(n):
            aligner.map(name, seq)
        per_call.append((time.perf_counter() - t0) / n * 1e6)
        t0 = time.perf_counter()
        aligner.map_batch([(name, seq)] * n)
        per_batch_read.append((time.perf_counter() - t0) / n * 1e6)
    per_map = statistics.median(per_call)
    overhead = per_map - statistics.median(per_batch_read)
    ms = [m for it in aligner.map_batch(sets["sr"][:2000]) for m in it][:1000]
    props = mapping_props(tessiqpy)
    t0 = time.perf_counter()
    for _ in range(20):
        for m in ms:
            for p in props:
                getattr(m, p)
    per_props = (time.perf_counter() - t0) / (20 * len(ms)) * 1e6
    print(json.dumps({"per_map": per_map, "overhead": overhead, "per_props": per_props,
                      "n_props": len(mapping_props(tessiqpy))}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--short-reads", type=int, default=50000)
    ap.add_argument("--long-reads", type=int, default=1500)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--overheads", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args)
    if args.overheads:
        return overheads(args)
    _, sets = read_sets(args.short_reads, args.long_reads)
    times = {1: [], 2: []}
    for _ in range(args.runs):
        for threads in (1, 2):
            env = dict(os.environ, TESSIQ_THREADS=str(threads))
            cmd = [sys.executable, __file__, "--worker", "--short-reads", str(args.short_reads),
                   "--long-reads", str(args.long_reads)]
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True, cwd="/").stdout
            times[threads].append(json.loads(out.strip().splitlines()[-1]))
    import tessiqpy._testing as T

    print(f"map_batch on E. coli, medians of {args.runs} interleaved runs; DP level {T.dp_level()}")
    print(f"{'reads':<16} {'n':>6} {'Mbp':>6} | {'1 thread reads/s':>16} {'Mbp/s':>6} | "
          f"{'2 threads reads/s':>17} {'Mbp/s':>6} | {'speed-up':>8} (range)")
    for label, preset in SETS:
        batch = sets[preset]
        mbp = sum(len(s) for _, s in batch) / 1e6
        t1 = [t[preset] for t in times[1]]
        t2 = [t[preset] for t in times[2]]
        m1, m2 = statistics.median(t1), statistics.median(t2)
        ratios = sorted(a / b for a, b in zip(t1, t2))
        print(f"{label:<16} {len(batch):>6} {mbp:>6.1f} | {len(batch) / m1:>16.0f} {mbp / m1:>6.2f} | "
              f"{len(batch) / m2:>17.0f} {mbp / m2:>6.2f} | {m1 / m2:>7.2f}x ({ratios[0]:.2f}-{ratios[-1]:.2f})")
    env = dict(os.environ, TESSIQ_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--overheads"], env=env, check=True, capture_output=True,
                         text=True, cwd="/").stdout
    o = json.loads(out.strip().splitlines()[-1])
    print(f"Aligner.map on one 150 bp read: {o['per_map']:.1f} us per call, of which {o['overhead']:.1f} us "
          f"beyond the mapping itself; reading all {o['n_props']} properties of a Mapping: {o['per_props']:.2f} us")


if __name__ == "__main__":
    with R.recorded("aligner"):
        main()
