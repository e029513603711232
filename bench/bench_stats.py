#!/usr/bin/env python3
"""What `--stats` costs: the same `tessiq map` run with and without it,
interleaved (A B A B), the ratio taken pair by pair, on the paired E. coli
reads of bench_pairs.py (mapped as pairs) and on the real nanopore reads.
Wall and CPU time (user + system) of each run; medians and ranges. Results
go to bench/results/stats-cost.json.

    python bench/bench_stats.py --pairs 11
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_pairs as B  # noqa: E402
import peers as P  # noqa: E402
import results  # noqa: E402
import simulate as S  # noqa: E402


def timed(cmd):
    t0, r0 = time.perf_counter(), os.times()
    subprocess.run(cmd, check=True, capture_output=True)
    r1 = os.times()
    return time.perf_counter() - t0, (r1.children_user - r0.children_user) + (r1.children_system - r0.children_system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=11, help="A/B pairs per read set")
    args = ap.parse_args()
    tessiq = P.find_tessiq()
    ref = B.reference("ecoli.fa")
    r1, r2, _ = B.read_set(ref, 100000)
    tmi, ont_tmi = B.index_file(ref), B.index_file(ref, "map-ont")
    sets = {
        "150 bp pairs, 100,000": [tessiq, "map", "-x", "sr", "-t", "2", "-a", "-q", "-o", os.devnull, tmi, r1, r2],
        "nanopore (qcat), 2,012": [tessiq, "map", "-x", "map-ont", "-t", "2", "-a", "-q", "-o", os.devnull, ont_tmi,
                                   *sorted(map(str, (S.DATA / "nanopore").glob("*.fastq.gz")))],
    }
    rows = {}
    for label, cmd in sets.items():
        cmd = list(map(str, cmd))
        with_stats = cmd[:4] + ["--stats", os.devnull] + cmd[4:]
        wall, cpu = [], []
        for _ in range(args.pairs):
            a, b = timed(cmd), timed(with_stats)
            wall.append(b[0] / a[0])
            cpu.append(b[1] / a[1])
        rows[label] = {"wall_ratio_median": statistics.median(wall), "wall_ratio_min": min(wall),
                       "wall_ratio_max": max(wall), "cpu_ratio_median": statistics.median(cpu),
                       "cpu_ratio_min": min(cpu), "cpu_ratio_max": max(cpu)}
        r = rows[label]
        print(f"{label:24} with/without --stats: wall {r['wall_ratio_median']:.3f} "
              f"({r['wall_ratio_min']:.3f}-{r['wall_ratio_max']:.3f}), cpu {r['cpu_ratio_median']:.3f} "
              f"({r['cpu_ratio_min']:.3f}-{r['cpu_ratio_max']:.3f})", flush=True)
    results.save("stats-cost", {"pairs": args.pairs, "threads": 2, "rows": rows})


if __name__ == "__main__":
    main()
