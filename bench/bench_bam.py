#!/usr/bin/env python3
"""BAM output against samtools on the same reads: `tessiq map -o x.bam`
(htslib in the core) against `tessiq map -a | samtools view -b`, and
`tessiq map --sort -o x.bam` (sorted, with its .bai) against `tessiq map -a
| samtools sort` then `samtools index`; interleaved runs (A B A B), wall
time, ratio per pair, medians and ranges, 2 threads on both sides. Reads:
the 100,000 E. coli pairs of bench_pairs.py. Results go to
bench/results/bam.json.

    python bench/bench_bam.py --pairs 5
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_pairs as B  # noqa: E402
import peers as P  # noqa: E402
import results  # noqa: E402


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=5)
    args = ap.parse_args()
    tessiq = P.find_tessiq()
    ref = B.reference("ecoli.fa")
    r1, r2, _ = B.read_set(ref, 100000)
    tmi = B.index_file(ref)
    out = pathlib.Path(tempfile.mkdtemp())
    mapping = f"{tessiq} map -x sr -t 2 -q {tmi} {r1} {r2}"
    cases = {
        "BAM": (f"{mapping} -o {out}/a.bam", f"{tessiq} map -x sr -t 2 -q -a {tmi} {r1} {r2} | "
                f"samtools view -@ 2 -b -o {out}/b.bam -"),
        "sorted BAM + index": (f"{mapping} --sort -o {out}/c.bam", f"{tessiq} map -x sr -t 2 -q -a {tmi} {r1} {r2} | "
                               f"samtools sort -@ 2 -o {out}/d.bam - && samtools index {out}/d.bam"),
    }
    rows = {}
    for label, (mine, theirs) in cases.items():
        a, b = [], []
        for _ in range(args.pairs):
            a.append(wall(["sh", "-c", mine]))
            b.append(wall(["sh", "-c", theirs]))
        ratios = [y / x for x, y in zip(a, b)]
        rows[label] = {"tessiq_s": statistics.median(a), "samtools_s": statistics.median(b),
                       "ratio_median": statistics.median(ratios), "ratio_min": min(ratios),
                       "ratio_max": max(ratios)}
        r = rows[label]
        print(f"{label:20} tessiq {r['tessiq_s']:.2f} s, with samtools {r['samtools_s']:.2f} s: "
              f"tessiq x {r['ratio_median']:.2f} ({r['ratio_min']:.2f}-{r['ratio_max']:.2f})", flush=True)
    results.save("bam", {"pairs": args.pairs, "threads": 2, "rows": rows})
    for f in out.iterdir():
        os.unlink(f)
    out.rmdir()


if __name__ == "__main__":
    main()
